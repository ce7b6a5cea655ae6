// Connecting and polling end to end: the CH9347 stand-in, the ULVO MIDI simulator and the MIRO
// simulator over the test JACK server, reached through the real device libraries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include "core_fixture.hpp"
#include "device/library_gate.hpp"
#include "device/miro/qs4410_library.hpp"
#include "main/poll.hpp"
#include "sim_records.hpp"

namespace kuvra::app::testing {
namespace {

using ConnectE2E = DeviceCoreFixture;

// The fixture's scaled clock, noting every wait the core asks of it.
class RecordingClock final : public ClockOver {
 public:
  using ClockOver::ClockOver;
  std::chrono::nanoseconds real(milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(duration);
    }
    return ClockOver::real(duration);
  }
  size_t count(milliseconds duration) {
    std::lock_guard lock(mutex_);
    return std::count(waits_.begin(), waits_.end(), duration);
  }

 private:
  std::mutex mutex_;
  std::vector<milliseconds> waits_;
};

// Polls until the connects and disconnects that came in number `count`.
bool requests_reach(AppState& state, std::uint64_t count) {
  for (int i = 0; i < 30000 && state.connect_sequence.load() < count; ++i)
    std::this_thread::sleep_for(1ms);
  return state.connect_sequence.load() == count;
}

// Polls until someone holds the I/O lock: with no poll loop, only a connect under way does.
bool io_lock_taken(AppState& state) {
  for (int i = 0; i < 30000; ++i) {
    if (!state.io_lock.try_lock()) return true;
    state.io_lock.unlock();
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The tunnel's handshake is tried twice, 400 ms apart: a device that rejects the first three
// answers (the whole first handshake) connects on the second try.
TEST_F(ConnectE2E, MidiConnectIsTriedTwiceFourHundredMillisecondsApart) {
  struct Case {
    const char* scenario;
    std::string answer;
    size_t pauses;
  };
  const Case cases[] = {
      {"silent=1", "rejected: MIDI SysEx 隧道未响应 ULVO 协议", 1},
      {"reject=3", connect_answer("ULVO-MIDI"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string port = unique("ULVO Twice");
    auto sim = ulvo_sim(port, c.scenario);
    RecordingClock recording(clock);
    auto options = default_options();
    options.clock = &recording;
    start(std::move(options));
    EXPECT_EQ(call_text("connect_device", connect_args(port, "midi")), c.answer);
    EXPECT_EQ(recording.count(400ms), c.pauses);
    shut_down();
    host = std::make_shared<shell::HeadlessHost>();
  }
}

// The try-all's bridge and tunnel steps: a bridge that opens but does not answer falls back to the
// tunnel, whose ports are each tried once (a device lists an input and an output of one name).
TEST_F(ConnectE2E, TryConnectAllBridgeAndTunnelSteps) {
  struct Case {
    const char* name;
    const char* bridge;
    const char* tunnel;  // the simulator's scenario; nullptr: no tunnel device
    std::string answer;  // the answer, or the first two parts of the rejection
    std::vector<std::string> lines;
  };
  const std::string port = unique("ULVO Steps");
  const Case cases[] = {
      {"silent bridge, tunnel device",
       "silent=1",
       "",
       connect_answer("ULVO-MIDI"),
       {"[connect] CH9347 已打开但握手失败，回退 MIDI",
        "[connect] CH9347 官方库连接失败: CH9347 已打开但未响应 ULVO 协议握手",
        "[midi] try_each_midi 枚举到 2 个 MIDI 设备"}},
      {"silent bridge, silent tunnel device",
       "silent=1",
       "silent=1",
       fmt::format(
           "CH9347 已打开但未响应 ULVO 协议握手；{0} 未响应 ULVO 协议（尝试 1 个 MIDI 设备：{0}）",
           port),
       {fmt::format("[midi] {} 已枚举但未通过 ULVO 协议握手（打开失败或握手超时）", port)}},
      {"no bridge, no tunnel device",
       "open_fails=1",
       nullptr,
       "CH9347 打开失败(CH9347OpenDevice 失败（设备未连接或被其它程序占用）)；"
       "未发现 MIDI 设备（WCH 串口芯片已排除）",
       {"[midi] 未发现任何 MIDI 设备（SXEnumDevices 返回空），无法尝试 ULVO 握手"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ChildProcess> sim;
    if (c.tunnel) sim = ulvo_sim(port, c.tunnel);
    ch9347_scenario(c.bridge);
    start();
    ::testing::internal::CaptureStderr();
    const std::string answer = call_text("try_connect_all");
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.answer.starts_with("{")) {
      EXPECT_EQ(answer, c.answer);
    } else {
      EXPECT_TRUE(answer.starts_with("rejected: " + c.answer + "；")) << answer;
    }
    for (const auto& line : c.lines) EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
    EXPECT_FALSE(state().ch9347_link.is_open());
    shut_down();
    host = std::make_shared<shell::HeadlessHost>();
  }
}

// The try-all's MIRO step connects the MIRO device when the bridge and the tunnel find nothing.
TEST_F(ConnectE2E, TryConnectAllTakesAMiroDeviceThird) {
  const std::string port = unique("Tamiro All");
  auto sim = miro_sim(port);
  start();
  EXPECT_EQ(call_text("try_connect_all"), connect_answer("MIRO"));
  EXPECT_EQ(call_text("get_status"),
            fmt::format(R"({{"connected":true,"protocol":"MIRO","device_name":"{}"}})", port));
  ASSERT_TRUE(wait_event("miro://init", 2, 30s));
}

// A connect that comes in before the try-all reaches its MIRO step: the try-all gives way and
// opens nothing.
TEST_F(ConnectE2E, TryConnectAllGivesWayToAConnectBeforeItsMiroStep) {
  const std::string port = unique("Tamiro Late");
  auto sim = miro_sim(port);
  start();
  std::future<std::string> all, chosen;
  {
    auto io = lock_io(state());
    // One after the other: the connect must be the newer request.
    all = std::async(std::launch::async, [&] { return call_text("try_connect_all"); });
    ASSERT_TRUE(requests_reach(state(), 1));
    chosen = std::async(std::launch::async,
                        [&] { return call_text("connect_device", connect_args("", "usb")); });
    ASSERT_TRUE(requests_reach(state(), 2));
  }
  EXPECT_EQ(all.get(), "rejected: 连接已被新的连接请求取代");
  EXPECT_TRUE(chosen.get().starts_with("rejected: 串口通道不可用"));
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
  EXPECT_FALSE(state().miro_link.port_open.load());
}

// The MIRO reads: a device whose reads fail shows the empty record after another device's values,
// and a failed live read answers the cache; information and alarms reject with the reader's text
// over the tunnel.
TEST_F(ConnectE2E, MiroRealtimeFallsBackToTheCacheOfItsOwnConnection) {
  const std::string good = unique("Tamiro Good");
  const std::string broken = unique("Tamiro Short");
  auto good_sim = miro_sim(good);
  auto broken_sim = miro_sim(broken, {"--short-status"});
  start();
  EXPECT_EQ(call_text("connect_device", connect_args(good, "miro")), connect_answer("MIRO"));
  ASSERT_TRUE(wait_event("realtime://update"));
  ASSERT_NE(state().realtime_cache.get(), records::RealtimeData{});
  EXPECT_EQ(call_text("connect_device", connect_args(broken, "miro")), connect_answer("MIRO"));
  const std::string empty =
      R"({"cell_count":0,"cell_voltage":[],"temp_count":0,"temperature":[],"in_interfaces":[],)"
      R"("out_interfaces":[],"soc":0,"soh":0,"power":0,"energy":0})";
  EXPECT_EQ(call_text("get_realtime"), empty);
  // With the core's threads stopped the connection stays; its failed live read answers the cache.
  state().threads.stop_and_join();
  state().kind.set(ConnectionKind::Miro);
  records::RealtimeData cached;
  cached.soc = 42;
  state().realtime_cache.set(cached);
  auto answer = invoke("get_realtime");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["soc"], 42);
}

TEST_F(ConnectE2E, TunnelReadersRejectWithTheReadersText) {
  const std::string port = unique("ULVO Mute");
  // The handshake's two requests and the clock, then silence.
  auto sim = ulvo_sim(port, "die_after=3");
  start();
  EXPECT_EQ(call_text("connect_device", connect_args(port, "midi")), connect_answer("ULVO-MIDI"));
  stop_polling(state());
  const std::string info = call_text("get_device_info");
  const std::string alarms = call_text("get_alarms");
  EXPECT_EQ(current_kind(state()), ConnectionKind::Midi);
  EXPECT_EQ(info, "rejected: 读取 MIDI 数据超时");
  EXPECT_EQ(alarms, "rejected: 读取 MIDI 数据超时");
}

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

// What the monitor screen shows of each simulated ULVO device, over the tunnel and behind the
// bridge, is one two-cell power bank: as many cells in the live record as on the information card,
// cell production dates before the pack's own, no port delivering a negative current, and alarms
// only on cells and sensors it has.
TEST_F(ConnectE2E, EachSimulatedUlvoDeviceShowsOneTwoCellPowerBank) {
  struct Case {
    const char* port;
    const char* sim_scenario;
    const char* protocol;
  };
  for (const Case& c : {Case{"ULVO Screen", "", "ULVO-MIDI"},
                        Case{"USB CH9347 Screen", "silent=1", "ULVO-CH9347"}}) {
    SCOPED_TRACE(c.protocol);
    const std::string port = unique(c.port);
    auto sim = ulvo_sim(port, c.sim_scenario);
    ch9347_scenario("");
    start();
    EXPECT_EQ(call_text("connect_device", connect_args(port, "midi")), connect_answer(c.protocol));
    ASSERT_TRUE(wait_event("realtime://update"));
    stop_polling(state());
    const auto live = invoke("get_realtime");
    const auto rows = invoke("get_device_info");
    const auto alarms = invoke("get_alarms");
    ASSERT_TRUE(live && rows && alarms);

    const auto cells = (*live)["cell_voltage"].get<std::vector<int>>();
    EXPECT_EQ(cells.size(), 2u) << live->dump();
    EXPECT_EQ((*live)["cell_count"], cells.size());
    EXPECT_EQ(row_value(*rows, "电芯数量"), std::to_string(cells.size())) << rows->dump();
    const std::string pack_made = row_value(*rows, "生产日期");
    for (std::size_t cell = 1; cell <= cells.size(); ++cell) {
      const std::string dates = row_value(*rows, fmt::format("电芯{} 生产日期", cell));
      ASSERT_NE(dates, "<none>") << rows->dump();
      for (std::size_t at = 0; at < dates.size(); at += 12) {
        EXPECT_LE(dates.substr(at, 10), pack_made) << "cell " << cell << ": " << dates;
      }
    }
    for (const char* side : {"in_interfaces", "out_interfaces"}) {
      for (const auto& iface : (*live)[side]) EXPECT_GE(iface["current"].get<int>(), 0) << side;
    }
    for (const auto& alarm : *alarms) {
      const int type = alarm["alarm_type"];
      const bool on_sensor = type == 3 || type == 4;
      EXPECT_LE(alarm["cell_index"].get<int>(),
                (*live)[on_sensor ? "temp_count" : "cell_count"].get<int>())
          << alarm.dump();
    }
    shut_down();
    host = std::make_shared<shell::HeadlessHost>();
  }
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

// A try-all and a connect to a row in each order. The one that comes first holds the I/O lock
// while it opens (held here at its library's gate), or waits for it (held here): the other's
// request comes meanwhile. A connect waits behind an open under way and wins; one still waiting
// when a newer request comes gives way and opens nothing, a try-all as much as a connect.
TEST_F(ConnectE2E, ATryConnectAllAndAConnectDeviceInEachOrder) {
  struct Case {
    const char* name;
    bool try_all_first;
    std::optional<device::DeviceLibrary> first_held_at;  // none: at the I/O lock
    std::string all, chosen;
    ConnectionKind kind;
  };
  const std::string port = unique("ULVO Race");
  auto sim = ulvo_sim(port);
  ch9347_scenario("");
  const std::string overtaken = "rejected: 连接已被新的连接请求取代";
  const Case cases[] = {
      {"a connect behind a try-all's open", true, device::DeviceLibrary::Ch9347,
       connect_answer("ULVO-CH9347"), connect_answer("ULVO-MIDI"), ConnectionKind::Midi},
      {"a try-all behind a connect's open", false, device::DeviceLibrary::Syxpipe,
       connect_answer("ULVO-CH9347"), connect_answer("ULVO-MIDI"), ConnectionKind::Ch9347},
      {"a try-all before a waiting connect opens", false, std::nullopt,
       connect_answer("ULVO-CH9347"), overtaken, ConnectionKind::Ch9347},
      // Whichever of the two waiting takes the lock first, the newer connect has the last word.
      {"a connect before a waiting try-all opens", true, std::nullopt, overtaken,
       connect_answer("ULVO-MIDI"), ConnectionKind::Midi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = default_options();
    // The first waits at the gate until the test lets it go, however slow the machine.
    options.ch9347.gate_wait = options.midi.gate_wait = std::chrono::hours(24);
    start(std::move(options));
    const std::function<std::string()> try_all = [&] { return call_text("try_connect_all"); };
    const std::function<std::string()> connect = [&] {
      return call_text("connect_device", connect_args(port, "midi"));
    };
    // Declared before the gate and the lock, so a failed step lets both calls end.
    std::future<std::string> first, second;
    std::optional<device::GateLease> gate;
    std::unique_lock<std::mutex> io;
    if (c.first_held_at) {
      auto lease = device::library_gate(*c.first_held_at).acquire();
      ASSERT_TRUE(lease) << lease.error();
      gate = std::move(*lease);
    } else {
      io = lock_io(state());
    }
    first = std::async(std::launch::async, c.try_all_first ? try_all : connect);
    ASSERT_TRUE(requests_reach(state(), 1));
    if (gate) {
      ASSERT_TRUE(io_lock_taken(state())) << "the first is not in its open";
    }
    second = std::async(std::launch::async, c.try_all_first ? connect : try_all);
    ASSERT_TRUE(requests_reach(state(), 2));
    if (gate) gate.reset();
    if (io) io.unlock();
    EXPECT_EQ((c.try_all_first ? first : second).get(), c.all);
    EXPECT_EQ((c.try_all_first ? second : first).get(), c.chosen);
    // The winner owns the state, and it is consistent with its links.
    EXPECT_EQ(current_kind(state()), c.kind);
    EXPECT_EQ(state().midi_link.is_open(), c.kind == ConnectionKind::Midi);
    EXPECT_EQ(state().ch9347_link.is_open(), c.kind == ConnectionKind::Ch9347);
    EXPECT_EQ(state().protocol_label.get(), label_of(c.kind));
    shut_down();
    host = std::make_shared<shell::HeadlessHost>();
  }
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
  EXPECT_EQ(call_text("get_miro_init_state"), "false");
  // Both initialisations have ended once the core's threads are stopped: an overtaken one that
  // still ended the state adds a "false" of its own, whichever of the two came first.
  state().threads.stop_and_join();
  EXPECT_EQ(event_texts("miro://init"), (std::vector<std::string>{"true", "true", "false"}));
}

}  // namespace
}  // namespace kuvra::app::testing

namespace kuvra::app::testing {
namespace {

// A second click on a row while the first connection stands: the new connect closes the old
// links before it opens its own. Meanwhile, held here at the MIRO library's gate, the status must
// not read "not connected", or the monitor screen, which asks it once it has subscribed, goes back
// while the connect goes on and the device ends up connected behind the search screen.
TEST_F(ConnectE2E, AConnectUnderWayNeverReadsAsNotConnected) {
  const std::string port = unique("Tamiro Twice");
  auto sim = miro_sim(port);
  ch9347_scenario("");
  start();
  ASSERT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  auto gate = device::acquire_qs4410_gate();
  ASSERT_TRUE(gate) << gate.error();
  auto second = std::async(std::launch::async,
                           [&] { return call_text("connect_device", connect_args(port, "miro")); });
  // The old links are closed once the kind reads None; the open then waits for the gate.
  const auto in_open = [&] {
    for (int i = 0; i < 10000; ++i) {
      if (current_kind(state()) == ConnectionKind::None && state().connecting.load() > 0)
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  ASSERT_TRUE(in_open());
  auto status = invoke("get_status");
  gate->release();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["connected"], true) << status->dump();
  EXPECT_EQ(second.get(), connect_answer("MIRO"));
  EXPECT_EQ(call_text("get_status"),
            fmt::format(R"({{"connected":true,"protocol":"MIRO","device_name":"{}"}})", port));
}

}  // namespace
}  // namespace kuvra::app::testing

namespace kuvra::app::testing {
namespace {

// A double click's second connect still waits (here for a scan that does not stop) when "返回" is
// pressed, the page is loaded anew (it disconnects too) or a newer connect comes in: when its turn
// comes it opens nothing, or its device ends connected, polled and streaming behind the search
// screen.
TEST_F(ConnectE2E, AWiredConnectOvertakenWhileItWaitsOpensNothing) {
  struct Case {
    const char* command;
    Json args;
    std::string answer;
    std::string status;
  };
  const std::string port = unique("Tamiro Overtaken");
  auto sim = miro_sim(port);
  ch9347_scenario("");
  const Case cases[] = {
      {"disconnect_device", Json::object(), "null", kNotConnected},
      {"connect_device", connect_args("", "usb"), connect_answer("ULVO-CH9347"),
       R"({"connected":true,"protocol":"ULVO-CH9347","device_name":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto options = default_options();
    // The connect waits for the scan until the test lets it go, however slow the machine.
    options.timings.scan_cancel_wait = std::chrono::hours(24);
    start(std::move(options));
    ASSERT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
    state().scanning.store(true);
    auto waiting = std::async(std::launch::async, [&] {
      return call_text("connect_device", connect_args(port, "miro"));
    });
    ASSERT_TRUE(requests_reach(state(), 2));
    auto later = std::async(std::launch::async, [&] { return call_text(c.command, c.args); });
    ASSERT_TRUE(requests_reach(state(), 3));
    state().scanning.store(false);
    EXPECT_EQ(waiting.get(), "rejected: 连接已被新的连接请求取代");
    EXPECT_EQ(later.get(), c.answer);
    EXPECT_EQ(call_text("get_status"), c.status);
    EXPECT_FALSE(state().miro_link.port_open.load());
    EXPECT_TRUE(event_texts("miro://init").empty());
    shut_down();
    host = std::make_shared<shell::HeadlessHost>();
  }
}

// A double click's second connect that fails after its close of the old links ended the first
// connection: the monitor screen would go on showing a connection that no longer exists, so
// "disconnected" takes it back, and the search screen shows why. A failed connect that ended
// nothing sends nothing.
TEST_F(ConnectE2E, AFailedConnectThatEndedAConnectionSendsDisconnected) {
  const std::string port = unique("ULVO Replaced");
  auto sim = ulvo_sim(port);
  const std::string absent = unique("Tamiro Absent");
  const std::string failure =
      fmt::format("MIRO 连接失败: QSOpenDevice 失败，错误码 1（{}）", absent);
  for (const bool connected_before : {true, false}) {
    SCOPED_TRACE(connected_before);
    start();
    if (connected_before) {
      ASSERT_EQ(call_text("connect_device", connect_args(port, "midi")),
                connect_answer("ULVO-MIDI"));
    }
    EXPECT_EQ(call_text("connect_device", connect_args(absent, "miro")), "rejected: " + failure);
    EXPECT_EQ(event_texts("disconnected").size(), connected_before ? 1u : 0u);
    EXPECT_EQ(call_text("get_status"), kNotConnected);
    EXPECT_EQ(call_text("take_connect_error"), Json(connected_before ? failure : "").dump());
    shut_down();
    host = std::make_shared<shell::HeadlessHost>();
  }
}

}  // namespace
}  // namespace kuvra::app::testing
