// Connecting and polling end to end: the CH9347 stand-in, the ULVO MIDI simulator and the MIRO
// simulator over the test JACK server, reached through the real device libraries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "main/poll.hpp"
#include "sim_records.hpp"

namespace kuvra::app::testing {
namespace {

using ConnectE2E = DeviceCoreFixture;

TEST_F(ConnectE2E, MidiConnectPollsTheSimulator) {
  const std::string port = unique("ULVO Core");
  auto sim = ulvo_sim(port);
  start();
  EXPECT_EQ(call_text("connect_device", connect_args(port, "midi")), connect_answer("ULVO-MIDI"));
  EXPECT_EQ(call_text("get_status"),
            fmt::format(R"({{"connected":true,"protocol":"ULVO-MIDI","device_name":"{}"}})", port));
  ASSERT_TRUE(wait_event("realtime://update"));
  EXPECT_EQ(event_texts("realtime://update").front(), kSimRealtime);
  ASSERT_TRUE(wait_event("deviceinfo://update"));
}

TEST_F(ConnectE2E, MidiConnectFailuresAndTheBridgeFallback) {
  const std::string bridge_port = unique("USB CH9347 Bridge");
  auto silent = ulvo_sim(bridge_port, "silent=1");
  start();
  // A port that does not open, twice, and is no bridge port.
  EXPECT_EQ(call_text("connect_device", connect_args(unique("Nowhere"), "midi")),
            "rejected: 打开 MIDI 设备失败: 打开 MIDI 设备失败，错误码 1");
  // A bridge port that never answers the tunnel, whose bridge does not answer either.
  ch9347_scenario("silent=1");
  EXPECT_EQ(call_text("connect_device", connect_args(bridge_port, "midi")),
            "rejected: MIDI SysEx 隧道未响应 ULVO 协议；CH9347 已打开但未响应 ULVO 协议握手");
  EXPECT_EQ(current_kind(state()), ConnectionKind::None);
  // ... and whose bridge does.
  ch9347_scenario("");
  EXPECT_EQ(call_text("connect_device", connect_args(bridge_port, "midi")),
            connect_answer("ULVO-CH9347"));
  EXPECT_EQ(call_text("get_status"),
            fmt::format(R"({{"connected":true,"protocol":"ULVO-CH9347","device_name":"{}"}})",
                        bridge_port));
  ASSERT_TRUE(wait_event("realtime://update"));
}

TEST_F(ConnectE2E, MiroConnectInitialisesReadsAlarmsAndPolls) {
  const std::string port = unique("Tamiro Core");
  auto sim = miro_sim(port, {"--records", "3", "--batch", "5"});
  start();
  EXPECT_EQ(call_text("connect_device", connect_args(port, "miro")), connect_answer("MIRO"));
  EXPECT_EQ(call_text("get_status"),
            fmt::format(R"({{"connected":true,"protocol":"MIRO","device_name":"{}"}})", port));
  ASSERT_TRUE(wait_event("miro://init", 2, 30s));
  ASSERT_TRUE(wait_event("realtime://update"));
  const auto log = event_log({"miro://init", "alarms://update"});
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "miro://init true");
  EXPECT_EQ(log.back(), "miro://init false");
  EXPECT_TRUE(log[1].starts_with("alarms://update [{\"alarm_type\":")) << log[1];
  EXPECT_EQ(call_text("get_miro_init_state"), "false");
  auto alarms = invoke("get_alarms");
  ASSERT_TRUE(alarms) << alarms.error();
  EXPECT_EQ(alarms->size(), 3u);
  auto rows = invoke("get_device_info");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(row_value(*rows, "型号"), "MR-4410");
  // A MIRO connection reads its live record for the page.
  auto live = invoke("get_realtime");
  ASSERT_TRUE(live) << live.error();
  EXPECT_GT((*live)["cell_count"].get<int>(), 0) << live->dump();
}

TEST_F(ConnectE2E, MiroInitialisationStillEndsAfterADisconnectDuringItsWait) {
  const std::string port = unique("Tamiro Quit");
  auto sim = miro_sim(port);
  start();
  EXPECT_EQ(call_text("connect_device", connect_args(port, "miro")), connect_answer("MIRO"));
  EXPECT_EQ(call_text("disconnect_device"), "null");
  ASSERT_TRUE(wait_event("miro://init", 2, 30s));
  EXPECT_EQ(event_log({"miro://init", "alarms://update"}),
            (std::vector<std::string>{"miro://init true", "miro://init false"}));
  EXPECT_EQ(call_text("get_miro_init_state"), "false");
}

TEST_F(ConnectE2E, MiroConnectFailure) {
  start();
  const std::string port = unique("Tamiro Absent");
  EXPECT_EQ(call_text("connect_device", connect_args(port, "miro")),
            fmt::format("rejected: MIRO 连接失败: QSOpenDevice 失败，错误码 1（{}）", port));
  EXPECT_TRUE(event_texts("miro://init").empty());
}

TEST_F(ConnectE2E, TryConnectAllTakesTheBridgeFirstThenTheTunnel) {
  const std::string port = unique("ULVO All");
  auto sim = ulvo_sim(port);
  ch9347_scenario("");
  start();
  EXPECT_EQ(call_text("try_connect_all"), connect_answer("ULVO-CH9347"));
  EXPECT_EQ(call_text("get_status"),
            R"({"connected":true,"protocol":"ULVO-CH9347","device_name":""})");
  ASSERT_TRUE(wait_event("realtime://update"));

  ch9347_scenario("silent=1");
  EXPECT_EQ(call_text("try_connect_all"), connect_answer("ULVO-MIDI"));
  EXPECT_EQ(call_text("get_status"),
            fmt::format(R"({{"connected":true,"protocol":"ULVO-MIDI","device_name":"{}"}})", port));
  EXPECT_FALSE(state().ch9347_link.is_open());
}

TEST_F(ConnectE2E, AConnectDeviceBehindATryConnectAllWaitsAndWins) {
  const std::string port = unique("ULVO Race");
  auto sim = ulvo_sim(port);
  ch9347_scenario("");
  start();
  std::optional<Result<Json>> all;
  std::thread racer([&] { all = invoke("try_connect_all"); });
  auto chosen = invoke("connect_device", connect_args(port, "midi"));
  racer.join();
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(all && *all) << (all ? all->error() : "no answer");
  // Whichever came second owns the state, and it is consistent with its links.
  const auto kind = current_kind(state());
  ASSERT_TRUE(kind == ConnectionKind::Midi || kind == ConnectionKind::Ch9347);
  EXPECT_EQ(state().midi_link.is_open(), kind == ConnectionKind::Midi);
  EXPECT_EQ(state().ch9347_link.is_open(), kind == ConnectionKind::Ch9347);
  EXPECT_EQ(state().protocol_label.get(), label_of(kind));
}

}  // namespace
}  // namespace kuvra::app::testing

