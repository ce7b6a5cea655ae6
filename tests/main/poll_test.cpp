// Connecting over the CH9347 bridge and polling, in process: the stand-in library with its
// simulated device, no JACK server needed, so these also run under ThreadSanitizer.
#include "main/poll.hpp"

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "sim_records.hpp"

namespace kuvra::app::testing {
namespace {

class BridgePoll : public CoreFixture {
 protected:
  void start() { CoreFixture::start(options_without_midi_libraries()); }
  // The bridge is still the connection: the loop closed nothing and said no "disconnected".
  void expect_bridge_kept() {
    EXPECT_TRUE(event_texts("disconnected").empty());
    EXPECT_EQ(current_kind(state()), ConnectionKind::Ch9347);
    EXPECT_TRUE(state().ch9347_link.is_open());
  }
};

TEST_F(BridgePoll, BridgeConnectPollsEverySecondAndReadsInformationEverySecondPass) {
  ch9347_scenario("");
  start();
  EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-CH9347","device_name":""})");
  ASSERT_TRUE(wait_event("realtime://update"));
  ASSERT_TRUE(wait_event("deviceinfo://update"));
  // The first pass reads the information at once, right after the realtime record.
  const auto first = event_log({"realtime://update", "deviceinfo://update"});
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], std::string("realtime://update ") + kSimRealtime);
  EXPECT_TRUE(first[1].starts_with("deviceinfo://update [")) << first[1];
  EXPECT_EQ(row_value(*host->wait_for_event("deviceinfo://update"), "型号"), "ULVO-P20-SIM");

  // Passes 1 s apart on the scaled clock, the information never less than 2 s apart.
  ASSERT_TRUE(wait_event("realtime://update", 12, 20s));
  const size_t passes = event_texts("realtime://update").size();
  const size_t reads = event_texts("deviceinfo://update").size();
  EXPECT_LE(reads, passes / 2 + 1);
  EXPECT_GE(reads, passes / 3);
  for (const auto& text : event_texts("realtime://update")) EXPECT_EQ(text, kSimRealtime);
  EXPECT_EQ(call_text("get_realtime"), kSimRealtime);
  EXPECT_TRUE(event_texts("poll://error").empty());

  auto rows = invoke("get_device_info");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(row_value(*rows, "序列号"), "UV2026SIM0001");
  auto alarms = invoke("get_alarms");
  ASSERT_TRUE(alarms) << alarms.error();
  EXPECT_TRUE(alarms->is_array());

  EXPECT_EQ(call_text("disconnect_device"), "null");
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
  EXPECT_FALSE(state().polling.load());
  // The cache keeps the last record.
  EXPECT_EQ(call_text("get_realtime"), kSimRealtime);
}

TEST_F(BridgePoll, BridgeConnectFailures) {
  start();
  struct Case {
    const char* scenario;
    std::string answer;
  };
  const Case cases[] = {
      {"open_fails=1",
       "rejected: 串口通道不可用；CH9347 通道: CH9347OpenDevice "
       "失败（设备未连接或被其它程序占用）"},
      {"silent=1", "rejected: 未识别到 ULVO 协议设备"},
  };
  for (const auto& c : cases) {
    ch9347_scenario(c.scenario);
    EXPECT_EQ(call_text("connect_device", connect_args("", "")), c.answer) << c.scenario;
    EXPECT_EQ(current_kind(state()), ConnectionKind::None);
    EXPECT_FALSE(state().ch9347_link.is_open());
  }
}

TEST_F(BridgePoll, ADeviceDyingMidPollEndsInDisconnectedAfterExactlyThreeFailures) {
  // Handshake (2), set timestamp, then a few passes before the device goes silent.
  ch9347_scenario("die_after=8");
  start();
  EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  ASSERT_TRUE(wait_event("disconnected", 1, 30s));
  const auto log = event_log({"poll://error", "disconnected"});
  ASSERT_EQ(log.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log[i].starts_with("poll://error \"")) << log[i];
  EXPECT_EQ(log[3], "disconnected null");
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
  EXPECT_TRUE(state().polling.load()) << "the flag stays set until polling is next stopped";
  EXPECT_FALSE(state().ch9347_link.is_open());
}

