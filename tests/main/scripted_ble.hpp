#pragma once
// A Bluetooth link driven by the test: its scan reports the devices it is given and may be held
// open; each connect waits until the test answers it; the test can end the notification stream.
// Like the real link, scans and connects take one lock for their whole run and a scan gives up
// when it cannot have the lock in time; a reset takes no such lock: it cancels the scan or connect
// under way, which then ends at once (a connect with the link's cancel text).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/log.hpp"
#include "core_fixture.hpp"
#include "device/ble/ble_link.hpp"
#include "main/ble_port.hpp"

namespace kuvra::app::testing {

class ScriptedBle final : public BlePort {
 public:
  static constexpr const char* kCancelledText = "BLE 连接已取消";

  // --- the test's side
  std::atomic<bool> hold_scan{false};      // the scan runs until cancelled or released
  std::atomic<bool> ignore_cancel{false};  // ... or only until released (a stuck link, which no
                                           // reset ends either)

  // Waits until `count` scans have reached the Bluetooth step.
  bool wait_scans(int count, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return scans_ >= count; });
  }
  Result<void> first_result = fail(kBleNoDeviceText);
  int drops() {
    std::lock_guard lock(mutex_);
    return drops_;
  }
  bool first_throws = false;
  std::atomic<bool> connect_throws{false};
  std::atomic<bool> reset_throws{false};
  // The connection the link holds now: set by a successful connect, cleared by a reset or by
  // dropping it.
  std::optional<BleConnectionId> live() {
    std::lock_guard lock(mutex_);
    return live_;
  }
  // Scans that gave up because they could not have the link in time.
  int scans_given_up() {
    std::lock_guard lock(mutex_);
    return given_up_;
  }
  std::atomic<bool> hold_first{false};           // connect_first waits until release_first
  std::atomic<bool> first_ignores_reset{false};  // ... even when a reset cancels it
  void release_first() {
    std::lock_guard lock(mutex_);
    first_released_ = true;
    changed_.notify_all();
  }
  bool wait_first_started(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return first_started_; });
  }
  // A drop waits until release_drops, so the test decides whether it comes before or after a
  // newer connect.
  std::atomic<bool> hold_drops{false};
  void release_drops() {
    std::lock_guard lock(mutex_);
    drops_released_ = true;
    changed_.notify_all();
  }
  std::atomic<bool> caches_throw{false};
  records::RealtimeData realtime;
  std::vector<records::DataItem> rows;
  std::vector<records::AlarmItem> alarms;

  // The devices every later scan reports, in order.
  void set_devices(std::vector<BleFoundDevice> found) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(found);
  }
  void release_scan() {
    std::lock_guard lock(mutex_);
    scan_released_ = true;
    changed_.notify_all();
  }
  // Answers the connect to `id` (now or when it comes).
  void answer_connect(const std::string& id, Result<void> result) {
    std::lock_guard lock(mutex_);
    answers_[id].push_back(std::move(result));
    changed_.notify_all();
  }
  // Fails every connect still waiting or to come, and lets go of the core's event sink.
  void shut_down() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    sink_.reset();
    on_end_ = nullptr;
    changed_.notify_all();
  }
  bool wait_connects(int count, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return connects_ >= count; });
  }
  int resets() {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  std::vector<std::string> connected_ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  // The notification stream of the last connection ends: the link says "disconnected" itself.
  void end_stream() {
    BleStreamEnd end;
    std::shared_ptr<records::EventSink> sink;
    {
      std::lock_guard lock(mutex_);
      end = on_end_;
      sink = sink_;
      live_.reset();
    }
    if (end) end();
    if (sink) sink->emit(records::event::kDisconnected, nullptr);
  }

  // --- BlePort
  void ble_scan(const std::atomic<bool>& cancel, const BleFoundCallback& found,
                std::chrono::steady_clock::time_point link_by) override {
    std::unique_lock link(runtime_, std::defer_lock);
    while (!link.try_lock() && std::chrono::steady_clock::now() < link_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!link.owns_lock()) {
      log_line(std::string("[ble] 扫描失败: ") + device::ble::kBleLinkBusyText);
      std::lock_guard lock(mutex_);
      ++given_up_;
      return;
    }
    std::vector<BleFoundDevice> devices;
    {
      std::lock_guard lock(mutex_);
      devices = devices_;
    }
    for (const auto& device : devices) found(device);
    std::unique_lock lock(mutex_);
    ++scans_;
    changed_.notify_all();
    const int epoch = reset_epoch_;
    while (hold_scan && !scan_released_ &&
           (ignore_cancel || (!cancel.load() && reset_epoch_ == epoch))) {
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  Result<BleConnectionId> ble_connect(const std::string& id,
                                      std::shared_ptr<records::EventSink> events,
                                      BleStreamEnd on_stream_end) override {
    if (connect_throws) throw std::runtime_error("link gone");
    std::lock_guard link(runtime_);
    std::unique_lock lock(mutex_);
    ++connects_;
    ids_.push_back(id);
    changed_.notify_all();
    const int epoch = reset_epoch_;
    changed_.wait(lock, [&] { return closed_ || reset_epoch_ != epoch || !answers_[id].empty(); });
    if (closed_) return fail("test over");
    if (reset_epoch_ != epoch) return fail(kCancelledText);
    auto result = std::move(answers_[id].front());
    answers_[id].pop_front();
    if (!result) return fail(result.error());
    sink_ = std::move(events);
    on_end_ = std::move(on_stream_end);
    live_ = ++newest_;
    return newest_;
  }
  Result<BleConnectionId> ble_connect_first(std::shared_ptr<records::EventSink> events,
                                            BleStreamEnd on_stream_end) override {
    if (first_throws) throw std::runtime_error("adapter vanished");
    std::lock_guard link(runtime_);
    std::unique_lock lock(mutex_);
    first_started_ = true;
    changed_.notify_all();
    const int epoch = reset_epoch_;
    const auto cancelled = [&] { return !first_ignores_reset && reset_epoch_ != epoch; };
    if (hold_first) {
      changed_.wait(lock, [&] { return first_released_ || closed_ || cancelled(); });
    }
    if (cancelled()) return fail(kCancelledText);
    if (!first_result) return fail(first_result.error());
    sink_ = std::move(events);
    on_end_ = std::move(on_stream_end);
    live_ = ++newest_;
    return newest_;
  }
  void ble_drop_connection(BleConnectionId connection) override {
    if (hold_drops) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return drops_released_ || closed_; });
    }
    std::lock_guard lock(mutex_);
    ++drops_;
    if (connection != newest_) return;
    ++resets_;
    live_.reset();
    sink_.reset();
  }
  void ble_reset() override {
    if (reset_throws) throw std::runtime_error("link gone");
    std::lock_guard lock(mutex_);
    ++reset_epoch_;
    changed_.notify_all();
    ++resets_;
    live_.reset();
    sink_.reset();
  }
  void ble_cancel_scan() override {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  bool ble_wait_for_disconnects(std::chrono::milliseconds) override { return true; }
  records::RealtimeData ble_cached_realtime() override {
    if (caches_throw) throw std::runtime_error("cache gone");
    return realtime;
  }
  std::vector<records::DataItem> ble_cached_device_info() override { return rows; }
  std::vector<records::AlarmItem> ble_cached_alarms() override { return alarms; }

 private:
  std::mutex runtime_;  // the link's runtime lock
  std::mutex mutex_;
  std::condition_variable changed_;
  bool scan_released_ = false;
  bool first_started_ = false;
  bool first_released_ = false;
  bool drops_released_ = false;
  std::vector<BleFoundDevice> devices_;
  std::map<std::string, std::deque<Result<void>>> answers_;
  bool closed_ = false;
  int connects_ = 0;
  int scans_ = 0;
  int drops_ = 0;
  BleConnectionId newest_ = 0;
  std::optional<BleConnectionId> live_;
  int given_up_ = 0;
  int resets_ = 0;
  int reset_epoch_ = 0;  // raised by each reset: the scan or connect under way gives up
  std::vector<std::string> ids_;
  std::shared_ptr<records::EventSink> sink_;
  BleStreamEnd on_end_;
};

// The core without wired device libraries, its Bluetooth port played by the test.
class ScriptedBleCoreTest : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    auto options = options_without_midi_libraries();
    options.ble = ble;
    start(std::move(options));
  }
  void TearDown() override {
    ble->release_scan();
    ble->shut_down();
    CoreFixture::TearDown();
  }
  std::shared_ptr<ScriptedBle> ble = std::make_shared<ScriptedBle>();
};

}  // namespace kuvra::app::testing
