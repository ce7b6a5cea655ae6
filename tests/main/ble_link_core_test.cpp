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

  void start_core(std::function<std::shared_ptr<BlePort>(std::shared_ptr<BlePort>)> wrap = {}) {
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
    if (wrap) options.ble = wrap(options.ble);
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

  // Lets held stack calls answer when it goes, so that a failed check leaves nothing waiting.
  struct Released {
    std::shared_ptr<FakeCentral> central;
    ~Released() { central->release_hanging(); }
  };

  std::shared_ptr<FakeCentral> central = std::make_shared<FakeCentral>();
  ble::BleLink* link = nullptr;
  std::vector<std::unique_ptr<Gate>> gates;
};

// "‹ 返回", or a wired connect, while the Bluetooth connect is under way: the command answers
// without waiting for the connect, which gives up and leaves no connection behind. The core's own
// drop of an overtaken connection needs the I/O lock, which the test holds meanwhile: what is seen
// is the link's own doing.
TEST_F(BleLinkCoreTest, ClosingTheLinksDuringABluetoothConnectLeavesNoConnection) {
  struct Command {
    const char* name;
    Json args;
    std::string answer;
    std::string status;
    bool wired;
  };
  const Command commands[] = {
      {"disconnect_device", Json::object(), "null",
       R"({"connected":false,"protocol":"","device_name":""})", false},
      {"connect_device", Json{{"id", ""}, {"transport", "usb"}},
       R"({"success":true,"protocol":"ULVO-CH9347","error":null})",
       R"({"connected":true,"protocol":"ULVO-CH9347","device_name":""})", true},
  };
  struct Hold {
    const char* name;
    bool hang_connect;      // else: the last subscription answers only after the command
    const char* link_call;  // what the link does with the device it gave up
  };
  const Hold holds[] = {
      {"Connect never answers", true, "abandon connect"},
      {"a subscription answers late", false, "end disconnect p1"},
  };
  for (const auto& hold : holds) {
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(hold.name) + ", " + c.name);
      ch9347_scenario("");
      Gate& gate = new_gate();
      if (hold.hang_connect) {
        central->set_hanging({"connect"});
      } else {
        central->on_subscribe = [&](const std::string& uuid) {
          if (uuid == ble::testing::kFff2) gate.pass();
        };
      }
      start_core();
      EXPECT_EQ(connect_ble(), kBleAnswer);
      ASSERT_TRUE(hold.hang_connect ? central->wait_hanging() : gate.wait_reached());
      auto closer = call_async(c.name, c.args);
      const Released released{central};
      ASSERT_EQ(closer.wait_for(10s), std::future_status::ready)
          << "the command waited for the Bluetooth connect";
      EXPECT_EQ(closer.get(), c.answer);
      {
        auto io = lock_io(state());
        gate.open();
        ASSERT_TRUE(wait_calls(hold.link_call, 1)) << ::testing::PrintToString(central->calls());
        EXPECT_FALSE(ble::ble_link_connected(*link));
        if (central->stream()) {
          EXPECT_TRUE(central->stream()->closed());
        }
      }
      ASSERT_TRUE(wait_event("ble://init", 2));
      EXPECT_EQ(call_text("get_status"), c.status);
      EXPECT_EQ(event_texts("ble://init"), (std::vector<std::string>{"true", "false"}));
      // Records now come only from the bridge, when it is connected.
      if (!c.wired) {
        EXPECT_TRUE(host->events("realtime://update").empty());
      }

      shut_down();
      host = std::make_shared<shell::HeadlessHost>();
      central = std::make_shared<FakeCentral>();
      central->add("p1", ulvo(0x01, "ULVO-P1", -40));
    }
  }
}

// Two quick connects over the real link, the first waiting in a Connect that never answers: the
// second cancels it instead of waiting, and only the second connection is left, with
// "ble://init" true, true, false.
TEST_F(BleLinkCoreTest, TwoQuickConnectsLeaveOnlyTheSecondConnection) {
  central->add("p2", ulvo(0x02, "ULVO-P2", -50));
  central->set_hanging({"connect"});
  start_core();
  EXPECT_EQ(connect_ble(), kBleAnswer);
  ASSERT_TRUE(central->wait_hanging());
  central->set_hanging({});
  const Released released{central};
  auto second = std::async(std::launch::async, [this] {
    return call_text("connect_device", Json{{"id", "AA:BB:CC:DD:EE:02"}, {"transport", "ble"}});
  });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the second connect waited";
  EXPECT_EQ(second.get(), kBleAnswer);
  ASSERT_TRUE(wait_event("ble://init", 3));
  ASSERT_TRUE(wait_calls("connect p2", 1));
  EXPECT_EQ(central->count("abandon connect"), 1u);
  EXPECT_EQ(event_texts("ble://init"), (std::vector<std::string>{"true", "true", "false"}));
  EXPECT_TRUE(ble::ble_link_connected(*link));
  EXPECT_EQ(central->count("connect p1"), 1u);
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-BLE","device_name":"AA:BB:CC:DD:EE:02"})");
}

