#pragma once
// Turns the record stream a ULVO device pushes over Bluetooth notifications into the connection's
// realtime values, device information and alarm list. Records carry no marker of an optional
// two-byte prefix or trailer, so each step tries the four framings and keeps the first that fits.
// One decoder per connection, used by its notification loop alone.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "protocol/records.hpp"

namespace kuvra::device::ble {

inline constexpr std::size_t BLE_MAX_VALUE_LEN = 200;
inline constexpr std::size_t BLE_BUFFER_LIMIT = 4096;
inline constexpr int BLE_RECORDS_PER_CALL = 16384;
inline constexpr std::size_t BLE_ALARM_LIMIT = 500;
inline constexpr std::uint8_t BLE_TYPE_INFO_LIST = 0x20;
inline constexpr std::uint8_t BLE_TYPE_CYCLE_END = 0x90;

struct BleDecoder {
  protocol::RawRealtime raw_realtime;
  protocol::DeviceInfo device_info;
  std::vector<protocol::AlarmItem> alarm_list;      // oldest first
  std::map<std::string, Bytes> reassembly_buffers;  // per stream key: bytes not yet decoded
  std::optional<protocol::AlarmItem> last_alarm;
  bool cycle_end = false;
  bool info_changed = false;
  bool alarms_changed = false;
  // Per stream key: the checksum of a record that was taken without trailer at the very end of its
  // buffer. Its trailer may still come as the first two bytes of the next notification.
  std::map<std::string, std::uint16_t> pending_trailers;
};

// Appends one notification's bytes to the buffer of `key` and applies every record they complete.
void ble_parse_notification(BleDecoder& decoder, const std::string& key,
                            std::span<const std::uint8_t> data);

void ble_apply_info_item(BleDecoder& decoder, std::uint8_t code, std::span<const std::uint8_t> v);
void ble_store_cell_serial(BleDecoder& decoder, std::size_t index, std::span<const std::uint8_t> v);

std::string ble_decode_text(std::span<const std::uint8_t> bytes);
std::string ble_number_text(std::span<const std::uint8_t> v);
bool ble_is_known_type(std::uint8_t type);

// Little-endian readers; callers check the length first.
std::uint16_t read_u16_le(std::span<const std::uint8_t> v, std::size_t at);
std::int16_t read_i16_le(std::span<const std::uint8_t> v, std::size_t at);
std::uint32_t read_u32_le(std::span<const std::uint8_t> v, std::size_t at);

}  // namespace kuvra::device::ble
