#pragma once
// A scripted Bluetooth central: peripherals with their advertisements, connect and discovery
// outcomes, services, a log of every call and write, and notification streams the test feeds.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "device/ble/ble_central.hpp"
#include "device/ble/ble_frame.hpp"

namespace kuvra::device::ble::testing {

using FakeStream = BleNotificationQueue;

inline const std::string kFff1 = "0000fff1-0000-1000-8000-00805f9b34fb";
inline const std::string kFff2 = "0000fff2-0000-1000-8000-00805f9b34fb";
inline const std::string kFff4 = std::string(BLE_WRITE_CHAR_UUID);

// The ULVO service: two notifying characteristics and the write characteristic.
inline std::vector<BleService> ulvo_services() {
  return {{std::string(BLE_SERVICE_UUID),
           {{kFff1, 0x12, "c1"}, {kFff4, 0x0C, "c4"}, {kFff2, 0x10, "c2"}}}};
}

struct FakePeripheral {
  BleAdvertisement adv;
  BleAddress own{};
  bool listed = true;
  bool properties_fail = false;
};

class FakeCentral final : public BleCentral {
 public:
  // --- script ---
  BleResult<std::vector<std::string>> adapter_list = std::vector<std::string>{"hci0"};
  BleResult<void> scan_start = {};
  std::map<std::string, FakePeripheral> peripheral_map;  // handle -> peripheral
  std::vector<std::string> order;                        // listing order of the handles
  bool list_fails = false;
  std::function<void(int)> on_list;              // called with the pass number
  std::deque<BleResult<void>> connect_outcomes;  // default: success
  BleResult<void> discover_outcome = {};
  std::vector<BleService> service_list = ulvo_services();
  bool services_fail = false;
  std::map<std::string, BleResult<void>> subscribe_outcomes;  // by uuid; default success
  bool stream_fails = false;
  bool writes_fail = false;
  bool disconnect_ends_streams = true;  // false: a stack that never reports the end
  // Run inside connect, subscribe and disconnect before they answer (a test may hold them there,
  // as a stack whose answer comes whatever the link wants); a disconnect logs
  // "end disconnect <handle>" once it has answered.
  std::function<void(const std::string&)> on_connect;
  std::function<void(const std::string&)> on_subscribe;  // with the characteristic's UUID
  std::function<void(const std::string&)> on_disconnect;
  std::function<void()> on_notifications;  // inside notifications(), before the stream opens
  // Calls that never answer ("start_scan", "list", "connect", "discover", "subscribe"), as a
  // stack waiting for a device that went away: like the real central they return only once the
  // link's token is cancelled, logging "abandon <call>".
  void set_hanging(std::set<std::string> calls) {
    std::lock_guard lock(mutex_);
    hanging_ = std::move(calls);
  }
  // The hanging calls answer after all (so that a failed test does not wait for them for good).
  void release_hanging() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  // Waits until `count` calls have started to hang.
  bool wait_hanging(std::size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return hung_.wait_for(lock, limit, [&] { return hung_count_ >= count; });
  }