// The real link behind a gate at the start of each connect: the core's background connect has
// found its connection current and is about to ask the link.
class GatedConnects final : public BlePort {
 public:
  GatedConnects(std::shared_ptr<BlePort> link, Gate& gate) : link_(std::move(link)), gate_(gate) {}
  void ble_scan(const std::atomic<bool>& cancel, const BleFoundCallback& found,
                std::chrono::steady_clock::time_point link_by) override {
    link_->ble_scan(cancel, found, link_by);
  }
  Result<BleConnectionId> ble_connect(const std::string& id,
                                      std::shared_ptr<records::EventSink> events,
                                      BleStreamEnd on_stream_end) override {
    gate_.pass();
    return link_->ble_connect(id, std::move(events), std::move(on_stream_end));
  }
  Result<BleConnectionId> ble_connect_first(std::shared_ptr<records::EventSink> events,
                                            BleStreamEnd on_stream_end) override {
    return link_->ble_connect_first(std::move(events), std::move(on_stream_end));
  }
  void ble_reset() override { link_->ble_reset(); }
  void ble_drop_connection(BleConnectionId connection) override {
    link_->ble_drop_connection(connection);
  }
  void ble_cancel_scan() override { link_->ble_cancel_scan(); }
  bool ble_wait_for_disconnects(std::chrono::milliseconds limit) override {
    return link_->ble_wait_for_disconnects(limit);
  }
  records::RealtimeData ble_cached_realtime() override { return link_->ble_cached_realtime(); }
  std::vector<records::DataItem> ble_cached_device_info() override {
    return link_->ble_cached_device_info();
  }
  std::vector<records::AlarmItem> ble_cached_alarms() override {
    return link_->ble_cached_alarms();
  }

 private:
  std::shared_ptr<BlePort> link_;
  Gate& gate_;
};

// "‹ 返回" done between the background connect's look at its connection and its call into the
// link: the link connects (nothing of it was under way to cancel), and the background connect
// drops that connection itself.
TEST_F(BleLinkCoreTest, AConnectOvertakenBeforeItReachesTheLinkIsDroppedByItsOwnTask) {
  Gate& gate = new_gate();
  start_core([&](std::shared_ptr<BlePort> port) {
    return std::make_shared<GatedConnects>(std::move(port), gate);
  });
  EXPECT_EQ(connect_ble(), kBleAnswer);
  ASSERT_TRUE(gate.wait_reached());
  EXPECT_EQ(call_text("disconnect_device"), "null");
  gate.open();
  ASSERT_TRUE(wait_calls("connect p1", 1));
  ASSERT_TRUE(wait_event("ble://init", 2));
  ASSERT_TRUE(wait_calls("end disconnect p1", 1)) << ::testing::PrintToString(central->calls());
  EXPECT_FALSE(ble::ble_link_connected(*link));
  ASSERT_TRUE(central->stream());
  EXPECT_TRUE(central->stream()->closed());
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
  EXPECT_EQ(event_texts("ble://init"), (std::vector<std::string>{"true", "false"}));
}

// A Bluetooth scan waiting in a stack call that never answers: "‹ 返回" answers at once, and a
// Bluetooth connect ends the scan and connects.
TEST_F(BleLinkCoreTest, AScanWaitingInTheStackIsEndedForTheNextCommands) {
  central->set_hanging({"list"});
  start_core();
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(central->wait_hanging());
  const Released released{central};
  auto back = call_async("disconnect_device");
  ASSERT_EQ(back.wait_for(10s), std::future_status::ready) << "返回 waited for the scan";
  EXPECT_EQ(back.get(), "null");
  ASSERT_TRUE(wait_calls("abandon list", 1));
  ASSERT_TRUE(wait_event("scan://done", 1));
  auto connect = std::async(std::launch::async, [this] { return connect_ble(); });
  ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(connect.get(), kBleAnswer);
  ASSERT_TRUE(wait_event("ble://init", 2));
  EXPECT_TRUE(ble::ble_link_connected(*link));
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-BLE","device_name":"AA:BB:CC:DD:EE:01"})");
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
