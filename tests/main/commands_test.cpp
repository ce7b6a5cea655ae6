// The page's commands with no device attached: every answer and rejection as the page receives
// it, the brand words, the exit handler and a failure escaping a task.
#include "main/commands.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <condition_variable>
#include <future>

#include "core_fixture.hpp"
#include "device/library_gate.hpp"
#include "main/poll.hpp"
#include "main/run_app.hpp"
#include "scripted_ble.hpp"
#include "shell/bridge.hpp"
#include "sim_records.hpp"
#include "tests/update/update_fixture.hpp"

namespace kuvra::app::testing {
namespace {

using CommandsTest = CoreFixture;

TEST_F(CommandsTest, AnswersWithNothingConnected) {
  start();
  const std::string empty_realtime =
      R"({"cell_count":0,"cell_voltage":[],"temp_count":0,"temperature":[],"in_interfaces":[],)"
      R"("out_interfaces":[],"soc":0,"soh":0,"power":0,"energy":0})";
  struct Case {
    const char* command;
    std::string answer;
  };
  const Case cases[] = {
      {"get_status", R"({"connected":false,"protocol":"","device_name":""})"},
      {"get_realtime", empty_realtime},
      {"get_device_info", "rejected: 未连接设备"},
      {"get_alarms", "rejected: 未连接设备"},
      {"get_miro_init_state", "false"},
      {"get_ble_init_state", "false"},
      {"get_brand",
       R"({"name":"KUVRA","title":"KUVRA 充电宝智能监测系统","subtitle":"充电宝智能监测系统"})"},
      {"take_connect_error", R"("")"},
      {"check_update_cmd", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_text(c.command), c.answer) << c.command;

  EXPECT_EQ(call_text("disconnect_device"), "null");
  ASSERT_TRUE(wait_event("disconnected"));
  EXPECT_EQ(event_texts("disconnected"), std::vector<std::string>{"null"});

  // Names outside the table are the shell's to reject; arguments are taken before any link.
  EXPECT_EQ(call_text("Get_Status"), "rejected: " + shell::not_found_error("Get_Status"));
  EXPECT_EQ(
      call_text("connect_device", Json{{"id", "x"}}),
      "rejected: " + shell::argument_error("connect_device", "transport", "missing required key"));
  EXPECT_EQ(call_text("connect_device", Json{{"id", 5}, {"transport", "midi"}}),
            "rejected: " + shell::argument_error("connect_device", "id", "expected a string"));
  // Whatever the update facility answers, the call is answered.
  auto install = invoke("install_update");
  EXPECT_TRUE(install || install.error().find("no answer") == std::string::npos);
}

TEST(BrandInfo, SplitsAtTheFirstSpaceAndTrimsTheSubtitle) {
  struct Case {
    const char* title;
    const char* name;
    const char* subtitle;
  };
  const Case cases[] = {
      {"KUVRA 充电宝智能监测系统", "KUVRA", "充电宝智能监测系统"},
      {"Solo", "Solo", ""},
      {"One   Two  ", "One", "Two"},
      {"A \u3000Wide\u3000", "A", "Wide"},  // ideographic spaces are white space too
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto brand = brand_info(c.title);
    EXPECT_EQ(brand.name, c.name) << c.title;
    EXPECT_EQ(brand.title, c.title);
    EXPECT_EQ(brand.subtitle, c.subtitle) << c.title;
  }
}

TEST_F(CommandsTest, DisconnectAllClosesNothingButResetsKindAndProtocolAndKeepsTheDeviceLabel) {
  start();
  state().kind.set(ConnectionKind::Midi);
  state().protocol_label.set("ULVO-MIDI");
  state().device_label.set("Port A");
  {
    auto io = lock_io(state());
    disconnect_all(state());
  }
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":"Port A"})");
  // The reserved kind and unknown values read as None everywhere.
  state().kind.set(ConnectionKind::Reserved);
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":"Port A"})");
  EXPECT_EQ(call_text("get_alarms"), "rejected: 未连接设备");
}

TEST_F(CommandsTest, ExitHandlerClosesTheLinksAndEndsWithCodeZero) {
  start();
  state().kind.set(ConnectionKind::Ch9347);
  state().protocol_label.set("ULVO-CH9347");
  host->request_exit();
  core->app.run(on_run_event);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(current_kind(state()), ConnectionKind::None);
  EXPECT_EQ(state().protocol_label.get(), "");
}

// A scan's probe may be inside a device library, holding its port pair, when the window closes:
// the process ends only once the probe has let go, and no call into a library starts after that.
TEST_F(CommandsTest, ExitWaitsForACallInsideADeviceLibraryToFinish) {
  start(options_without_midi_libraries());
  for (auto library : {device::DeviceLibrary::Syxpipe, device::DeviceLibrary::Qs4410}) {
    auto probe = device::library_gate(library).acquire();
    ASSERT_TRUE(probe);
    std::atomic<bool> probe_done{false};
    std::optional<bool> probe_done_at_end, library_shut_at_end;
    state().options.end_process = [&](int code) {
      exit_code = code;
      probe_done_at_end = probe_done.load();
      library_shut_at_end = !device::library_gate(library).acquire(0ms);
    };
    std::thread prober([&] {
      std::this_thread::sleep_for(300ms);
      probe_done = true;
      probe->release();
    });
    host->request_exit();
    core->app.run(on_run_event);
    prober.join();
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(probe_done_at_end, true);
    EXPECT_EQ(library_shut_at_end, true);
  }
}

// Closing the window while an update install is inside its swap: the process ends only once the
// swap is done, and the log says that it waited.
TEST_F(CommandsTest, ExitWaitsForAnUpdateInstallInsideItsSwap) {
  namespace upd = update::testing;
  start(options_without_midi_libraries());
  upd::TempDir dir;
  const auto program = upd::make_old_program(dir.path());
  const Bytes package =
      upd::make_tar_gz({{"kuvra_monitor", "new program"}, {"lib/libnew.so", "new library"}});
  std::atomic<bool> ended{false};
  std::optional<bool> swapped_at_end;
  state().options.end_process = [&](int code) {
    swapped_at_end = upd::read_file(program / "kuvra_monitor") == "new program" &&
                     upd::read_file(program / "lib" / "libnew.so") == "new library";
    exit_code = code;
    ended = true;
  };
  std::atomic<bool> at_gate{false};
  std::thread installer([&] {
    (void)update::install_package(package, program, {}, [&](int step) {
      if (step != 1) return;
      at_gate = true;
      // Held inside the swap until the exit waits for it (or, wrongly, has ended the process).
      while (update::swap_waiters() == 0 && !ended) std::this_thread::sleep_for(1ms);
    });
  });
  while (!at_gate) std::this_thread::sleep_for(1ms);
  ::testing::internal::CaptureStderr();
  host->request_exit();
  core->app.run(on_run_event);
  const std::string log = ::testing::internal::GetCapturedStderr();
  installer.join();
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(swapped_at_end, true);
  EXPECT_NE(log.find("[main] waiting for the update install to finish replacing the program's "
                     "files\n[main] the update install has replaced the program's files"),
            std::string::npos)
      << log;
}

TEST_F(CommandsTest, AFailureEscapingACommandRejectsItsCall) {
  auto options = options_without_midi_libraries();
  auto ble = std::make_shared<ScriptedBle>();
  ble->first_throws = true;
  options.ble = ble;
  start(std::move(options));
  // The Bluetooth step of the connect-all task throws: the call is answered with the failure.
  auto answer = invoke("try_connect_all");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "BLE 连接任务异常: adapter vanished");
  EXPECT_EQ(current_kind(state()), ConnectionKind::None);

