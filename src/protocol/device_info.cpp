/*
 * Builds the ordered label/value list for one DeviceInfo. A Rows collector appends each field in a
 * fixed sequence, skipping empty texts and some zero numbers. Cell serials come from the per-cell
 * list, or else are split from the comma-separated text. Each cell then adds one code row and at
 * most one date row.
 */
#include "protocol/device_info.hpp"

#include <fmt/format.h>

#include "protocol/cell_serial.hpp"
#include "protocol/ulvo/fields.hpp"

namespace kuvra::protocol {
namespace {

// Appends rows in call order; take() moves the list out, so it belongs at the very end of filling.
class Rows {
 public:
  void add(std::string param, std::string value) {
    rows_.push_back({std::move(param), std::move(value)});
  }
  void add_if_set(std::string param, const std::string& value) {
    if (!value.empty()) add(std::move(param), value);
  }
  std::vector<DataItem> take() { return std::move(rows_); }

 private:
  std::vector<DataItem> rows_;
};

// The per-cell list wins whenever it has any entry, even empty ones; only without it is the single
// text split, and that split drops empty pieces.
std::vector<std::string> cells_of(const DeviceInfo& info) {
  if (!info.cell_serials.empty()) return info.cell_serials;
  return split_cell_serials(info.cell_serial_text);
}

}  // namespace

std::vector<DataItem> device_info_rows(const DeviceInfo& info) {
  Rows rows;
  rows.add("生产厂商", info.manufacturer);
  rows.add("型号", info.model);
  rows.add("序列号", info.serial_number);
  rows.add_if_set("生产日期", info.production_date);
  // Rated energy and safety years are left out at zero, while the cycle count below is shown even
  // when it is 0.
  if (info.rated_energy != 0) rows.add("额定能量", fmt::format("{} mWh", info.rated_energy));
  if (info.safety_years != 0) rows.add("安全年限", fmt::format("{} years", info.safety_years));
  rows.add_if_set("电池类型", info.battery_type);
  rows.add_if_set("电池厂商", info.battery_maker);
  rows.add_if_set("电池型号", info.battery_model);
  rows.add("电芯循环次数", fmt::format("{} 次", info.cycle_count));
  // Zero means no time was received; otherwise the raw seconds are followed by the same moment as
  // local date and time.
  rows.add("时间戳", info.device_timestamp == 0
                         ? std::string("未获取")
                         : fmt::format("{} ({})", info.device_timestamp,
                                       format_timestamp(info.device_timestamp)));
  rows.add_if_set("协议芯片版本", info.protocol_chip_version);
  rows.add_if_set("BMS芯片版本", info.bms_chip_version);
  rows.add_if_set("MCU芯片版本", info.mcu_chip_version);
  rows.add_if_set("通信模块版本", info.comm_module_version);
  rows.add_if_set("无线充电软件版本", info.wireless_charging_version);
  rows.add_if_set("硬件版本", info.hardware_version);
  rows.add_if_set("固件版本", info.firmware_version);

  const auto cells = cells_of(info);
  // With three cells this gives one count row "3", then code rows for 电芯1 to 电芯3, each followed by
  // a date row only when that serial's date code decodes.
  if (!cells.empty()) rows.add("电芯数量", fmt::format("{}", cells.size()));
  for (std::size_t j = 0; j < cells.size(); ++j) {
    const std::string& serial = cells[j];
    rows.add(fmt::format("电芯{} 编码", j + 1), serial.empty() ? std::string("未设置") : serial);
    const auto dates = cell_production_dates(serial);
    if (!dates.empty()) {
      rows.add(fmt::format("电芯{} 生产日期", j + 1), fmt::format("{}", fmt::join(dates, ", ")));
    }
  }
  return rows.take();
}

}  // namespace kuvra::protocol
