#pragma once
// Translation of libqs4410's records into the program's shared records, with the MIRO family's
// scalings and time base.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/records.hpp"
#include "qs4410.h"

namespace kuvra::device {

// Live values of a status answer. Values computed from device fields saturate at their type's
// maximum instead of wrapping.
protocol::RawRealtime miro_realtime_from_status(const QSDeviceStatus& status);

// The alarm record the page shows for one exception record.
protocol::AlarmItem miro_alarm_from_exception(const QSDeviceException& record);

// Identity of a record across readings: its id, or its contents when the device gave id 0.
std::string miro_dedup_key(const QSDeviceException& record);

// Unix seconds of 2026-01-01 00:00:00 in the host's local time zone: the device's calendar is
// set from local time, so its clock counts from local midnight of that day.
std::int64_t miro_device_epoch();

// Unix seconds of a device clock value (32-bit arithmetic); 0 means no time and stays 0.
std::uint32_t miro_clock_to_unix(std::uint32_t clock);

// Orders alarms by timestamp, keeping the given order among equal timestamps.
void sort_alarms_by_time(std::vector<protocol::AlarmItem>& alarms);

}  // namespace kuvra::device