  // A reader that throws inside a command that runs to completion: rejected, never terminated.
  ble->caches_throw = true;
  state().kind.set(ConnectionKind::Ble);
  EXPECT_EQ(call_text("get_realtime"), "rejected: 任务异常结束: cache gone");
  EXPECT_EQ(call_text("get_status"), R"({"connected":true,"protocol":"","device_name":""})");
}

constexpr const char* kEmptyRealtime =
    R"({"cell_count":0,"cell_voltage":[],"temp_count":0,"temperature":[],"in_interfaces":[],)"
    R"("out_interfaces":[],"soc":0,"soh":0,"power":0,"energy":0})";

// A failing body of a command that runs as a task rejects its call with the failure's text.
TEST_F(CommandsTest, AFailureEscapingACommandTaskRejectsItsCall) {
  auto options = options_without_midi_libraries();
  auto ble = std::make_shared<ScriptedBle>();
  ble->reset_throws = true;
  options.ble = ble;
  start(std::move(options));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call_text("connect_device", connect_args("dev", "ble")),
            "rejected: 任务异常结束: link gone");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[main] 任务异常结束: link gone\n"),
            std::string::npos);
  ble->reset_throws = false;
  EXPECT_EQ(call_text("get_status"), R"({"connected":false,"protocol":"","device_name":""})");
  ble->shut_down();
}

