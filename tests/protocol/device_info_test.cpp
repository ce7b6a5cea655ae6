/*
 * Checks how a device-information record becomes labelled rows and how cell serials yield
 * production dates. Serial text is split at commas into trimmed, non-empty serials, and each gives
 * at most one date from its code. device_info_rows lists five fixed rows, the optional fields that
 * are set, then a code row per cell with a date row when one is found. Row tests run under the
 * PinnedTimeZone fixture so the timestamp's local time is fixed.
 */
#include "protocol/device_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pinned_time_zone.hpp"
#include "protocol/cell_serial.hpp"

namespace kuvra::protocol {
namespace {

struct DateCase {
  const char* text;
  std::vector<std::string> dates;
};

// Changing the case of a code character or putting a CJK character in the code can remove the
// date. Surrounding blanks, including the ideographic space, are ignored, and a list gives one
// date per serial that has one.
TEST(CellProductionDates, DecodesTheDateCode) {
  const DateCase cases[] = {
      {"XYZGA5-0001", {"2026-10-05"}},
      {"QWERTYL3N12", {"2030-03-22"}},
      {"QWERTYL3", {}},
      {"012345678", {}},
      {"qwertyl3n12", {}},
      {"qwertyl3512", {"2030-03-05"}},
      {"ABCD-2", {"2051-12-13"}},
      {"ABCGCX-1", {"2026-12-29"}},
      {"ABCG10-1", {"2026-01-31"}},
      {"ABCGCZ-1", {}},
      {"ABCG0X-1", {}},
      {"ABCGcX-1", {}},
      {"ABCGCx-1", {}},
      {"AB-CDEK1A99", {"2029-01-10"}},
      {"中AB-1234", {}},
      {"ÄBCF12-3", {"2025-01-02"}},
      {"ABC中-1", {}},
      {"ABCK8P-1, ,XYZ1C0-2", {"2029-08-23", "2041-12-31"}},
      {"  XYZGA5-0001\t,", {"2026-10-05"}},
      {"\u3000XYZGA5-0001\u3000", {"2026-10-05"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_production_dates(c.text), c.dates) << c.text;
}

// I, O, Q, U, Z, the digit 0 and lowercase letters have no year. Splitting trims blanks and tabs
// and drops empty pieces.
TEST(CellSerialCodes, YearsAndSplitting) {
  EXPECT_EQ(year_from_code('F'), 2025u);
  EXPECT_EQ(year_from_code('1'), 2041u);
  EXPECT_EQ(year_from_code('E'), 2054u);
  for (char c : std::string("IOQUZ0f")) EXPECT_FALSE(year_from_code(c)) << c;
  EXPECT_EQ(split_cell_serials(" A1 ,, B2 ,\t,C3"), (std::vector<std::string>{"A1", "B2", "C3"}));
  EXPECT_TRUE(split_cell_serials(" , ").empty());
}

// Collects only the row labels so the order can be compared without the values.
std::vector<std::string> params(const std::vector<DataItem>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.param);
  return out;
}

using DeviceInfoRows = testing::PinnedTimeZone;

// With nothing set, only manufacturer, model, serial, cycle count and timestamp rows appear. A
// zero cycle count still prints, and a zero timestamp shows placeholder text.
TEST_F(DeviceInfoRows, EmptyRecordGivesFiveRows) {
  const auto rows = device_info_rows(DeviceInfo{});
  const std::vector<DataItem> expected = {{"生产厂商", ""},
                                          {"型号", ""},
                                          {"序列号", ""},
                                          {"电芯循环次数", "0 次"},
                                          {"时间戳", "未获取"}};
  EXPECT_EQ(rows, expected);
}

// cell_serials overrides cell_serial_text, and an empty serial shows a placeholder without a date
// row. Timestamp 1 shows as 08:00:01 because the pinned zone is eight hours ahead of UTC.
TEST_F(DeviceInfoRows, FullRecordInOrder) {
  DeviceInfo info;
  info.manufacturer = "Kuvra";
  info.model = "PB-20";
  info.serial_number = "SN1";
  info.production_date = "2024-05-17";
  info.battery_type = "锂离子";
  info.battery_maker = "Cellco";
  info.battery_model = "C21700";
  info.cell_serial_text = "ignored when cell_serials has entries";
  info.cell_serials = {"", "XYZGA5-0001"};
  info.protocol_chip_version = "1.0.0.1";
  info.bms_chip_version = "1.0.0.2";
  info.mcu_chip_version = "1.0.0.3";
  info.comm_module_version = "1.0.0.4";
  info.wireless_charging_version = "1.0.0.5";
  info.hardware_version = "1.0.0.6";
  info.firmware_version = "1.0.0.7";
  info.rated_energy = 74000;
  info.cycle_count = 12;
  info.device_timestamp = 1;
  info.safety_years = 5;
  const std::vector<DataItem> expected = {
      {"生产厂商", "Kuvra"},
      {"型号", "PB-20"},
      {"序列号", "SN1"},
      {"生产日期", "2024-05-17"},
      {"额定能量", "74000 mWh"},
      {"安全年限", "5 years"},
      {"电池类型", "锂离子"},
      {"电池厂商", "Cellco"},
      {"电池型号", "C21700"},
      {"电芯循环次数", "12 次"},
      {"时间戳", "1 (1970-01-01 08:00:01)"},
      {"协议芯片版本", "1.0.0.1"},
      {"BMS芯片版本", "1.0.0.2"},
      {"MCU芯片版本", "1.0.0.3"},
      {"通信模块版本", "1.0.0.4"},
      {"无线充电软件版本", "1.0.0.5"},
      {"硬件版本", "1.0.0.6"},
      {"固件版本", "1.0.0.7"},
      {"电芯数量", "2"},
      {"电芯1 编码", "未设置"},
      {"电芯2 编码", "XYZGA5-0001"},
      {"电芯2 生产日期", "2026-10-05"},
  };
  EXPECT_EQ(device_info_rows(info), expected);
}

// Blank entries are dropped, leaving four cells, and "NODATE" gets no date row. The last entry
// joins two codes with a slash and shows only the first code's date, at rows[12].
TEST_F(DeviceInfoRows, CellsFromTheSerialTextAlternateCodeAndDate) {
  DeviceInfo info;
  info.cell_serial_text = "ABCK8P-1, , NODATE ,XYZ1C0-2, ABCK8P-1/XYZ1C0-2";
  const auto rows = device_info_rows(info);
  const std::vector<std::string> expected = {
      "生产厂商",       "型号",       "序列号",         "电芯循环次数", "时间戳",
      "电芯数量",       "电芯1 编码", "电芯1 生产日期", "电芯2 编码",   "电芯3 编码",
      "电芯3 生产日期", "电芯4 编码", "电芯4 生产日期"};
  EXPECT_EQ(params(rows), expected);
  EXPECT_EQ(rows[5].value, "4");
  EXPECT_EQ(rows[8].value, "NODATE");
  EXPECT_EQ(rows[12].value, "2029-08-23");
}

}  // namespace
}  // namespace kuvra::protocol
