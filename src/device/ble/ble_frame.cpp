/*
 * Builds the request records written to the device: a type byte, a length byte and a value,
 * followed by their 16-bit byte sum, low byte first. The decoder checks incoming trailers against
 * the same sum. Also prefixes log lines with a tag.
 */
#include "device/ble/ble_frame.hpp"

#include <string>

#include "common/log.hpp"

namespace kuvra::device::ble {

std::uint16_t ble_checksum16(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  // For 80 01 02, the sum is 0x83, so the framed request ends 83 00.
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

Bytes ble_frame_command(std::span<const std::uint8_t> bytes) {
  Bytes out(bytes.begin(), bytes.end());
  const std::uint16_t sum = ble_checksum16(bytes);
  out.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  out.push_back(static_cast<std::uint8_t>(sum >> 8));
  return out;
}

Bytes ble_request_open() {
  const std::uint8_t record[] = {0x80, 0x01, 0x02};
  return ble_frame_command(record);
}

Bytes ble_request_device_info() {
  const std::uint8_t record[] = {0x80, 0x01, 0x04};
  return ble_frame_command(record);
}

Bytes ble_request_time_sync(std::uint32_t unix_seconds) {
  // The seconds are sent low byte first as a 4-byte value.
  const std::uint8_t record[] = {0x91,
                                 0x04,
                                 static_cast<std::uint8_t>(unix_seconds),
                                 static_cast<std::uint8_t>(unix_seconds >> 8),
                                 static_cast<std::uint8_t>(unix_seconds >> 16),
                                 static_cast<std::uint8_t>(unix_seconds >> 24)};
  return ble_frame_command(record);
}

void ble_log(std::string_view text) { log_line(std::string("[ble] ").append(text)); }

}  // namespace kuvra::device::ble