// The device of one connection never shows on the screen of the next: a bridge device whose
// records were read, then one that answers the handshake and nothing else.
TEST_F(CommandsTest, ANewConnectionStartsFromTheEmptyRecord) {
  ch9347_scenario("");
  start(options_without_midi_libraries());
  EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  ASSERT_TRUE(wait_event("realtime://update"));
  EXPECT_EQ(call_text("get_realtime"), kSimRealtime);
  // The handshake's two requests and the clock, then silence.
  ch9347_scenario("die_after=3");
  EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  EXPECT_EQ(call_text("get_realtime"), kEmptyRealtime);
  ASSERT_TRUE(wait_event("poll://error"));
  EXPECT_EQ(call_text("get_realtime"), kEmptyRealtime);
}

TEST_F(CommandsTest, DisconnectDeviceClosesTheOpenLink) {
  ch9347_scenario("");
  start(options_without_midi_libraries());
  EXPECT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  ASSERT_TRUE(wait_event("realtime://update"));
  EXPECT_TRUE(state().ch9347_link.is_open());
  EXPECT_EQ(call_text("disconnect_device"), "null");
  EXPECT_FALSE(state().ch9347_link.is_open());
  EXPECT_FALSE(state().polling.load());
  EXPECT_EQ(event_texts("disconnected"), std::vector<std::string>{"null"});
  // No pass follows the close.
  const size_t passes = event_texts("realtime://update").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(event_texts("realtime://update").size(), passes);
}

// The tests' core has no update component, whatever endpoint the build was given: no test
// reaches the real update host.
TEST_F(CommandsTest, TheTestCoreHasNoUpdateEndpoint) {
  start();
  EXPECT_FALSE(has_updater_plugin(core->app.handle()));
  EXPECT_EQ(call_text("check_update_cmd"), "null");
  EXPECT_TRUE(host->events("update://error").empty());
}

// Without a window labelled "main" the set-up hook still starts the update check, here against an
// endpoint of this machine where nothing listens.
TEST_F(CommandsTest, TheSetUpHookWithoutAMainWindowStartsTheUpdateCheck) {
  auto shell_config = config();
  shell_config.windows.clear();
  shell_config.updater.endpoints = {"https://127.0.0.1:1/ulvo_monitor/latest.json"};
  auto built = build_core_app(std::move(shell_config), host, options_without_midi_libraries());
  ASSERT_TRUE(built) << built.error();
  core.emplace(std::move(*built));
  EXPECT_TRUE(has_updater_plugin(core->app.handle()));
  ASSERT_TRUE(host->wait_for_event("update://error", 1, 10s));
}

TEST_F(CommandsTest, TimeSyncWithoutAUlvoLinkOnlyLogsWhy) {
  start();
  struct Case {
    ConnectionKind kind;
    const char* text;
  };
  const Case cases[] = {
      {ConnectionKind::None, "未连接设备"},
      {ConnectionKind::Ble, "BLE 通道数据由设备主动推送，无需请求-应答"},
      {ConnectionKind::Miro, "MIRO 通道数据由 libqs4410 同步 API 读取，不走 ULVO 请求-应答"},
  };
  for (const auto& c : cases) {
    state().kind.set(c.kind);
    ::testing::internal::CaptureStderr();
    auto_sync_time(state());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("[ts] 连接后自动对时失败: ") + c.text + "\n");
  }
}

// A point where the core's work waits until the test opens it; the test can wait until the work
// reached it. It opens at the latest when it goes, so a failed step never leaves the work waiting.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }

  void open() {
    {
      std::lock_guard lock(point_->mutex);
      point_->opened = true;
    }
    point_->changed.notify_all();
  }
  bool wait_reached(std::chrono::milliseconds wait = 30s) {
    std::unique_lock lock(point_->mutex);
    return point_->changed.wait_for(lock, wait, [&] { return point_->reached; });
  }
  // The core's side: marks the gate reached and waits until it opens. It may outlive the gate.
  std::function<void()> pass() const {
    return [point = point_] {
      std::unique_lock lock(point->mutex);
      point->reached = true;
      point->changed.notify_all();
      point->changed.wait(lock, [&] { return point->opened; });
    };
  }

 private:
  struct Point {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool opened = false;
  };
  std::shared_ptr<Point> point_ = std::make_shared<Point>();
};