namespace kuvra::app::testing {
namespace {

// The exception reading's 5 s cap is measured on the core's clock while the MIRO exchanges take
// real time: its stop rules are shown on the real clock.
class MiroInitE2E : public DeviceCoreFixture {
 protected:
  MiroInitE2E() : DeviceCoreFixture(1.0) {}
};

TEST_F(MiroInitE2E, StopsWhenTheCountStaysTheSame) {
  struct Case {
    const char* records;
    size_t passes;
  };
  // No records: two passes; a count that stays the same: three.
  for (const Case& c : {Case{"0", 2}, Case{"4", 3}}) {
    SCOPED_TRACE(c.records);
    const std::string port = unique(std::string("Tamiro Rec") + c.records);
    auto sim = miro_sim(port, {"--records", c.records, "--batch", "5"});
    start();
    EXPECT_EQ(call_text("connect_device", connect_args(port, "miro")), connect_answer("MIRO"));
    ASSERT_TRUE(wait_event("miro://init", 2, 60s));
    const auto log = event_log({"miro://init", "alarms://update"});
    ASSERT_EQ(log.size(), c.passes + 2) << ::testing::PrintToString(log);
    if (c.passes == 2) {
      EXPECT_EQ(log[1], "alarms://update []");
    }
    shut_down();
    host = std::make_shared<shell::HeadlessHost>();
  }
}

TEST_F(ConnectE2E, OnlyTheNewestMiroInitialisationEndsItsState) {
  const std::string port = unique("Tamiro Twice");
  auto sim = miro_sim(port);
  auto options = default_options();
  // The first initialisation still waits when the second connect starts its own, however long a
  // connect takes on a loaded machine.
  options.timings.miro_init_wait = 20s;
  start(std::move(options));
  EXPECT_EQ(call_text("connect_device", connect_args(port, "miro")), connect_answer("MIRO"));
  EXPECT_EQ(call_text("connect_device", connect_args(port, "miro")), connect_answer("MIRO"));
  ASSERT_TRUE(wait_event("miro://init", 3, 60s));
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(event_texts("miro://init"), (std::vector<std::string>{"true", "true", "false"}));
  EXPECT_EQ(call_text("get_miro_init_state"), "false");
}

}  // namespace
}  // namespace kuvra::app::testing
