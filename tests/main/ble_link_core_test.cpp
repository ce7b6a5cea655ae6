// The core over the real Bluetooth link, driven by the scripted central of the link's own tests:
// closing the links while a Bluetooth connect runs, hung scans and the blocking pool, and a
// reconnect to the same device.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core_fixture.hpp"
#include "device/ble/ble_link.hpp"
#include "main/ble_link_port.hpp"
#include "tests/ble/ble_test_support.hpp"
#include "tests/ble/fake_central.hpp"

namespace kuvra::app::testing {
namespace {

namespace ble = device::ble;
using ble::testing::FakeCentral;
using ble::testing::Gate;
using ble::testing::ulvo;

constexpr const char* kDeviceId = "AA:BB:CC:DD:EE:01";
constexpr const char* kBleAnswer = R"({"success":true,"protocol":"ULVO-BLE","error":null})";

class BleLinkCoreTest : public CoreFixture {
 protected:
  // 45 s of scan watchdog are 450 ms here.
  BleLinkCoreTest() : CoreFixture(100.0) {}

  void SetUp() override {
    CoreFixture::SetUp();
    central->add("p1", ulvo(0x01, "ULVO-P1", -40));
  }
  void TearDown() override {
    for (auto& gate : gates) gate->open();
    CoreFixture::TearDown();
  }
  // A gate that is opened at the latest when the test ends.
  Gate& new_gate() {
    gates.push_back(std::make_unique<Gate>());
    return *gates.back();
  }

  void start_core() {
    ble::BleLinkOptions link_options;
    link_options.central = central;
    link_options.timings.scan_limit = 300ms;
    link_options.timings.scan_settle = 100ms;
    link_options.timings.scan_pause = 20ms;
    link_options.timings.disconnect = 1000ms;
    link_options.runtime_threads = 2;
    auto created = ble::BleLink::create(std::move(link_options));
    ASSERT_TRUE(created) << created.error();
    link = created->get();
    auto options = options_without_midi_libraries();
    options.ble = make_ble_link_port(std::move(*created));
    start(std::move(options));
  }

  std::string connect_ble() {
    return call_text("connect_device", Json{{"id", kDeviceId}, {"transport", "ble"}});
  }
  std::future<std::string> call_async(std::string command, Json args = Json::object()) {
    return std::async(std::launch::async,
                      [this, command, args] { return call_text(command, args); });
  }
  bool wait_calls(const std::string& call, std::size_t count) {
    for (int i = 0; i < 2000 && central->count(call) < count; ++i) std::this_thread::sleep_for(1ms);
    return central->count(call) >= count;
  }

  std::shared_ptr<FakeCentral> central = std::make_shared<FakeCentral>();
  ble::BleLink* link = nullptr;
  std::vector<std::unique_ptr<Gate>> gates;
};

// "‹ 返回", or a wired connect, while the Bluetooth connect is under way: the command waits for
// the connect, and the connection it made is dropped.
TEST_F(BleLinkCoreTest, ClosingTheLinksDuringABluetoothConnectLeavesNoConnection) {
  struct Case {
    const char* name;
    const char* command;
    Json args;
    std::string answer;
    std::string status;
  };
  const Case cases[] = {
      {"disconnect_device", "disconnect_device", Json::object(), "null",
       R"({"connected":false,"protocol":"","device_name":""})"},
      {"bridge connect", "connect_device", Json{{"id", ""}, {"transport", "usb"}},
       R"({"success":true,"protocol":"ULVO-CH9347","error":null})",
       R"({"connected":true,"protocol":"ULVO-CH9347","device_name":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ch9347_scenario("");
    Gate& gate = new_gate();
    central->on_connect = [&](const std::string&) { gate.pass(); };
    start_core();
    EXPECT_EQ(connect_ble(), kBleAnswer);
    ASSERT_TRUE(gate.wait_reached());
    auto closer = call_async(c.command, c.args);
    EXPECT_EQ(closer.wait_for(200ms), std::future_status::timeout);
    gate.open();
    EXPECT_EQ(closer.get(), c.answer);
    ASSERT_TRUE(wait_event("ble://init", 2));
    // Nothing of the Bluetooth connection is left: no flag, its stream ended, the peripheral
    // disconnected after it was connected.
    EXPECT_FALSE(ble::ble_link_connected(*link));
    ASSERT_TRUE(central->stream());
    EXPECT_TRUE(central->stream()->closed());
    ASSERT_TRUE(wait_calls("end disconnect p1", 1));
    EXPECT_EQ(call_text("get_status"), c.status);
    EXPECT_EQ(event_texts("ble://init"), (std::vector<std::string>{"true", "false"}));

    shut_down();
    host = std::make_shared<shell::HeadlessHost>();
    central = std::make_shared<FakeCentral>();
    central->add("p1", ulvo(0x01, "ULVO-P1", -40));
  }
}

// A Bluetooth scan whose stack call never returns holds the link. Later scans give up waiting for
// it by their watchdog's time and return their blocking-pool threads; the pool has four, so a
// fifth scan and, once the stack answers, a working scan and a connect still run.
TEST_F(BleLinkCoreTest, HungBluetoothScansDoNotUseUpTheBlockingPool) {
  Gate& stuck = new_gate();
  central->on_list = [&](int pass) {
    if (pass == 0) stuck.pass();
  };
  start_core();
  ::testing::internal::CaptureStderr();
  for (size_t scan = 1; scan <= 5; ++scan) {
    SCOPED_TRACE(scan);
    EXPECT_EQ(call_text("start_scan"), "null");
    ASSERT_TRUE(wait_event("scan://done", scan, 5s));
  }
  ASSERT_TRUE(stuck.wait_reached(0ms));
  // Scans 2 to 5 gave up, the first one is still inside the stack.
  std::this_thread::sleep_for(100ms);
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t gave_up = 0;
  for (size_t at = 0; (at = log.find("[ble] 扫描失败: BLE 链路忙", at)) != std::string::npos;
       ++at) {
    ++gave_up;
  }
  EXPECT_EQ(gave_up, 4u) << log;

  stuck.open();
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 6, 5s));
  const auto lists = host->events("devices://update");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(
      lists.back().dump(),
      R"([{"id":"AA:BB:CC:DD:EE:01","name":"ULVO-P1","transport":"ble","detail":"信号: -40"}])");
  EXPECT_EQ(connect_ble(), kBleAnswer);
  ASSERT_TRUE(wait_event("ble://init", 2, 5s));
  EXPECT_TRUE(ble::ble_link_connected(*link));
}

// Connecting the connected device again: the close before the connect disconnects it in the
// background, and that Disconnect is done before the new Connect is sent.
TEST_F(BleLinkCoreTest, AReconnectToTheSameDeviceConnectsAfterTheOldDisconnectIsDone) {
  central->on_disconnect = [](const std::string&) { std::this_thread::sleep_for(100ms); };
  start_core();
  EXPECT_EQ(connect_ble(), kBleAnswer);
  ASSERT_TRUE(wait_event("ble://init", 2));
  EXPECT_EQ(connect_ble(), kBleAnswer);
  ASSERT_TRUE(wait_event("ble://init", 4));
  std::vector<std::string> order;
  for (const auto& call : central->calls()) {
    if (call == "connect p1" || call == "disconnect p1" || call == "end disconnect p1") {
      order.push_back(call);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"connect p1", "disconnect p1", "end disconnect p1",
                                             "connect p1"}));
  EXPECT_TRUE(ble::ble_link_connected(*link));
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-BLE","device_name":"AA:BB:CC:DD:EE:01"})");
}

}  // namespace
}  // namespace kuvra::app::testing
