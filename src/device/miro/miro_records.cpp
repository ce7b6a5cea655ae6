/*
 * Converts libqs4410's status and exception records into the program's shared live values and
 * alarm records, plus the dedup keys the alarm cache uses and the conversion of device clock
 * values to Unix seconds. Computed values saturate through saturate instead of wrapping, and
 * alarms are ordered with a stable sort.
 */
#include "device/miro/miro_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace kuvra::device {
namespace {

template <typename T>
T saturate(std::uint64_t value) {
  // Example: saturate<std::uint8_t>(300) is 255.
  return static_cast<T>(std::min<std::uint64_t>(value, std::numeric_limits<T>::max()));
}

// Tenths of a degree, rounded half away from zero and clamped to 16 bits; NaN reads as 0.
std::int16_t tenths_of_degree(double celsius) {
  // Example: 25.36 gives 254 and -0.05 gives -1, since std::round rounds halves away from zero;
  // NaN stays NaN through round and returns 0.
  const double tenths = std::round(celsius * 10.0);
  if (std::isnan(tenths)) return 0;
  return static_cast<std::int16_t>(std::clamp(tenths, -32768.0, 32767.0));
}

// Device states 0, 1 and 2 map to 4, 1 and 2; any other value maps to 0.
std::uint8_t mapped_state(std::uint8_t state) {
  switch (state) {
    case 0:
      return 4;
    case 1:
      return 1;
    case 2:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

protocol::RawRealtime miro_realtime_from_status(const QSDeviceStatus& status) {
  protocol::RawRealtime raw;
  // At most two cells are read whatever cell_count says, and a zero voltage is skipped, so the
  // list may be shorter.
  const std::size_t cells = std::min<std::size_t>(status.cell_count, 2);
  for (std::size_t i = 0; i < cells; ++i) {
    if (status.cell_voltage[i] != 0) raw.cell_voltages.push_back(status.cell_voltage[i]);
  }
  if (status.temperature != 0.0) raw.temperatures.push_back(tenths_of_degree(status.temperature));
  // The sign of current is dropped, so both directions give the same power; example 3700 and 2000
  // give 3700 * 2000 / 1000 = 7400.
  const std::uint64_t current = static_cast<std::uint64_t>(std::llabs(status.current));
  if (status.voltage != 0 && current != 0) {
    raw.power = saturate<std::uint32_t>(status.voltage * current / 1000);
  }
  if (status.capacity != 0) {
    // Example: soc 50 and capacity 10000 give charge 5000; with voltage 3700 energy is 5000 * 3700
    // / 1000 = 18500.
    const std::uint64_t charge = std::uint64_t{status.soc} * status.capacity / 100;
    raw.energy = saturate<std::uint32_t>(charge * status.voltage / 1000);
  }
  raw.soc = status.soc;
  raw.soh =
      status.soh != 0 ? saturate<std::uint8_t>((std::uint64_t{status.soh} + 50) / 100) : status.soc;
  return raw;
}

protocol::AlarmItem miro_alarm_from_exception(const QSDeviceException& record) {
  protocol::AlarmItem alarm;
  const std::uint16_t low = static_cast<std::uint16_t>(record.raw_value & 0xFFFF);
  // Code 1 keeps both 16-bit halves of raw_value; other codes read the low half as signed and
  // scale by 10, so 0xFFF6 gives -100.
  if (record.code == 1) {
    alarm.alarm_type = 1;
    alarm.cell_index = record.state;
    alarm.error_value = low;
    alarm.error_value_high = static_cast<std::int32_t>(record.raw_value >> 16);
    alarm.state = 255;
  } else {
    alarm.alarm_type = record.code == 2 ? 3 : 4;
    alarm.cell_index = 1;
    alarm.error_value = static_cast<std::int16_t>(low) * 10;
    alarm.error_value_high = 0;
    alarm.state = mapped_state(record.state);
  }
  // Milliseconds become seconds; zero or negative times give 0.
  alarm.timestamp = record.time_ms > 0 ? static_cast<std::uint32_t>(record.time_ms / 1000) : 0;
  return alarm;
}

std::string miro_dedup_key(const QSDeviceException& record) {
  // Example: id 42 gives "r:42"; id 0 keys on contents, so two id-0 records with equal fields
  // count as one.
  if (record.record_id != 0) return fmt::format("r:{}", record.record_id);
  return fmt::format("c:{}:{}:{}:{}", record.code, record.time_ms, record.state, record.raw_value);
}

std::int64_t miro_device_epoch() {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 1;
  // tm_isdst -1 lets mktime decide daylight saving for that local midnight.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

std::uint32_t miro_clock_to_unix(std::uint32_t clock) {
  // Any other value is added to the epoch in 32-bit arithmetic.
  if (clock == 0) return 0;
  return clock + static_cast<std::uint32_t>(miro_device_epoch());
}

void sort_alarms_by_time(std::vector<protocol::AlarmItem>& alarms) {
  std::stable_sort(alarms.begin(), alarms.end(),
                   [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
}

}  // namespace kuvra::device
