// The Bluetooth paths end to end: the device layer's link over its BlueZ backend, against the mock
// BlueZ daemon with its simulated ULVO power bank on the private bus of scripts/test.sh.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "core_fixture.hpp"
#include "device/ble/bluez_central.hpp"
#include "main/ble_link_port.hpp"

namespace kuvra::app::testing {
namespace {

constexpr const char* kDeviceId = "AA:BB:CC:DD:EE:01";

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
    link_options.central =
        std::make_shared<device::ble::BluezCentral>(device::ble::BluezOptions{address_, name_});
    link_options.timings.scan_limit = 2000ms;
    link_options.timings.scan_settle = 400ms;
    auto link = device::ble::BleLink::create(std::move(link_options));
    ASSERT_TRUE(link) << link.error();
    auto options = options_without_midi_libraries();
    options.ble = make_ble_link_port(std::move(*link));
    start(std::move(options));
  }
  void TearDown() override {
    CoreFixture::TearDown();
    daemon_.reset();
  }
  // The Connect and Disconnect calls the mock daemon received, in order.
  std::vector<std::string> daemon_calls() {
    auto bus = sdbus::createSessionBusConnectionWithAddress(address_);
    auto control = sdbus::createProxy(*bus, name_, "/org/kuvra/mock");
    std::vector<std::string> calls;
    control->callMethod("Calls").onInterface("org.kuvra.MockBle1").storeResultsTo(calls);
    return calls;
  }
  // The mock device ends its notification stream.
  void drop() {
    auto bus = sdbus::createSessionBusConnectionWithAddress(address_);
    auto control = sdbus::createProxy(*bus, name_, "/org/kuvra/mock");
    control->callMethod("Drop").onInterface("org.kuvra.MockBle1");
  }

  std::string address_, name_;
  std::unique_ptr<ChildProcess> daemon_;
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

}  // namespace
}  // namespace kuvra::app::testing
