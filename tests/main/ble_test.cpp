// The Bluetooth paths of the core against a link the test drives: the background connect and its
// generations, a connect that fails, the end of the notification stream, the cached readers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "scripted_ble.hpp"

namespace kuvra::app::testing {
namespace {

class BleTest : public ScriptedBleCoreTest {
 protected:
  std::string connect(const std::string& id) {
    return call_text("connect_device", Json{{"id", id}, {"transport", "ble"}});
  }
  // For a call that waits for the link (a connect under way holds it).
  std::future<std::string> call_async(std::string command, Json args = Json::object()) {
    return std::async(std::launch::async,
                      [this, command, args] { return call_text(command, args); });
  }
  std::future<std::string> connect_async(const std::string& id) {
    return call_async("connect_device", Json{{"id", id}, {"transport", "ble"}});
  }
  static bool still_waiting(std::future<std::string>& call) {
    return call.wait_for(200ms) == std::future_status::timeout;
  }
  // Waits until the connect and disconnect calls have raised the connect sequence to `count`.
  bool wait_sequence(std::uint64_t count) {
    for (int i = 0; i < 5000 && state().connect_sequence.load() < count; ++i)
      std::this_thread::sleep_for(1ms);
    return state().connect_sequence.load() >= count;
  }
};

constexpr const char* kBleAnswer = R"({"success":true,"protocol":"ULVO-BLE","error":null})";

TEST_F(BleTest, ASuccessfulConnectAnswersAtOnceAndEndsItsInitialisation) {
  EXPECT_EQ(connect("AA:BB:CC:DD:EE:01"), kBleAnswer);
  EXPECT_EQ(call_text("get_ble_init_state"), "true");
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-BLE","device_name":"AA:BB:CC:DD:EE:01"})");
  ASSERT_TRUE(ble->wait_connects(1));
  ble->answer_connect("AA:BB:CC:DD:EE:01", {});
  ASSERT_TRUE(wait_event("ble://init", 2));
  EXPECT_EQ(event_log(), (std::vector<std::string>{"ble://init true", "ble://init false"}));
  EXPECT_EQ(call_text("get_ble_init_state"), "false");
  EXPECT_EQ(state().connection_generation.load(), 1u);

