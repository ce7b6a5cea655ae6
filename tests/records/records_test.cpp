/*
 * Checks the record layer: the JSON form of each record type, written by to_json or
 * update_ready_json, the mapping of raw realtime protocol data into RealtimeData, and the alarm
 * list conversion. Each case compares exact text or whole values, so key order, extra keys and
 * dropped entries all fail a test.
 */
#include "records/records.hpp"

#include <gtest/gtest.h>

#include "records/conversions.hpp"

namespace kuvra::records {
namespace {

// Comparing dumped text checks key order and the absence of extra keys together. A default record
// gives zero counts and empty arrays. An absent optional is written as null while an empty string
// stays "".
TEST(RecordJson, EachRecordWritesItsKeysInOrderAndNothingElse) {
  RealtimeData realtime;
  realtime.cell_voltage = {3700, 3712};
  realtime.temperature = {-5};
  // -32768 is the int16 minimum, so the current is written signed and not wrapped to an unsigned
  // number.
  realtime.in_interfaces = {{2, 5000, std::int16_t(-32768)}};
  realtime.soc = 80;
  realtime.soh = 99;
  realtime.power = 12;
  realtime.energy = 34;
  const struct {
    Json json;
    std::string text;
  } cases[] = {
      {to_json(RealtimeData{}),
       R"({"cell_count":0,"cell_voltage":[],"temp_count":0,"temperature":[],"in_interfaces":[],)"
       R"("out_interfaces":[],"soc":0,"soh":0,"power":0,"energy":0})"},
      {to_json(realtime),
       R"({"cell_count":2,"cell_voltage":[3700,3712],"temp_count":1,"temperature":[-5],)"
       R"("in_interfaces":[{"iface_type":2,"voltage":5000,"current":-32768}],"out_interfaces":[],)"
       R"("soc":80,"soh":99,"power":12,"energy":34})"},
      {to_json(AlarmItem{1, 2, -3, 4, 1700000000, 1}),
       R"({"alarm_type":1,"cell_index":2,"error_value":-3,"error_value_high":4,)"
       R"("timestamp":1700000000,"state":1})"},
      {to_json(std::vector<DataItem>{{"型号", "X1"}}), R"([{"param":"型号","value":"X1"}])"},
      {to_json(DeviceEntry{"port", "ULVO", "midi", "输入"}),
       R"({"id":"port","name":"ULVO","transport":"midi","detail":"输入"})"},
      {to_json(ConnectResult{"ULVO-MIDI"}),
       R"({"success":true,"protocol":"ULVO-MIDI","error":null})"},
      {to_json(StatusInfo{true, "MIRO", "M1"}),
       R"({"connected":true,"protocol":"MIRO","device_name":"M1"})"},
      {to_json(BrandInfo{"n", "t", "s"}), R"({"name":"n","title":"t","subtitle":"s"})"},
      {to_json(UpdateInfo{"1.2.0", std::nullopt}), R"({"version":"1.2.0","notes":null})"},
      {to_json(UpdateInfo{"1.2.0", ""}), R"({"version":"1.2.0","notes":""})"},
      {to_json(UpdateProgress{4096, std::nullopt}), R"({"chunk":4096,"total":null})"},
      {to_json(UpdateProgress{4096, 10000}), R"({"chunk":4096,"total":10000})"},
      {update_ready_json("1.2.0"), R"({"version":"1.2.0"})"},
      {to_json(std::vector<AlarmItem>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.text);
}

// Traced here: in has one type, three voltages and two currents, so two ports, and the second port
// has no type and gets 0. Out has two types and two voltages but no currents, so no port.
TEST(RealtimeFromRaw, PortsTakeTheShorterOfVoltagesAndCurrentsAndAMissingTypeIsZero) {
  protocol::RawRealtime raw;
  raw.in_types = {7};
  raw.in_voltages = {5000, 9000, 12000};
  // 0x8000 cast to int16 is -32768, the value the second in port expects.
  raw.in_currents = {100, std::int16_t(0x8000)};
  raw.out_types = {1, 2};
  raw.out_voltages = {5000, 9000};
  raw.temperatures = {-5, 250};
  raw.soc = 50;
  raw.soh = 90;
  raw.power = 7;
  raw.energy = 8;
  const RealtimeData data = realtime_from_raw(raw);
  EXPECT_EQ(data.in_interfaces,
            (std::vector<InterfaceData>{{7, 5000, 100}, {0, 9000, std::int16_t(-32768)}}));
  EXPECT_TRUE(data.out_interfaces.empty()) << "types without currents give no port";
  // The raw data gives no cell voltages, so the list stays empty rather than being filled.
  EXPECT_TRUE(data.cell_voltage.empty());
  EXPECT_EQ(data.temperature, (std::vector<std::int16_t>{-5, 250}));
  EXPECT_EQ(std::tie(data.soc, data.soh, data.power, data.energy), std::make_tuple(50, 90, 7u, 8u));
}

TEST(ToAlarmItems, KeepsEveryRecordInOrder) {
  // The first two items are equal and both stay, so duplicates are not merged.
  const std::vector<AlarmItem> items{{1, 0, 0, 0, 5, 0}, {1, 0, 0, 0, 5, 0}, {2, 1, -1, 1, 0, 1}};
  EXPECT_EQ(to_alarm_items(items), items);
  EXPECT_TRUE(to_alarm_items({}).empty());
}

}  // namespace
}  // namespace kuvra::records
