#pragma once
// A Bluetooth central for the dispatch fuzz: four ULVO peripherals that always advertise, each
// with a script of its own, so that the page's commands decide, by the device id they name, what
// the link meets. It keeps no history (a fuzz run makes a great many connects), only the
// peripherals it holds connected, so the fuzz can check that none outlives the page's disconnect.
//
//   AA:BB:CC:DD:EE:01  answers every call at once; each write is answered with one realtime push
//   AA:BB:CC:DD:EE:02  its connect never answers: it ends at the call's limit or the link's cancel
//   AA:BB:CC:DD:EE:03  connects, but its service discovery fails
//   AA:BB:CC:DD:EE:04  connects, but its subscriptions never answer
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/ble/ble_central.hpp"
#include "device/ble/ble_frame.hpp"

namespace kuvra::fuzz {

using namespace device::ble;

class ScriptedCentral final : public BleCentral {
 public:
  // Peripherals the central holds connected now.
  std::size_t connected_count() {
    std::lock_guard lock(mutex_);
    return connected_.size();
  }

  BleResult<std::vector<std::string>> adapters(const BleCancel&) override {
    return std::vector<std::string>{"hci0"};
  }
  BleResult<void> start_scan(const std::string&, const BleCancel&) override { return {}; }
  void stop_scan(const std::string&, const BleCancel&) override {}
  BleResult<std::vector<std::string>> peripherals(const std::string&, std::optional<Limit>,
                                                  const BleCancel&) override {
    return std::vector<std::string>{"p1", "p2", "p3", "p4"};
  }
  BleResult<std::optional<BleAdvertisement>> advertisement(const std::string& p,
                                                           const BleCancel&) override {
    BleAdvertisement adv;
    adv.address = address(p);
    adv.local_name = "ULVO-FUZZ-" + p.substr(1);
    adv.rssi = -50;
    return std::optional<BleAdvertisement>(adv);
  }
  BleAddress address(const std::string& p) override {
    return {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, static_cast<std::uint8_t>(p.back() - '0')};
  }
  BleResult<void> connect(const std::string& p, Limit limit, const BleCancel& cancel) override {
    // Given up, the attempt is withdrawn: nothing stays connected.
    if (p == "p2") return never_answers(limit, cancel);
    std::lock_guard lock(mutex_);
    connected_.insert(p);
    return {};
  }
  void disconnect(const std::string& p, Limit) override {
    std::shared_ptr<BleNotificationQueue> stream;
    {
      std::lock_guard lock(mutex_);
      connected_.erase(p);
      if (auto it = streams_.find(p); it != streams_.end()) stream = it->second.lock();
      streams_.erase(p);
    }
    if (stream) stream->close();
  }
  BleResult<void> discover_services(const std::string& p, Limit, const BleCancel&) override {
    if (p == "p3") return ble_error("discovery failed");
    return {};
  }
  BleResult<std::vector<BleService>> services(const std::string&, const BleCancel&) override {
    return std::vector<BleService>{{std::string(BLE_SERVICE_UUID),
                                    {{std::string(kNotify), BLE_NOTIFY_PROPERTY, "c1"},
                                     {std::string(BLE_WRITE_CHAR_UUID), 0x0C, "c4"}}}};
  }
  BleResult<std::shared_ptr<BleNotificationStream>> notifications(const std::string& p) override {
    auto stream = std::make_shared<BleNotificationQueue>();
    std::lock_guard lock(mutex_);
    streams_[p] = stream;
    return stream;
  }
  BleResult<void> subscribe(const std::string& p, const BleCharacteristic&, Limit limit,
                            const BleCancel& cancel) override {
    if (p == "p4") return never_answers(limit, cancel);
    return {};
  }
  BleResult<void> write(const std::string& p, const BleCharacteristic&, std::span<const std::uint8_t>,
                        Limit, const BleCancel&) override {
    std::shared_ptr<BleNotificationQueue> stream;
    {
      std::lock_guard lock(mutex_);
      if (auto it = streams_.find(p); it != streams_.end()) stream = it->second.lock();
    }
    // The state of charge (80 %) and the end of a cycle, each with its two-byte sum.
    if (stream) stream->push({std::string(kNotify), {0x07, 0x01, 80, 0x58, 0x00, 0x90, 0x00, 0x90, 0x00}});
    return {};
  }

 private:
  static constexpr std::string_view kNotify = "0000fff1-0000-1000-8000-00805f9b34fb";

  static BleResult<void> never_answers(Limit limit, const BleCancel& cancel) {
    (void)cancel.wait_until(std::chrono::steady_clock::now() + limit, [] { return false; });
    if (cancel.cancelled()) return ble_error("cancelled");
    return ble_timeout();
  }

  std::mutex mutex_;
  std::set<std::string> connected_;
  std::map<std::string, std::weak_ptr<BleNotificationQueue>> streams_;
};

}  // namespace kuvra::fuzz