TEST_F(BridgePoll, ASuccessBetweenFailuresStartsTheCountAgain) {
  ch9347_scenario("");
  start();
  // The test decides inside the loop how its next reads go: they fail ("未连接设备") while the
  // connection kind names no link and succeed again once it names the bridge. Failure, failure,
  // success, failure, failure, success.
  struct Script {
    std::mutex mutex;
    int updates = 0;
    int errors = 0;
  };
  auto script = std::make_shared<Script>();
  AppState* core_state = &state();
  hooks->set_hook([script, core_state](std::string_view name, const Json&) {
    std::lock_guard lock(script->mutex);
    if (name == "realtime://update" && ++script->updates <= 2) {
      core_state->kind.set(ConnectionKind::None);
    }
    if (name == "poll://error" && ++script->errors % 2 == 0) {
      core_state->kind.set(ConnectionKind::Ch9347);
    }
  });
  EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  ASSERT_TRUE(wait_event("realtime://update", 4, 10s));
  const auto log = event_log({"realtime://update", "poll://error", "disconnected"});
  ASSERT_GE(log.size(), 8u);
  const std::string update = std::string("realtime://update ") + kSimRealtime;
  const std::string error = R"(poll://error "未连接设备")";
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 8),
            (std::vector<std::string>{update, error, error, update, error, error, update, update}));
  expect_bridge_kept();
}

TEST_F(BridgePoll, PollingClearedWhileTheThirdErrorIsSentEndsTheLoopWithoutClosingTheLinks) {
  // Handshake (2), set timestamp, then a few passes before the device goes silent.
  ch9347_scenario("die_after=8");
  start();
  auto errors = std::make_shared<std::atomic<int>>(0);
  AppState* core_state = &state();
  hooks->set_hook([errors, core_state](std::string_view name, const Json&) {
    if (name == "poll://error" && ++*errors == 3) core_state->polling.store(false);
  });
  EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  ASSERT_TRUE(wait_event("poll://error", 3, 30s));
  std::this_thread::sleep_for(500ms);  // 5 s on the scaled clock
  EXPECT_EQ(event_texts("poll://error").size(), 3u);
  expect_bridge_kept();
}

TEST_F(BridgePoll, TheExitHandlerWaitsForAnExchangeInProgress) {
  ch9347_scenario("");
  start();
  EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  ASSERT_TRUE(wait_event("realtime://update"));
  std::atomic<bool> ended{false};
  std::thread main_loop;
  {
    // An exchange in progress holds the I/O lock.
    auto io = lock_io(state());
    host->request_exit();
    main_loop = std::thread([&] {
      core->app.run(on_run_event);
      ended = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(ended.load());
    EXPECT_FALSE(state().polling.load()) << "polling is stopped before the wait";
    EXPECT_TRUE(state().ch9347_link.is_open());
  }
  main_loop.join();
  EXPECT_EQ(exit_code, 0);
  EXPECT_FALSE(state().ch9347_link.is_open());
  EXPECT_EQ(current_kind(state()), ConnectionKind::None);
}

TEST_F(BridgePoll, StoppingPollingBetweenFailuresEndsTheLoopWithoutClosingTheLinks) {
  ch9347_scenario("die_after=6");
  start();
  EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  ASSERT_TRUE(wait_event("poll://error"));
  stop_polling(state());
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(event_texts("disconnected").empty());
  EXPECT_LE(event_texts("poll://error").size(), 2u);
  EXPECT_EQ(current_kind(state()), ConnectionKind::Ch9347);
  EXPECT_TRUE(state().ch9347_link.is_open());
}

TEST_F(BridgePoll, AQuickReconnectLeavesOnePollLoop) {
  ch9347_scenario("");
  start();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  }
  ASSERT_TRUE(wait_event("realtime://update", 3));
  const size_t before = event_texts("realtime://update").size();
  std::this_thread::sleep_for(1000ms);  // 10 s on the scaled clock: at most 10 passes
  const size_t passes = event_texts("realtime://update").size() - before;
  EXPECT_GE(passes, 5u);
  EXPECT_LE(passes, 11u);
}

}  // namespace
}  // namespace kuvra::app::testing
