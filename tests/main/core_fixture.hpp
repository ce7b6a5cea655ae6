#pragma once
// The whole core over the headless host, on a scaled clock, with its links pointed at the test
// builds of the device libraries and simulators.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/app_state.hpp"
#include "main/poll.hpp"
#include "main/run_app.hpp"
#include "shell/headless_host.hpp"
#include "shell/page_assets.hpp"
#include "shell/shell_config.hpp"
#include "tools/devsim/child_process.hpp"

namespace kuvra::app::testing {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using devsim::ChildProcess;

// The simulators' test key, for the handshake of this process.
inline void use_test_key() { setenv("ULVO_AUTH_KEY", "5AA53CC3", 1); }

inline std::vector<std::filesystem::path> folder_of(const char* file) {
  return {std::filesystem::path(file).parent_path()};
}

// The headless host with a hook the test may set: it runs on the thread that emits each event or
// answers a call, before the page gets it, so that a test can act at an exact point of the core's work.
class HookedHost final : public shell::WebViewHost {
 public:
  using Hook = std::function<void(std::string_view name, const Json& payload)>;
  explicit HookedHost(std::shared_ptr<shell::HeadlessHost> host) : host_(std::move(host)) {}

  void set_hook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  Result<void> create_windows(const shell::ShellConfig& config,
                              shell::HostCallbacks callbacks) override {
    return host_->create_windows(config, std::move(callbacks));
  }
  // The answers to the page's calls reach the hook as "reply", with the whole message.
  void post_to_page(const std::string& window, std::string message) override {
    if (Hook hook = current_hook()) {
      const Json parsed = Json::parse(message, nullptr, false);
      if (parsed.is_object() && parsed.value("type", "") == "reply") hook("reply", parsed);
    }
    host_->post_to_page(window, std::move(message));
  }
  bool has_window(std::string_view label) const override { return host_->has_window(label); }
  Result<void> set_title(const std::string& window, std::string title) override {
    return host_->set_title(window, std::move(title));
  }
  void run(const std::function<void(shell::RunEvent)>& on_event) override { host_->run(on_event); }
  void request_exit() override { host_->request_exit(); }
  void observe_event(std::string_view name, const Json& payload) override {
    if (Hook hook = current_hook()) hook(name, payload);
    host_->observe_event(name, payload);
  }

 private:
  Hook current_hook() {
    std::lock_guard lock(mutex_);
    return hook_;
  }

  std::shared_ptr<shell::HeadlessHost> host_;
  std::mutex mutex_;
  Hook hook_;
};

// A clock over another (the fixture's scaled one) that answers as it does; a test's clock
// overrides `real`, which every wait of the core asks first, to watch those waits.
class ClockOver : public CoreClock {
 public:
  explicit ClockOver(CoreClock& inner) : inner_(inner) {}
  time_point now() override { return inner_.now(); }
  std::chrono::system_clock::time_point wall_now() override { return inner_.wall_now(); }
  std::chrono::nanoseconds real(milliseconds duration) override { return inner_.real(duration); }

 private:
  CoreClock& inner_;
};

// The diagnostic lines written to standard error while it lives.
class StderrLines {
 public:
  StderrLines() { ::testing::internal::CaptureStderr(); }
  ~StderrLines() { (void)take(); }
  StderrLines(const StderrLines&) = delete;
  StderrLines& operator=(const StderrLines&) = delete;

  // Ends the capture (at the first call); the lines so far that start with `prefix`.
  std::vector<std::string> take(std::string_view prefix = "") {
    if (capturing_) {
      text_ = ::testing::internal::GetCapturedStderr();
      capturing_ = false;
    }
    std::vector<std::string> lines;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) lines.push_back(line);
    }
    return lines;
  }

 private:
  bool capturing_ = true;
  std::string text_;
};

// The core as the page meets it.
class CoreFixture : public ::testing::Test {
 protected:
  // The core's waits run `scale` times faster than real time.
  explicit CoreFixture(double scale = 10.0) : clock(scale) {}

  static void SetUpTestSuite() {
    use_test_key();
    // The stand-in keeps its bridge for the process, as the maker's library does: it stays loaded
    // so that state is not lost with the last link that used it.
    static void* standin = dlopen(CH9347_STANDIN_PATH, RTLD_NOW | RTLD_NODELETE);
    (void)standin;
  }

  void SetUp() override {
    scenario_file = std::filesystem::temp_directory_path() /
                    ("kuvra-core-" + std::to_string(getpid()) + "-scenario.txt");
    ch9347_scenario("open_fails=1");
  }

  void TearDown() override { shut_down(); }

  // The CH9347 stand-in's scenario for its next open ("" is a working device).
  void ch9347_scenario(const std::string& text) {
    std::ofstream(scenario_file) << text;
    setenv("CH9347_STANDIN_SCENARIO", scenario_file.c_str(), 1);
  }

  CoreOptions default_options() {
    CoreOptions options;
    options.clock = &clock;
    options.ch9347.search_dirs = [] { return folder_of(CH9347_STANDIN_PATH); };
    options.midi.search_dirs = [] { return folder_of(SYXPIPE_PATH); };
    options.miro.search_dirs = [] { return folder_of(QS4410_PATH); };
    options.end_process = [this](int code) { exit_code = code; };
    return options;
  }

