#pragma once
// What the device readers return, turned into the records the page receives.
#include <vector>

#include "protocol/records.hpp"
#include "records/records.hpp"

namespace kuvra::records {

RealtimeData realtime_from_raw(protocol::RawRealtime raw);

// A reader's alarm list as the page's list: the same records in the same order.
std::vector<AlarmItem> to_alarm_items(std::vector<AlarmItem> items);

}  // namespace kuvra::records