  void add(const std::string& handle, FakePeripheral p) {
    std::lock_guard lock(mutex_);
    peripheral_map[handle] = std::move(p);
    order.push_back(handle);
  }
  std::shared_ptr<FakeStream> stream(std::size_t index = 0) {
    std::lock_guard lock(mutex_);
    return index < streams_.size() ? streams_[index] : nullptr;
  }
  std::size_t stream_count() {
    std::lock_guard lock(mutex_);
    return streams_.size();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Bytes> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // --- BleCentral ---
  BleResult<std::vector<std::string>> adapters(const BleCancel&) override {
    log("adapters");
    return adapter_list;
  }
  BleResult<void> start_scan(const std::string&, const BleCancel& cancel) override {
    log("start_scan");
    if (hangs("start_scan", cancel)) return ble_error("abandoned");
    return scan_start;
  }
  void stop_scan(const std::string&, const BleCancel&) override { log("stop_scan"); }
  BleResult<std::vector<std::string>> peripherals(const std::string&, std::optional<Limit> limit,
                                                  const BleCancel& cancel) override {
    log(limit ? "lookup" : "list");
    if (!limit && on_list) on_list(passes_++);
    if (!limit && hangs("list", cancel)) return ble_error("abandoned");
    std::lock_guard lock(mutex_);
    if (list_fails) return ble_error("list failed");
    std::vector<std::string> out;
    for (const auto& h : order) {
      if (peripheral_map[h].listed) out.push_back(h);
    }
    return out;
  }
  BleResult<std::optional<BleAdvertisement>> advertisement(const std::string& p,
                                                           const BleCancel&) override {
    std::lock_guard lock(mutex_);
    const auto& fake = peripheral_map.at(p);
    if (fake.properties_fail) return ble_error("no properties");
    return std::optional<BleAdvertisement>(fake.adv);
  }
  BleAddress address(const std::string& p) override {
    std::lock_guard lock(mutex_);
    return peripheral_map.at(p).own;
  }
  BleResult<void> connect(const std::string& p, Limit, const BleCancel& cancel) override {
    log("connect " + p);
    if (on_connect) on_connect(p);
    if (hangs("connect", cancel)) return ble_error("abandoned");
    std::lock_guard lock(mutex_);
    if (connect_outcomes.empty()) return {};
    auto outcome = connect_outcomes.front();
    connect_outcomes.pop_front();
    return outcome;
  }
  void disconnect(const std::string& p, Limit) override {
    log("disconnect " + p);
    if (on_disconnect) on_disconnect(p);
    {
      std::lock_guard lock(mutex_);
      // the connection's end ends its stream
      if (disconnect_ends_streams) {
        for (auto& s : streams_) s->close();
      }
    }
    log("end disconnect " + p);
  }
  BleResult<void> discover_services(const std::string&, Limit, const BleCancel& cancel) override {
    log("discover");
    if (hangs("discover", cancel)) return ble_error("abandoned");
    return discover_outcome;
  }
  BleResult<std::vector<BleService>> services(const std::string&, const BleCancel&) override {
    if (services_fail) return ble_error("object list unavailable");
    return service_list;
  }
  BleResult<std::shared_ptr<BleNotificationStream>> notifications(const std::string&) override {
    log("notifications");
    if (on_notifications) on_notifications();
    if (stream_fails) return ble_error("stream refused");
    auto s = std::make_shared<FakeStream>();
    std::lock_guard lock(mutex_);
    streams_.push_back(s);
    return s;
  }
  BleResult<void> subscribe(const std::string&, const BleCharacteristic& c, Limit,
                            const BleCancel& cancel) override {
    log("subscribe " + c.uuid.substr(4, 4));
    if (on_subscribe) on_subscribe(c.uuid);
    if (hangs("subscribe", cancel)) return ble_error("abandoned");
    std::lock_guard lock(mutex_);
    auto it = subscribe_outcomes.find(c.uuid);
    return it == subscribe_outcomes.end() ? BleResult<void>{} : it->second;
  }
  BleResult<void> write(const std::string&, const BleCharacteristic& c,
                        std::span<const std::uint8_t> bytes, Limit limit,
                        const BleCancel&) override {
    log("write " + c.uuid.substr(4, 4) + " " + std::to_string(limit.count()));
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes.begin(), bytes.end());
    if (writes_fail) return ble_error("write failed");
    return {};
  }

 private:
  void log(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // True when `call` hung and was abandoned.
  bool hangs(const std::string& call, const BleCancel& cancel) {
    {
      std::lock_guard lock(mutex_);
      if (!hanging_.contains(call)) return false;
      ++hung_count_;
      hung_.notify_all();
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (released_) return false;
      }
      if (cancel.cancelled()) break;
      (void)cancel.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5),
                              [] { return false; });
    }
    log("abandon " + call);
    return true;
  }
  std::mutex mutex_;
  std::set<std::string> hanging_;
  bool released_ = false;
  std::condition_variable hung_;
  std::size_t hung_count_ = 0;
  std::vector<std::string> calls_;
  std::vector<Bytes> writes_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  int passes_ = 0;
};

inline FakePeripheral ulvo(std::uint8_t last, const char* name, std::optional<std::int16_t> rssi) {
  FakePeripheral p;
  p.adv.address = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, last};
  if (name) p.adv.local_name = name;
  p.adv.rssi = rssi;
  p.own = p.adv.address;
  return p;
}

}  // namespace kuvra::device::ble::testing