  // Options whose MIDI and MIRO libraries are nowhere to be found: the suites without wired devices
  // never wait for a JACK client to come up.
  CoreOptions options_without_midi_libraries() {
    CoreOptions options = default_options();
    options.midi.search_dirs = [] { return std::vector<std::filesystem::path>{"/nonexistent"}; };
    options.miro.search_dirs = options.midi.search_dirs;
    return options;
  }

  // The program's configuration without an update endpoint, whatever this build was given: no
  // test reaches a host outside the machine. A test that checks updates serves its own endpoint.
  static shell::ShellConfig config() {
    auto config = shell::build_app_context(shell::embedded_page_assets());
    config.updater.endpoints.clear();
    return config;
  }

  void start(CoreOptions options, shell::ShellConfig shell_config = config()) {
    hooks = std::make_shared<HookedHost>(host);
    auto built = build_core_app(std::move(shell_config), hooks, std::move(options));
    ASSERT_TRUE(built) << built.error();
    core.emplace(std::move(*built));
    // The page listens to every event, so the order in which they reach it can be read back.
    for (const char* name :
         {"devices://update", "scan://done", "realtime://update", "deviceinfo://update",
          "alarms://update", "poll://error", "disconnected", "miro://init", "ble://init"}) {
      ASSERT_TRUE(invoke("shell:event.listen", Json{{"event", name}}));
    }
  }
  void start() { start(default_options()); }

  AppState& state() { return *core->state; }

  Result<Json> invoke(const std::string& command, Json args = Json::object(),
                      std::chrono::milliseconds wait = 30s) {
    return host->invoke(command, std::move(args), wait);
  }
  // The answer's exact JSON text, or "rejected: <text>".
  std::string call_text(const std::string& command, Json args = Json::object(),
                        std::chrono::milliseconds wait = 30s) {
    auto answer = invoke(command, std::move(args), wait);
    return answer ? answer->dump() : "rejected: " + answer.error();
  }

  std::vector<std::string> event_texts(const std::string& name) {
    std::vector<std::string> texts;
    for (const auto& payload : host->events(name)) texts.push_back(payload.dump());
    return texts;
  }

  // The events that reached the page so far, in order, as "name payload" lines; `only` keeps
  // those names alone.
  std::vector<std::string> event_log(std::vector<std::string> only = {}) {
    std::vector<std::string> lines;
    for (const auto& message : host->page_messages()) {
      if (message.value("type", "") != "event") continue;
      const std::string name = message.value("name", "");
      if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
      lines.push_back(name + " " + message["payload"].dump());
    }
    return lines;
  }

  // Waits until `count` events of that name reached the page.
  bool wait_event(const std::string& name, size_t count = 1, std::chrono::milliseconds wait = 30s) {
    if (!host->wait_for_event(name, count, wait)) return false;
    // The bridge tells the host before it queues the event for the page.
    for (int i = 0; i < 1000 && page_count(name) < count; ++i) std::this_thread::sleep_for(1ms);
    return page_count(name) >= count;
  }
  size_t page_count(const std::string& name) {
    size_t n = 0;
    for (const auto& message : host->page_messages()) {
      if (message.value("type", "") == "event" && message.value("name", "") == name) ++n;
    }
    return n;
  }

  // Stops every thread of the core and waits for them, then the shell's pools.
  // The device libraries keep one port pair per process: the links are closed as the exit
  // handler closes them, so the next test finds its ports free.
  void shut_down() {
    if (!core) return;
    state().scan_cancel.store(true);
    stop_polling(state());
    state().threads.stop_and_join();
    {
      auto io = lock_io(state());
      disconnect_all(state());
    }
    core.reset();
  }

  ScaledClock clock;
  std::shared_ptr<shell::HeadlessHost> host = std::make_shared<shell::HeadlessHost>();
  std::shared_ptr<HookedHost> hooks;  // the core's host: `host` behind the test's event hook
  std::optional<CoreApp> core;
  std::optional<int> exit_code;
  std::filesystem::path scenario_file;
};

// Needs the JACK server of scripts/test.sh for the device simulators.
class DeviceCoreFixture : public CoreFixture {
 protected:
  explicit DeviceCoreFixture(double scale = 10.0) : CoreFixture(scale) {}

  void SetUp() override {
    if (!getenv("KUVRA_TEST_JACK")) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
    CoreFixture::SetUp();
  }

  std::string unique(const std::string& stem) { return stem + " " + std::to_string(getpid()); }

  // The ULVO MIDI simulator under `port`, with the device model's scenario keys.
  std::unique_ptr<ChildProcess> ulvo_sim(const std::string& port,
                                         const std::string& scenario = "") {
    const auto file =
        std::filesystem::temp_directory_path() /
        ("kuvra-core-" + std::to_string(getpid()) + "-" + std::to_string(++sims_) + ".txt");
    std::ofstream(file) << scenario;
    auto sim = std::make_unique<ChildProcess>(
        std::vector<std::string>{ULVO_MIDI_SIM_PATH, "--name", port, "--scenario", file.string()});
    EXPECT_TRUE(sim->wait_ready()) << "the ULVO MIDI simulator did not start";
    return sim;
  }

  std::unique_ptr<ChildProcess> miro_sim(const std::string& port,
                                         std::vector<std::string> extra = {}) {
    std::vector<std::string> args{MIRO_SIM_PATH, "--port", port};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<ChildProcess>(std::move(args));
    EXPECT_TRUE(sim->wait_ready()) << "the MIRO simulator did not start";
    return sim;
  }

 private:
  int sims_ = 0;
};

}  // namespace kuvra::app::testing