// The fixture's scaled clock, whose next wait of a chosen length, once asked for, waits at a gate.
class GatedClock final : public ClockOver {
 public:
  using ClockOver::ClockOver;
  std::chrono::nanoseconds real(milliseconds duration) override {
    std::function<void()> pass;
    {
      std::lock_guard lock(mutex_);
      if (duration == held_) pass = std::exchange(pass_, nullptr);
    }
    if (pass) pass();
    return ClockOver::real(duration);
  }
  void hold_next(milliseconds duration, const Gate& gate) {
    std::lock_guard lock(mutex_);
    held_ = duration;
    pass_ = gate.pass();
  }

 private:
  std::mutex mutex_;
  milliseconds held_{-1};
  std::function<void()> pass_;
};

// The core with the CH9347 stand-in's working device and a Bluetooth link the test drives, for the
// calls of a window's page that the window has since loaded anew or given up.
class LeftPageTest : public CoreFixture {
 protected:
  void TearDown() override {
    if (ble) ble->shut_down();
    CoreFixture::TearDown();
  }
  void start_core() {
    ch9347_scenario("");
    ble = std::make_shared<ScriptedBle>();
    auto options = options_without_midi_libraries();
    options.clock = &gated;
    options.ble = ble;
    start(std::move(options));
  }
  void stop_core() {
    ble->shut_down();
    shut_down();
    host = std::make_shared<shell::HeadlessHost>();
  }
  // Sends a call as the page of `window` would, without waiting for its answer.
  void send(const std::string& window, const std::string& id, const std::string& command,
            const Json& args) {
    host->send_from_page(
        window, Json{{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", args}}.dump());
  }
  // More waiters than any pool of the shell has workers: what is queued behind them waits too.
  static constexpr int kWaiters = 16;
  // Holds the runtime, where the connects run: a connect received now runs after `gate` opens.
  void hold_runtime(const Gate& gate) {
    for (int i = 0; i < kWaiters; ++i) asio::post(core->app.handle().runtime(), gate.pass());
  }
  // Holds the workers that deliver page calls, each in the answer of a status call: a call
  // received now is handed to its command after `gate` opens.
  void hold_delivery(const Gate& gate) {
    hooks->set_hook([pass = gate.pass()](std::string_view name, const Json& message) {
      if (name != "reply") return;
      const Json id = message.value("id", Json());
      if (id.is_string() && id.get<std::string>().starts_with("hold")) pass();
    });
    for (int i = 0; i < kWaiters; ++i) {
      send("main", "hold " + std::to_string(i), "get_status", Json::object());
    }
  }

  GatedClock gated{clock};
  std::shared_ptr<ScriptedBle> ble;
};

// A connect that a page sent is still queued, behind workers held here, when its window loads the
// page anew (the new page closes every connection as it starts) or gives it up (the program closes
// every connection then), and that close has run: it opens nothing, or its device stays connected
// behind a search screen or a window that shows no page. A page loaded anew twice leaves its calls
// as far behind; the calls of the current page, and those of another window, still connect. A page
// given up is closed on the runtime, so its connect is held before it gets there; a reload is
// closed by the new page's call, so the connect is held on the runtime.
TEST_F(LeftPageTest, AConnectQueuedFromAPageItsWindowLeftOpensNothing) {
  struct Command {
    const char* name;
    Json args;
    std::string answer;
    bool wired;
  };
  const Command commands[] = {
      {"connect_device", connect_args("", "usb"), connect_answer("ULVO-CH9347"), true},
      {"connect_device", connect_args("AA:BB:CC:DD:EE:01", "ble"), connect_answer("ULVO-BLE"),
       false},
      {"try_connect_all", Json::object(), connect_answer("ULVO-CH9347"), true},
  };
  struct Case {
    const char* name;
    const char* window;  // the window whose page sends the connect
    int resets;          // how often the main window's page is then loaded anew or given up
    bool connects;
  };
  const Case cases[] = {
      {"the main window's page, left", "main", 1, false},
      {"the main window's page, loaded anew, then left", "main", 2, false},
      {"the raw window's page, while the main window's is left", "raw", 1, true},
      {"the main window's current page", "main", 0, true},
  };
  for (const bool page_lost : {false, true}) {
    for (const auto& c : cases) {
      for (const auto& command : commands) {
        SCOPED_TRACE(fmt::format("{}, {}, {} {}", page_lost ? "page lost" : "reloaded", c.name,
                                 command.name, command.args.dump()));
        start_core();
        Gate gate;
        page_lost ? hold_delivery(gate) : hold_runtime(gate);
        send(c.window, "connect", command.name, command.args);
        for (int i = 0; i < c.resets; ++i) host->reload("main");
        if (c.resets > 0 && page_lost) {
          on_run_event(core->app.handle(), shell::RunEvent::PageLost);
          ASSERT_TRUE(host->wait_for_event("disconnected", 1, 30s));
        } else if (c.resets > 0) {
          ASSERT_EQ(call_text("disconnect_device"), "null");
        }
        gate.open();
        const auto reply = host->wait_for_reply("connect", 30s);
        ASSERT_TRUE(reply);
        const auto& answer = (*reply)[(*reply)["ok"] == true ? "value" : "error"];
        EXPECT_EQ(answer.dump(), c.connects ? command.answer : R"("页面已重新加载，此请求已作废")");
        auto status = invoke("get_status");
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["connected"], c.connects) << status->dump();
        EXPECT_EQ(state().ch9347_link.is_open(), c.connects && command.wired);
        stop_core();
      }
    }
  }
}

// Two Bluetooth rows clicked in turn while a wired connection's polling stops (held here in its
// grace): the first connect is counted, then the second, and the two reach the I/O lock in either
// order. Only the newer may connect; the older, like an overtaken wired connect, opens nothing,
// or the device of the first click ends connected while the second's answer was shown.
TEST_F(LeftPageTest, AnOvertakenBluetoothConnectOpensNothing) {
  start_core();
  ASSERT_EQ(call_text("connect_device", connect_args("", "usb")), connect_answer("ULVO-CH9347"));
  Gate gate;
  gated.hold_next(state().timings().stop_polling_grace, gate);
  auto first = std::async(std::launch::async, [&] {
    return call_text("connect_device", connect_args("AA:BB:CC:DD:EE:01", "ble"));
  });
  ASSERT_TRUE(gate.wait_reached());
  const auto counted = state().connect_sequence.load();
  auto second = std::async(std::launch::async, [&] {
    return call_text("connect_device", connect_args("AA:BB:CC:DD:EE:02", "ble"));
  });
  while (state().connect_sequence.load() == counted) std::this_thread::sleep_for(1ms);
  gate.open();
  EXPECT_EQ(first.get(), "rejected: 连接已被新的连接请求取代");
  EXPECT_EQ(second.get(), connect_answer("ULVO-BLE"));
  ASSERT_TRUE(ble->wait_connects(1));
  EXPECT_EQ(ble->connected_ids(), std::vector<std::string>{"AA:BB:CC:DD:EE:02"});
  auto status = invoke("get_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["device_name"], "AA:BB:CC:DD:EE:02") << status->dump();
  stop_core();
}

// A connect of the current page is under way, waiting for a scan that has not stopped yet (held
// here at its first wait step), when the page is loaded anew: the new page's close still ends it,
// over the bridge as over Bluetooth, whose connect answers at once and goes on in the background.
TEST_F(LeftPageTest, AConnectUnderWayWhenThePageIsLoadedAnewIsEndedByTheNewPagesClose) {
  struct Case {
    const char* transport;
    milliseconds CoreTimings::*step;
    std::string answer;
  };
  const Case cases[] = {
      {"usb", &CoreTimings::connect_wait_step, "rejected: 连接已被新的连接请求取代"},
      {"ble", &CoreTimings::ble_wait_step, connect_answer("ULVO-BLE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    start_core();
    state().scanning.store(true);
    std::future<std::string> connect;
    Gate gate;  // opens before the connect is waited for, whatever step fails
    gated.hold_next(state().timings().*c.step, gate);
    connect = std::async(std::launch::async, [&] {
      return call_text("connect_device", connect_args("AA:BB:CC:DD:EE:01", c.transport));
    });
    ASSERT_TRUE(gate.wait_reached());
    host->reload("main");
    EXPECT_EQ(call_text("disconnect_device"), "null");
    state().scanning.store(false);
    gate.open();
    EXPECT_EQ(connect.get(), c.answer);
    EXPECT_EQ(call_text("get_status"), kNotConnected);
    EXPECT_FALSE(state().ch9347_link.is_open());
    EXPECT_FALSE(ble->live());
    stop_core();
  }
}

TEST(DeviceSeconds, CutsToThirtyTwoBitsAndClampsBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(device_seconds(system_clock::time_point(seconds(1767225600))), 1767225600u);
  EXPECT_EQ(device_seconds(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(device_seconds(system_clock::time_point(seconds(0x1'0000'0005LL))), 5u);
}

}  // namespace
}  // namespace kuvra::app::testing
