#pragma once
// The records the native side and the page exchange, and their JSON. Key order is part of a record:
// every writer here builds an ordered object in the order the page's readers are written against.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"

namespace kuvra::records {

using Json = nlohmann::ordered_json;
using protocol::AlarmItem;
using protocol::DataItem;

// One port of the device.
struct InterfaceData {
  std::uint8_t iface_type = 0;  // 0 when the device sent no type for this port
  std::uint32_t voltage = 0;    // mV
  std::int16_t current = 0;     // mA

  bool operator==(const InterfaceData&) const = default;
};

// The live state of the connected device. Default-constructed, it is the empty reading held
// before the first one arrives.
struct RealtimeData {
  std::vector<std::uint32_t> cell_voltage;  // mV, device order
  std::vector<std::int16_t> temperature;    // 0.1 °C, device order
  std::vector<InterfaceData> in_interfaces;
  std::vector<InterfaceData> out_interfaces;
  std::uint8_t soc = 0;
  std::uint8_t soh = 0;
  std::uint32_t power = 0;
  std::uint32_t energy = 0;

  bool operator==(const RealtimeData&) const = default;
};

// One row of the device list.
struct DeviceEntry {
  std::string id;         // what connect_device is given back to name this device
  std::string name;       // the name shown
  std::string transport;  // "ble", "midi" or "miro"
  std::string detail;     // the second line shown

  bool operator==(const DeviceEntry&) const = default;
};

// The answer of a successful connect. A failed connect is a rejection, never this record.
struct ConnectResult {
  std::string protocol;
};

struct StatusInfo {
  bool connected = false;
  std::string protocol;
  std::string device_name;
};

struct BrandInfo {
  std::string name;
  std::string title;
  std::string subtitle;
};

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
};

struct UpdateProgress {
  std::uint64_t chunk = 0;
  std::optional<std::uint64_t> total;
};

Json to_json(const InterfaceData& value);
Json to_json(const RealtimeData& value);
Json to_json(const AlarmItem& value);
Json to_json(const DataItem& value);
Json to_json(const DeviceEntry& value);
Json to_json(const ConnectResult& value);
Json to_json(const StatusInfo& value);
Json to_json(const BrandInfo& value);
Json to_json(const UpdateInfo& value);
Json to_json(const UpdateProgress& value);
// The payload of "update://ready".
Json update_ready_json(std::string_view version);

// A list payload: a JSON array of the records, in list order.
template <typename T>
Json to_json(const std::vector<T>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(to_json(item));
  return array;
}

}  // namespace kuvra::records
