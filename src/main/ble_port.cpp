/*
 * Stands in for the Bluetooth port on a machine without an adapter. A scan logs the no-adapter
 * text and reports no device. A connect to an id fails with the no-adapter text. Connect-first
 * logs the same scan failure and answers the no-device text. The other calls do nothing or return
 * empty data.
 */
#include "main/ble_port.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace kuvra::app {
namespace {

class NullBlePort final : public BlePort {
 public:
  void ble_scan(const std::atomic<bool>&, const BleFoundCallback&,
                std::chrono::steady_clock::time_point) override {
    log_line(fmt::format("[ble] 扫描失败: {}", kBleNoAdapterText));
  }
  Result<BleConnectionId> ble_connect(const std::string&, std::shared_ptr<records::EventSink>,
                                      BleStreamEnd) override {
    return fail(kBleNoAdapterText);
  }
  Result<BleConnectionId> ble_connect_first(std::shared_ptr<records::EventSink>,
                                            BleStreamEnd) override {
    log_line(fmt::format("[ble] 扫描失败: {}", kBleNoAdapterText));
    // Fails with the no-device text because its scan found nothing; the missing adapter appears
    // only in the log.
    return fail(kBleNoDeviceText);
  }
  void ble_reset() override {}
  void ble_drop_connection(BleConnectionId) override {}
  void ble_cancel_scan() override {}
  // True, since this port never has a scan, connect or disconnect left pending.
  bool ble_wait_for_disconnects(std::chrono::milliseconds) override { return true; }
  records::RealtimeData ble_cached_realtime() override { return {}; }
  std::vector<records::DataItem> ble_cached_device_info() override { return {}; }
  std::vector<records::AlarmItem> ble_cached_alarms() override { return {}; }
};

}  // namespace

std::shared_ptr<BlePort> make_null_ble_port() { return std::make_shared<NullBlePort>(); }

}  // namespace kuvra::app
