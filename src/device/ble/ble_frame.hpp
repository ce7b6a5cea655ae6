#pragma once
// What goes over the air to a ULVO device on Bluetooth: the UUIDs and limits of the link, and the
// request records with their two-byte sum trailer.
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace kuvra::device::ble {

inline constexpr std::string_view BLE_NAME_PREFIX = "ULVO";
inline constexpr std::string_view BLE_SERVICE_UUID = "0000fff0-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view BLE_WRITE_CHAR_UUID = "0000fff4-0000-1000-8000-00805f9b34fb";
// Characteristic property bits as the Bluetooth core defines them.
inline constexpr std::uint8_t BLE_NOTIFY_PROPERTY = 0x10;
inline constexpr std::uint8_t BLE_WRITE_WITHOUT_RESPONSE_PROPERTY = 0x04;
inline constexpr std::uint8_t BLE_WRITE_PROPERTY = 0x08;

inline constexpr int BLE_SCAN_LIMIT_MS = 4000;
inline constexpr int BLE_SCAN_SETTLE_MS = 1000;
inline constexpr int BLE_RSSI_GRACE_MS = 3000;
inline constexpr int BLE_SCAN_PAUSE_MS = 120;
inline constexpr int BLE_LOOKUP_TIMEOUT_MS = 3000;
inline constexpr int BLE_DISCONNECT_TIMEOUT_MS = 3000;
inline constexpr int BLE_CONNECT_ATTEMPTS = 2;
inline constexpr int BLE_CONNECT_TIMEOUT_MS = 10000;
inline constexpr int BLE_DISCOVER_TIMEOUT_MS = 10000;
inline constexpr int BLE_SUBSCRIBE_TIMEOUT_MS = 1500;
inline constexpr int BLE_WRITE_TIMEOUT_MS = 3000;
inline constexpr int BLE_INFO_REQUEST_INTERVAL_S = 2;

// The sum of the bytes modulo 65536.
std::uint16_t ble_checksum16(std::span<const std::uint8_t> bytes);

// `bytes` followed by their ble_checksum16, little-endian.
Bytes ble_frame_command(std::span<const std::uint8_t> bytes);

// 80 01 02 + trailer: asks the device to start pushing its records.
Bytes ble_request_open();
// 80 01 04 + trailer: asks for the device-information records.
Bytes ble_request_device_info();
// 91 04 + the Unix seconds little-endian + trailer: sets the device clock.
Bytes ble_request_time_sync(std::uint32_t unix_seconds);

// Writes "[ble] " + text + line break to standard error.
void ble_log(std::string_view text);

}  // namespace kuvra::device::ble
