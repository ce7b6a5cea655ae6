/*
 * Puts a `device::ble::BleLink` behind the core's `BlePort`. Each method calls the matching
 * `ble::` function on the one link this port owns. Found devices are copied into the core's own
 * struct. Each connect wraps the core's event sink in a `StreamEndSink`. That sink runs the
 * stream-end callback on the link's "disconnected" event before passing the event on, so the core
 * ends that connection before the page hears of it.
 */
#include "main/ble_link_port.hpp"

namespace kuvra::app {
namespace {

namespace ble = device::ble;

// Passes the link's events on; the link's "disconnected" for its connection first lets the core
// end that connection.
class StreamEndSink final : public records::EventSink {
 public:
  StreamEndSink(std::shared_ptr<records::EventSink> inner, BleStreamEnd on_end)
      : inner_(std::move(inner)), on_end_(std::move(on_end)) {}
  void emit(std::string_view name, const records::Json& payload) override {
    // The callback runs before the event is forwarded; an empty callback is skipped. `inner_` is
    // used without a check, so it must not be null.
    if (name == records::event::kDisconnected && on_end_) on_end_();
    inner_->emit(name, payload);
  }

 private:
  std::shared_ptr<records::EventSink> inner_;
  BleStreamEnd on_end_;
};

class BleLinkPort final : public BlePort {
 public:
  explicit BleLinkPort(std::unique_ptr<ble::BleLink> link) : link_(std::move(link)) {}

  void ble_scan(const std::atomic<bool>& cancel, const BleFoundCallback& found,
                std::chrono::steady_clock::time_point link_by) override {
    // The lambda refers to `found`, so the link must not keep it past this call.
    ble::ble_scan(
        *link_, cancel,
        [&](const ble::BleFoundDevice& device) {
          // Copies id, name and signal strength field by field into the core's type.
          found(BleFoundDevice{device.id, device.name, device.rssi});
        },
        link_by);
  }
  Result<BleConnectionId> ble_connect(const std::string& id,
                                      std::shared_ptr<records::EventSink> events,
                                      BleStreamEnd on_stream_end) override {
    return ble::ble_connect(*link_, wrap(std::move(events), std::move(on_stream_end)), id);
  }
  Result<BleConnectionId> ble_connect_first(std::shared_ptr<records::EventSink> events,
                                            BleStreamEnd on_stream_end) override {
    return ble::ble_connect_first(*link_, wrap(std::move(events), std::move(on_stream_end)));
  }
  void ble_reset() override { ble::ble_reset(*link_); }
  void ble_drop_connection(BleConnectionId connection) override {
    ble::ble_drop_connection(*link_, connection);
  }
  void ble_cancel_scan() override { ble::ble_cancel_scan(*link_); }
  bool ble_wait_for_disconnects(std::chrono::milliseconds limit) override {
    return ble::ble_wait_for_disconnects(*link_, limit);
  }
  records::RealtimeData ble_cached_realtime() override { return ble::ble_cached_realtime(*link_); }
  std::vector<records::DataItem> ble_cached_device_info() override {
    return ble::ble_cached_device_info(*link_);
  }
  std::vector<records::AlarmItem> ble_cached_alarms() override {
    return ble::ble_cached_alarms(*link_);
  }

 private:
  // Each connect gets its own new sink around the sink and callback it was given.
  static std::shared_ptr<records::EventSink> wrap(std::shared_ptr<records::EventSink> events,
                                                  BleStreamEnd on_end) {
    return std::make_shared<StreamEndSink>(std::move(events), std::move(on_end));
  }
  // Sole owner of the link; every method dereferences it, so it must not be null.
  std::unique_ptr<ble::BleLink> link_;
};

}  // namespace

// A shared pointer, so the application state and the tasks that use the port can hold it together.
std::shared_ptr<BlePort> make_ble_link_port(std::unique_ptr<device::ble::BleLink> link) {
  return std::make_shared<BleLinkPort>(std::move(link));
}

}  // namespace kuvra::app
