#pragma once
// The ULVO exchanges over an open link: one request, an acknowledge, then data frames until an end
// frame, a silent device or the pass limit.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "protocol/records.hpp"
#include "protocol/transport.hpp"

namespace kuvra::protocol {

inline constexpr std::uint8_t TAG_CELL_VOLTAGES = 1;
inline constexpr std::uint8_t TAG_TEMPERATURES = 2;
inline constexpr std::uint8_t TAG_INPUT_PORTS = 3;
inline constexpr std::uint8_t TAG_OUTPUT_PORTS = 4;
inline constexpr std::uint8_t TAG_POWER = 5;
inline constexpr std::uint8_t TAG_ENERGY = 6;
inline constexpr std::uint8_t TAG_SOC = 7;
inline constexpr std::uint8_t TAG_SOH = 8;

inline constexpr std::uint8_t TAG_MANUFACTURER = 0x21;
inline constexpr std::uint8_t TAG_MODEL = 0x22;
inline constexpr std::uint8_t TAG_SERIAL_NUMBER = 0x23;
inline constexpr std::uint8_t TAG_PRODUCTION_DATE = 0x24;
inline constexpr std::uint8_t TAG_RATED_ENERGY = 0x25;
inline constexpr std::uint8_t TAG_SAFETY_YEARS = 0x26;
inline constexpr std::uint8_t TAG_BATTERY_TYPE = 0x27;
inline constexpr std::uint8_t TAG_CYCLE_COUNT = 0x28;
inline constexpr std::uint8_t TAG_BATTERY_MAKER = 0x31;
inline constexpr std::uint8_t TAG_BATTERY_MODEL = 0x32;
inline constexpr std::uint8_t TAG_CELL_SERIAL_TEXT = 0x33;
inline constexpr std::uint8_t TAG_CELL_SERIAL_FIRST = 0x34;   // 0x34..0x39: first text of cell 1..6
inline constexpr std::uint8_t TAG_CELL_SERIAL_SECOND = 0x3A;  // 0x3A..0x3F: second text
inline constexpr std::uint8_t TAG_TIMESTAMP = 0x40;
inline constexpr std::uint8_t TAG_VERSION_FIRST = 0x41;  // 0x41..0x47: the seven versions

inline constexpr std::uint8_t TAG_ALARM_FIRST = 0x60;  // 0x60..0x62

// Monotonic milliseconds. The connection probe measures its deadlines with it; tests pass the
// virtual clock of a scripted link.
using MonotonicClock = std::function<std::uint64_t()>;
std::uint64_t steady_clock_ms();

// Sets the device clock to `unix_seconds`.
Result<void> set_timestamp(Transport& link, std::uint32_t unix_seconds);

Result<RawRealtime> query_realtime(Transport& link);

// The device-information rows of the record the device sent.
Result<std::vector<DataItem>> query_device_info(Transport& link);

Result<std::vector<AlarmItem>> query_exceptions(Transport& link);

// The scan's model probe: the connection status, then the model text from the device information.
Result<std::string> query_connection(Transport& link,
                                     const MonotonicClock& clock = steady_clock_ms);

}  // namespace kuvra::protocol
