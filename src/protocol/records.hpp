#pragma once
// The records the device readers fill: the ULVO queries here, and the Bluetooth and MIRO readers of
// the device layer. The application core turns them into what the page shows.
#include <cstdint>
#include <string>
#include <vector>

namespace kuvra::protocol {

// Realtime values as received. The three lists of one direction run in parallel: entry k of
// in_types, in_voltages and in_currents describe the same port.
struct RawRealtime {
  std::vector<std::uint32_t> cell_voltages;  // mV
  std::vector<std::int16_t> temperatures;    // 0.1 °C
  std::vector<std::uint8_t> in_types;
  std::vector<std::uint8_t> out_types;
  std::vector<std::uint32_t> in_voltages;  // mV
  std::vector<std::uint32_t> out_voltages;
  std::vector<std::int16_t> in_currents;  // mA
  std::vector<std::int16_t> out_currents;
  std::uint32_t power = 0;  // device units, passed on as they are
  std::uint32_t energy = 0;
  std::uint8_t soc = 0;  // %
  std::uint8_t soh = 0;  // %

  bool operator==(const RawRealtime&) const = default;
};

// The device's identity and production record.
struct DeviceInfo {
  std::string manufacturer;
  std::string model;
  std::string serial_number;
  std::string production_date;
  std::string battery_type;
  std::string battery_maker;
  std::string battery_model;
  std::string cell_serial_text;           // comma-separated serials in one text
  std::vector<std::string> cell_serials;  // entry i for cell i + 1; entries may be empty
  std::string protocol_chip_version;
  std::string bms_chip_version;
  std::string mcu_chip_version;
  std::string comm_module_version;
  std::string wireless_charging_version;
  std::string hardware_version;
  std::string firmware_version;
  std::uint32_t rated_energy = 0;  // mWh
  std::uint32_t cycle_count = 0;
  std::uint32_t device_timestamp = 0;  // Unix seconds, 0 = not received
  std::uint8_t safety_years = 0;

  bool operator==(const DeviceInfo&) const = default;
};

// One labelled row of the device-information list.
struct DataItem {
  std::string param;
  std::string value;

  bool operator==(const DataItem&) const = default;
};

// One alarm (exception) record of a device.
struct AlarmItem {
  std::uint8_t alarm_type = 0;
  std::uint8_t cell_index = 0;
  std::int32_t error_value = 0;
  std::int32_t error_value_high = 0;
  std::uint32_t timestamp = 0;  // Unix seconds, 0 when the device gave no time
  std::uint8_t state = 0;

  bool operator==(const AlarmItem&) const = default;
};

}  // namespace kuvra::protocol