  // The record readers answer from the link's caches.
  ble->rows = {{"型号", "ULVO-B1"}};
  ble->alarms = {{3, 1, -7, 9, 1700000000, 1}};
  ble->realtime.soc = 42;
  EXPECT_EQ(call_text("get_device_info"), R"([{"param":"型号","value":"ULVO-B1"}])");
  EXPECT_EQ(call_text("get_alarms"),
            R"([{"alarm_type":3,"cell_index":1,"error_value":-7,"error_value_high":9,)"
            R"("timestamp":1700000000,"state":1}])");
  EXPECT_NE(call_text("get_realtime").find(R"("soc":42)"), std::string::npos);
}

TEST_F(BleTest, AFailedConnectSaysSoOnceAndReturnsTheKindToNone) {
  EXPECT_EQ(connect("AA:BB:CC:DD:EE:02"), kBleAnswer);
  ASSERT_TRUE(ble->wait_connects(1));
  ble->answer_connect("AA:BB:CC:DD:EE:02", fail("BLE 连接超时（10000 ms，未收到系统回调）"));
  ASSERT_TRUE(wait_event("disconnected"));
  EXPECT_EQ(event_log(),
            (std::vector<std::string>{"ble://init true", "ble://init false", "disconnected null"}));
  EXPECT_EQ(call_text("take_connect_error"),
            R"("BLE 连接失败: BLE 连接超时（10000 ms，未收到系统回调）")");
  EXPECT_EQ(call_text("take_connect_error"), R"("")");
  // The page's rescan must look for devices again: the kind is None and the labels are empty.
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
}

TEST_F(BleTest, OnlyTheNewestOfTwoQuickConnectsEndsTheInitialisation) {
  EXPECT_EQ(connect("first"), kBleAnswer);
  ASSERT_TRUE(ble->wait_connects(1));
  // The second connect closes the links first, which cancels the first connect under way
  // instead of waiting for it.
  auto second = connect_async("second");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the second connect waited";
  EXPECT_EQ(second.get(), kBleAnswer);
  ASSERT_TRUE(ble->wait_connects(2));
  // The first connection is gone, and the first connect says nothing.
  EXPECT_EQ(ble->live(), std::nullopt);
  EXPECT_EQ(call_text("get_ble_init_state"), "true");
  ble->answer_connect("second", {});
  ASSERT_TRUE(wait_event("ble://init", 3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(event_texts("ble://init"), (std::vector<std::string>{"true", "true", "false"}));
  EXPECT_EQ(call_text("get_ble_init_state"), "false");
  EXPECT_EQ(ble->connected_ids(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ble->live(), std::optional<BleConnectionId>(1));  // the cancelled first made none
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-BLE","device_name":"second"})");
}

// The first connect fails (cancelled by the second one's close of the links) after the second has
// begun.
TEST_F(BleTest, AnOvertakenFailureLeavesTheNewerConnectionAlone) {
  EXPECT_EQ(connect("first"), kBleAnswer);
  ASSERT_TRUE(ble->wait_connects(1));
  auto second = connect_async("second");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the second connect waited";
  EXPECT_EQ(second.get(), kBleAnswer);
  ASSERT_TRUE(ble->wait_connects(2));
  ble->answer_connect("second", {});
  ASSERT_TRUE(wait_event("ble://init", 3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(event_texts("ble://init"), (std::vector<std::string>{"true", "true", "false"}));
  EXPECT_TRUE(event_texts("disconnected").empty());
  EXPECT_EQ(call_text("take_connect_error"), R"("")");
  EXPECT_EQ(current_kind(state()), ConnectionKind::Ble);
}

// A link that throws ends the connect like a failure: the page's hint goes and it learns why.
TEST_F(BleTest, AConnectThatThrowsStillEndsItsInitialisation) {
  ble->connect_throws = true;
  EXPECT_EQ(connect("dev"), kBleAnswer);
  ASSERT_TRUE(wait_event("disconnected"));
  EXPECT_EQ(event_log(),
            (std::vector<std::string>{"ble://init true", "ble://init false", "disconnected null"}));
  EXPECT_EQ(call_text("get_ble_init_state"), "false");
  EXPECT_EQ(call_text("take_connect_error"), R"("BLE 连接失败: 任务异常结束: link gone")");
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
}

TEST_F(BleTest, TheEndOfTheNotificationStreamEndsTheCurrentConnection) {
  EXPECT_EQ(connect("dev"), kBleAnswer);
  ASSERT_TRUE(ble->wait_connects(1));
  ble->answer_connect("dev", {});
  ASSERT_TRUE(wait_event("ble://init", 2));
  ble->end_stream();
  ASSERT_TRUE(wait_event("disconnected"));
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
}

TEST_F(BleTest, AStaleStreamEndLeavesANewerConnectionAlone) {
  EXPECT_EQ(connect("old"), kBleAnswer);
  ASSERT_TRUE(ble->wait_connects(1));
  ble->answer_connect("old", {});
  ASSERT_TRUE(wait_event("ble://init", 2));
  EXPECT_EQ(connect("new"), kBleAnswer);
  ble->end_stream();  // the old connection's stream
  ASSERT_TRUE(ble->wait_connects(2));
  ble->answer_connect("new", {});
  ASSERT_TRUE(wait_event("ble://init", 4));
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-BLE","device_name":"new"})");
}

TEST_F(BleTest, DisconnectDeviceEndsABluetoothConnection) {
  EXPECT_EQ(connect("dev"), kBleAnswer);
  ASSERT_TRUE(ble->wait_connects(1));
  ble->answer_connect("dev", {});
  ASSERT_TRUE(wait_event("ble://init", 2));
  const int resets = ble->resets();
  EXPECT_EQ(call_text("disconnect_device"), "null");
  EXPECT_EQ(ble->resets(), resets + 1);
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
  EXPECT_EQ(call_text("get_alarms"), "rejected: 未连接设备");
}

TEST_F(BleTest, TryConnectAllTakesABluetoothDeviceLastWithoutAGeneration) {
  ble->first_result = {};
  EXPECT_EQ(call_text("try_connect_all"), kBleAnswer);
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-BLE","device_name":""})");
  EXPECT_EQ(state().connection_generation.load(), 0u);
  EXPECT_TRUE(event_texts("ble://init").empty());
}

TEST_F(BleTest, ATryConnectAllOvertakenDuringItsBluetoothStepLeavesTheNewerConnection) {
  ble->first_result = {};
  ble->hold_first = true;
  auto all = call_async("try_connect_all");
  ASSERT_TRUE(ble->wait_first_started());
  // The chosen device's connect cancels the try-all's step instead of waiting for it.
  auto chosen = connect_async("chosen");
  ASSERT_EQ(chosen.wait_for(10s), std::future_status::ready) << "the connect waited";
  EXPECT_EQ(chosen.get(), kBleAnswer);
  EXPECT_EQ(all.get(), "rejected: 连接已被新的连接请求取代");
  ASSERT_TRUE(ble->wait_connects(1));
  ble->answer_connect("chosen", {});
  ASSERT_TRUE(wait_event("ble://init", 2));
  EXPECT_EQ(ble->live(), std::optional<BleConnectionId>(1));
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-BLE","device_name":"chosen"})");
}

// The try-all's step connects all the same (a link whose answer comes whatever the reset): its
// drop of that connection comes only once the chosen device is connected, and must leave the
// newer connection alone.
TEST_F(BleTest, ATryConnectAllsLateConnectionIsDroppedWithoutTheNewerOne) {
  ble->first_result = {};
  ble->hold_first = true;
  ble->first_ignores_reset = true;
  ble->hold_drops = true;
  auto all = call_async("try_connect_all");
  ASSERT_TRUE(ble->wait_first_started());
  auto chosen = connect_async("chosen");
  EXPECT_EQ(chosen.get(), kBleAnswer);
  ASSERT_TRUE(wait_sequence(2));
  ble->release_first();
  // The chosen connect waits for the link, which the try-all's step held until now.
  ASSERT_TRUE(ble->wait_connects(1));
  ble->answer_connect("chosen", {});
  ASSERT_TRUE(wait_event("ble://init", 2));
  ASSERT_EQ(ble->live(), std::optional<BleConnectionId>(2));
  ble->release_drops();
  EXPECT_EQ(all.get(), "rejected: 连接已被新的连接请求取代");
  EXPECT_EQ(ble->drops(), 1);
  EXPECT_EQ(ble->live(), std::optional<BleConnectionId>(2));
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-BLE","device_name":"chosen"})");
}

// "‹ 返回" while the try-all's Bluetooth step connects: it answers at once, and nothing is
// recorded or left connected.
TEST_F(BleTest, ATryConnectAllNoticesADisconnectDuringItsBluetoothStep) {
  ble->first_result = {};
  ble->hold_first = true;
  auto all = call_async("try_connect_all");
  ASSERT_TRUE(ble->wait_first_started());
  auto back = call_async("disconnect_device");
  ASSERT_EQ(back.wait_for(10s), std::future_status::ready) << "返回 waited";
  EXPECT_EQ(back.get(), "null");
  EXPECT_EQ(all.get(), "rejected: 连接已被新的连接请求取代");
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
  EXPECT_EQ(ble->live(), std::nullopt);
}

TEST_F(BleTest, TryConnectAllWithNothingAttachedJoinsFourMessages) {
  auto answer = invoke("try_connect_all");
  ASSERT_FALSE(answer);
  // CH9347, MIDI, MIRO and Bluetooth, in this order.
  const std::string text = answer.error();
  const auto parts = [&] {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = text.find("；", start)) != std::string::npos; start = at + 3) {
      out.push_back(text.substr(start, at - start));
    }
    out.push_back(text.substr(start));
    return out;
  }();
  ASSERT_EQ(parts.size(), 4u) << text;
  EXPECT_TRUE(parts[0].starts_with("CH9347 打开失败(")) << parts[0];
  EXPECT_TRUE(parts[1].starts_with("MIDI") || parts[1].starts_with("未发现 MIDI")) << parts[1];
  EXPECT_EQ(parts[3], kBleNoDeviceText);
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
}

// When the page hears that a connect failed, the status already says that nothing is connected or
// coming: the tasks of the connect that are still winding down no longer count as one under way.
TEST_F(BleTest, AFailedConnectIsNoLongerUnderWayWhenItsAnswerArrives) {
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {{"try_connect_all", Json::object()},
                        {"connect_device", Json{{"id", ""}, {"transport", "usb"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto open_at_answer = std::make_shared<std::atomic<int>>(-1);
    hooks->set_hook([open_at_answer, core_state = &state()](std::string_view name, const Json&) {
      if (name == "reply") *open_at_answer = connection_open_or_coming(*core_state) ? 1 : 0;
    });
    EXPECT_FALSE(invoke(c.command, c.args));
    hooks->set_hook(nullptr);
    EXPECT_EQ(open_at_answer->load(), 0);
  }
}

}  // namespace
}  // namespace kuvra::app::testing
