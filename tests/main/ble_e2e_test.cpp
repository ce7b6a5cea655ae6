// The Bluetooth paths end to end: the device layer's link over its BlueZ backend, against the mock
// BlueZ daemon with its simulated ULVO power bank on the private bus of scripts/test.sh.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <iostream>

#include "core_fixture.hpp"
#include "device/ble/ble_link_state.hpp"
#include "device/ble/bluez_central.hpp"
#include "main/ble_link_port.hpp"

namespace kuvra::app::testing {
namespace {

constexpr const char* kDeviceId = "AA:BB:CC:DD:EE:01";
constexpr const char* kBleAnswer = R"({"success":true,"protocol":"ULVO-BLE","error":null})";

class BleE2E : public CoreFixture {
 protected:
  void SetUp() override {
    const char* address = std::getenv("KUVRA_TEST_DBUS");
    if (!address || !*address) GTEST_SKIP() << "needs the private D-Bus bus of scripts/test.sh";
    CoreFixture::SetUp();
    address_ = address;
    name_ = "org.bluez.kuvra_core_" + std::to_string(getpid());
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", MOCK_BLUEZ_PY, "--address", address_, "--name",
                                 name_, "--interval-ms", "200"});
    ASSERT_TRUE(daemon_->wait_ready(10s, "READY")) << "the mock BlueZ daemon did not start";
    device::ble::BleLinkOptions link_options;
    link_options.central = central(
        std::make_shared<device::ble::BluezCentral>(device::ble::BluezOptions{address_, name_}));
    link_options.timings = timings_;
    auto link = device::ble::BleLink::create(std::move(link_options));
    ASSERT_TRUE(link) << link.error();
    link_ = link->get();
    auto options = options_without_midi_libraries();
    options.timings = core_timings_;
    options.ble = make_ble_link_port(std::move(*link));
    start(std::move(options));
  }
  void TearDown() override {
    CoreFixture::TearDown();
    daemon_.reset();
  }
  // The Connect and Disconnect calls the mock daemon received, in order.
  std::vector<std::string> daemon_calls() { return daemon_list("Calls"); }
  // The calls the mock daemon left unanswered, in order.
  std::vector<std::string> daemon_held() { return daemon_list("Held"); }
  std::vector<std::string> daemon_list(const std::string& method) {
    auto bus = sdbus::createSessionBusConnectionWithAddress(address_);
    auto control = sdbus::createProxy(*bus, name_, "/org/kuvra/mock");
    std::vector<std::string> out;
    control->callMethod(method).onInterface("org.kuvra.MockBle1").storeResultsTo(out);
    return out;
  }
  void set_mode(const std::string& knob, const std::string& mode) {
    auto bus = sdbus::createSessionBusConnectionWithAddress(address_);
    auto control = sdbus::createProxy(*bus, name_, "/org/kuvra/mock");
    control->callMethod(knob).onInterface("org.kuvra.MockBle1").withArguments(mode);
  }
  // Whether BlueZ holds the simulated device connected.
  bool device_connected() {
    auto bus = sdbus::createSessionBusConnectionWithAddress(address_);
    auto device = sdbus::createProxy(*bus, name_, "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01");
    return device->getProperty("Connected").onInterface("org.bluez.Device1").get<bool>();
  }
  template <typename F>
  static bool eventually(F check, std::chrono::milliseconds limit = 30s) {
    for (const auto deadline = std::chrono::steady_clock::now() + limit; !check();
         std::this_thread::sleep_for(20ms)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }
  // The mock device ends its notification stream.
  void drop() {
    auto bus = sdbus::createSessionBusConnectionWithAddress(address_);
    auto control = sdbus::createProxy(*bus, name_, "/org/kuvra/mock");
    control->callMethod("Drop").onInterface("org.kuvra.MockBle1");
  }

  // The central the link drives: BlueZ's, unless a test puts something between.
  virtual std::shared_ptr<device::ble::BleCentral> central(
      std::shared_ptr<device::ble::BleCentral> bluez) {
    return bluez;
  }

  std::string address_, name_;
  std::unique_ptr<ChildProcess> daemon_;
  device::ble::BleLink* link_ = nullptr;  // owned by the core's port
  CoreTimings core_timings_;
  device::ble::BleTimings timings_ = [] {
    device::ble::BleTimings t;
    t.scan_limit = 2000ms;
    t.scan_settle = 400ms;
    return t;
  }();
};

// The link's own limits far beyond what any step here may take, so that a command that waited
// for one would show.
class BleE2EHanging : public BleE2E {
 protected:
  BleE2EHanging() {
    timings_.connect = 60s;
    timings_.discover = 60s;
    timings_.subscribe = 60s;
  }
};

TEST_F(BleE2E, ScanListsTheDeviceAndAConnectPushesItsRecords) {
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 30s));
  const auto lists = host->events("devices://update");
  ASSERT_FALSE(lists.empty());
  bool listed = false;
  for (const auto& row : lists.back()) {
    listed |= row["id"] == kDeviceId && row["transport"] == "ble";
  }
  EXPECT_TRUE(listed) << lists.back().dump();

  EXPECT_EQ(call_text("connect_device", Json{{"id", kDeviceId}, {"transport", "ble"}}),
            R"({"success":true,"protocol":"ULVO-BLE","error":null})");
  ASSERT_TRUE(wait_event("ble://init", 2, 60s));
  EXPECT_EQ(event_texts("ble://init"), (std::vector<std::string>{"true", "false"}));
  ASSERT_TRUE(wait_event("realtime://update", 1, 30s));
  EXPECT_EQ(
      call_text("get_status"),
      fmt::format(R"({{"connected":true,"protocol":"ULVO-BLE","device_name":"{}"}})", kDeviceId));
  // Answered from the link's cache, which fills as the pushed records arrive.
  EXPECT_NE(call_text("get_realtime").find(R"("cell_voltage":[3700,3712])"), std::string::npos);

  // The device ends its stream: the link says "disconnected" and the connection is over.
  drop();
  ASSERT_TRUE(wait_event("disconnected", 1, 30s));
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
}

