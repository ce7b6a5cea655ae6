#pragma once
// Reading a connected MIRO device through its link: live status, device information, the
// exception records kept in the link's cache, and setting the device clock.
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "device/miro/miro_link.hpp"
#include "protocol/records.hpp"

namespace kuvra::device {

Result<protocol::RawRealtime> miro_read_status(MiroLink& link);
Result<std::vector<protocol::DataItem>> miro_read_device_info(MiroLink& link);
// Reads the device's exception records into the link's cache; the number of cached entries.
Result<std::size_t> miro_read_exceptions(MiroLink& link);
// The cached alarms by time; reads the device first when nothing is cached.
Result<std::vector<protocol::AlarmItem>> miro_alarms(MiroLink& link);
// True while the cache holds fewer records than the device reported (or none when it reported
// no count).
bool miro_needs_exception_read(MiroLink& link);
Result<void> miro_sync_time(MiroLink& link);

}  // namespace kuvra::device