// Connecting the connected device again: the close before each connect disconnects it in the
// background, and that Disconnect reaches the daemon before the new Connect, every time.
TEST_F(BleE2E, ReconnectingTheSameDeviceDisconnectsItBeforeEachConnect) {
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 30s));
  const Json args{{"id", kDeviceId}, {"transport", "ble"}};
  constexpr size_t kConnects = 6;
  std::vector<std::string> expected;
  for (size_t n = 1; n <= kConnects; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(call_text("connect_device", args),
              R"({"success":true,"protocol":"ULVO-BLE","error":null})");
    ASSERT_TRUE(wait_event("ble://init", 2 * n, 60s));
    EXPECT_EQ(call_text("take_connect_error"), R"("")");
    if (n > 1) expected.push_back("Disconnect");
    expected.push_back("Connect");
  }
  EXPECT_EQ(daemon_calls(), expected);
  ASSERT_TRUE(wait_event("realtime://update", 1, 30s));
  EXPECT_EQ(
      call_text("get_status"),
      fmt::format(R"({{"connected":true,"protocol":"ULVO-BLE","device_name":"{}"}})", kDeviceId));
}

// "‹ 返回" while the Bluetooth connect waits in a call BlueZ never answers (Connect, the services'
// resolution, a subscription): the command answers at once, the device is left disconnected,
// nothing of that connect reaches the page, and the next connect to the device runs at once,
// long before the connect's own limits. The times are printed for the record; the bounds are
// loose, so that a busy machine cannot fail them.
TEST_F(BleE2EHanging, ReturningDuringAHangingConnectEndsItAndTheNextConnectRuns) {
  const struct {
    const char* held;
    const char* knob;
  } cases[] = {
      {"Connect", "SetConnectMode"},
      {"Resolve", "SetResolveMode"},
      {"StartNotify", "SetNotifyMode"},
  };
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 30s));
  const Json args{{"id", kDeviceId}, {"transport", "ble"}};
  size_t inits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    set_mode(c.knob, "hang");
    EXPECT_EQ(call_text("connect_device", args), kBleAnswer);
    inits += 1;
    ASSERT_TRUE(eventually([&] {
      const auto held = daemon_held();
      return !held.empty() && held.back() == c.held;
    })) << ::testing::PrintToString(daemon_held());

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(call_text("disconnect_device"), "null");
    const auto back = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(wait_event("ble://init", ++inits, 30s));
    const size_t records = host->events("realtime://update").size();
    // BlueZ's side: the attempt is withdrawn, the device is not connected.
    EXPECT_TRUE(eventually([&] {
      const auto calls = daemon_calls();
      return !device_connected() && !calls.empty() && calls.back() == "Disconnect";
    })) << ::testing::PrintToString(daemon_calls());
    EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");

    set_mode(c.knob, "ok");
    EXPECT_EQ(call_text("connect_device", args), kBleAnswer);
    ASSERT_TRUE(wait_event("ble://init", inits += 2, 30s));
    const auto next = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(call_text("take_connect_error"), R"("")");
    ASSERT_TRUE(wait_event("realtime://update", records + 1, 30s));
    EXPECT_EQ(event_texts("ble://init").back(), "false");
    std::cout << "[ measure ] " << c.held << ": 返回 answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(back).count()
              << " ms, the next connect was connected "
              << std::chrono::duration_cast<std::chrono::milliseconds>(next).count()
              << " ms after 返回" << std::endl;
    EXPECT_LT(back, 20s);
    EXPECT_LT(next, 40s);

    EXPECT_EQ(call_text("disconnect_device"), "null");
    ASSERT_TRUE(eventually([&] { return !device_connected(); }));
  }
  // Each connect: "ble://init" true, then false once, and for nothing else.
  std::vector<std::string> expected;
  for (size_t n = 0; n < 2 * std::size(cases); ++n) {
    expected.push_back("true");
    expected.push_back("false");
  }
  EXPECT_EQ(event_texts("ble://init"), expected);
}

// The core waits for the scan, and the scan's watchdog for its end, far longer than
// StartDiscovery's own limit (10 s): only a cancel of the link's scan lets a connect go on before.
class BleE2EScanWait : public BleE2E {
 protected:
  BleE2EScanWait() {
    core_timings_.scan_cancel_wait = 600s;
    core_timings_.scan_watchdog = 600s;
  }
};

// A click on a wired row while the Bluetooth scan waits for a StartDiscovery that BlueZ never
// answers: the connect ends the scan at once, as a Bluetooth connect does. (No MIDI library here:
// the connect's answer is its open failing.)
TEST_F(BleE2EScanWait, AWiredConnectEndsAScanWaitingForStartDiscovery) {
  set_mode("SetDiscoveryMode", "hang");
  StderrLines lines;
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(eventually([&] {
    const auto held = daemon_held();
    return std::find(held.begin(), held.end(), "StartDiscovery") != held.end();
  })) << ::testing::PrintToString(daemon_held());
  const auto began = std::chrono::steady_clock::now();
  const std::string answer =
      call_text("connect_device", Json{{"id", "ULVO Nowhere"}, {"transport", "midi"}});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(answer.starts_with("rejected: 打开 MIDI 设备失败")) << answer;
  ASSERT_TRUE(wait_event("scan://done", 1));
  // Cancelled, not given up after the call's limit.
  EXPECT_EQ(lines.take("[ble] 扫描失败"),
            (std::vector<std::string>{"[ble] 扫描失败: 启动 BLE 扫描失败: cancelled"}));
  std::cout << "[ measure ] the wired connect answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the click" << std::endl;
}

// BlueZ's central behind a hook that runs before each Disconnect is sent.
class HookedDisconnects final : public device::ble::BleCentral {
 public:
  HookedDisconnects(std::shared_ptr<BleCentral> inner, std::function<void()>& before)
      : inner_(std::move(inner)), before_(before) {}
  device::ble::BleResult<std::vector<std::string>> adapters(
      const device::ble::BleCancel& cancel) override {
    return inner_->adapters(cancel);
  }
  device::ble::BleResult<void> start_scan(const std::string& adapter,
                                          const device::ble::BleCancel& cancel) override {
    return inner_->start_scan(adapter, cancel);
  }
  void stop_scan(const std::string& adapter, const device::ble::BleCancel& cancel) override {
    inner_->stop_scan(adapter, cancel);
  }
  device::ble::BleResult<std::vector<std::string>> peripherals(
      const std::string& adapter, std::optional<Limit> limit,
      const device::ble::BleCancel& cancel) override {
    return inner_->peripherals(adapter, limit, cancel);
  }
  device::ble::BleResult<std::optional<device::ble::BleAdvertisement>> advertisement(
      const std::string& peripheral, const device::ble::BleCancel& cancel) override {
    return inner_->advertisement(peripheral, cancel);
  }
  device::ble::BleAddress address(const std::string& peripheral) override {
    return inner_->address(peripheral);
  }
  device::ble::BleResult<void> connect(const std::string& peripheral, Limit limit,
                                       const device::ble::BleCancel& cancel) override {
    return inner_->connect(peripheral, limit, cancel);
  }
  void disconnect(const std::string& peripheral, Limit limit) override {
    if (before_) before_();
    inner_->disconnect(peripheral, limit);
  }
  device::ble::BleResult<void> discover_services(const std::string& peripheral, Limit limit,
                                                 const device::ble::BleCancel& cancel) override {
    return inner_->discover_services(peripheral, limit, cancel);
  }
  device::ble::BleResult<std::vector<device::ble::BleService>> services(
      const std::string& peripheral, const device::ble::BleCancel& cancel) override {
    return inner_->services(peripheral, cancel);
  }
  device::ble::BleResult<std::shared_ptr<device::ble::BleNotificationStream>> notifications(
      const std::string& peripheral) override {
    return inner_->notifications(peripheral);
  }
  device::ble::BleResult<void> subscribe(const std::string& peripheral,
                                         const device::ble::BleCharacteristic& c, Limit limit,
                                         const device::ble::BleCancel& cancel) override {
    return inner_->subscribe(peripheral, c, limit, cancel);
  }
  device::ble::BleResult<void> write(const std::string& peripheral,
                                     const device::ble::BleCharacteristic& c,
                                     std::span<const std::uint8_t> bytes, Limit limit,
                                     const device::ble::BleCancel& cancel) override {
    return inner_->write(peripheral, c, bytes, limit, cancel);
  }

 private:
  std::shared_ptr<BleCentral> inner_;
  std::function<void()>& before_;
};

// Each Disconnect the link sends is held until the exit waits for it, or, wrongly, has ended the
// process.
class BleE2EExit : public BleE2E {
 protected:
  BleE2EExit() {
    before_disconnect_ = [this] {
      while (link_->state().settling.load() == 0 && !ended_) std::this_thread::sleep_for(1ms);
    };
  }
  void TearDown() override {
    ended_ = true;
    BleE2E::TearDown();
  }
  std::shared_ptr<device::ble::BleCentral> central(
      std::shared_ptr<device::ble::BleCentral> bluez) override {
    return std::make_shared<HookedDisconnects>(std::move(bluez), before_disconnect_);
  }
  void scan_and_connect() {
    EXPECT_EQ(call_text("start_scan"), "null");
    ASSERT_TRUE(wait_event("scan://done", 1, 30s));
    EXPECT_EQ(call_text("connect_device", Json{{"id", kDeviceId}, {"transport", "ble"}}),
              kBleAnswer);
  }
  // Closes the window as the user does, noting what BlueZ holds as the process ends.
  void close_window() {
    state().options.end_process = [this](int code) {
      exit_code = code;
      connected_at_end_ = device_connected();
      calls_at_end_ = daemon_calls();
      ended_ = true;
    };
    host->request_exit();
    core->app.run(on_run_event);
  }
  void expect_disconnected_at_end() {
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(connected_at_end_, false) << "the device was left connected";
    ASSERT_FALSE(calls_at_end_.empty());
    EXPECT_EQ(calls_at_end_.back(), "Disconnect") << ::testing::PrintToString(calls_at_end_);
  }

  std::function<void()> before_disconnect_;  // read by the link's threads only
  std::atomic<bool> ended_{false};
  std::optional<bool> connected_at_end_;
  std::vector<std::string> calls_at_end_;
};

// The window closed while a Bluetooth device is monitored: the process ends only once the close's
// Disconnect has reached BlueZ. A device left connected stops advertising, and the next start
// could not list it.
TEST_F(BleE2EExit, ClosingWhileMonitoringEndsOnceTheDisconnectReachedBlueZ) {
  scan_and_connect();
  ASSERT_TRUE(wait_event("realtime://update", 1, 30s));
  close_window();
  expect_disconnected_at_end();
}

// Closed while the connect waits for a StartNotify that BlueZ never answers: the connect gives up
// and disconnects what it connected, and the process waits for that Disconnect too.
TEST_F(BleE2EExit, ClosingDuringAHangingSubscriptionEndsOnceTheDisconnectReachedBlueZ) {
  set_mode("SetNotifyMode", "hang");
  scan_and_connect();
  ASSERT_TRUE(eventually([&] {
    const auto held = daemon_held();
    return !held.empty() && held.back() == "StartNotify";
  })) << ::testing::PrintToString(daemon_held());
  close_window();
  expect_disconnected_at_end();
}

// A Disconnect that BlueZ never answers holds the end only for the exit's own short limit (here
// 0.1 s, far below the link's limit for the call), and the log says so.
TEST_F(BleE2EExit, AClosingDisconnectBlueZNeverAnswersHoldsTheEndOnlyBriefly) {
  scan_and_connect();
  ASSERT_TRUE(wait_event("realtime://update", 1, 30s));
  set_mode("SetDisconnectMode", "hang");
  StderrLines lines;
  close_window();
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(lines.take("[main] the Bluetooth"),
            (std::vector<std::string>{
                "[main] the Bluetooth disconnect did not finish in 100 ms; exiting without it"}));
}

}  // namespace
}  // namespace kuvra::app::testing
