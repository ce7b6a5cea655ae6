// Figures of the application core against the simulated devices (a timed program, not a test):
//   - CPU time per second of the program while it polls one device at 1 Hz, per link;
//   - time from connect_device to the first "realtime://update", per link;
//   - wall time of a scan with the ULVO MIDI, MIRO and CH9347 simulators present;
//   - resident memory after 10,000 poll passes against after 100 (scaled clock).
// Needs a JACK server: JACK_DEFAULT_SERVER and JACK_NO_START_SERVER=1 as for the tests.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "main/poll.hpp"
#include "main/run_app.hpp"
#include "shell/page_assets.hpp"
#include "tools/devsim/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using kuvra::devsim::ChildProcess;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A host that keeps nothing but counts: the page's replies and how many events of each name came,
// with the time of the first.
class CountingHost final : public kuvra::shell::WebViewHost {
 public:
  kuvra::Result<void> create_windows(const kuvra::shell::ShellConfig&,
                                     kuvra::shell::HostCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    return {};
  }
  void post_to_page(const std::string&, std::string message) override {
    auto json = Json::parse(message);
    if (json.value("type", "") != "reply") return;
    std::lock_guard lock(mutex_);
    replies_[json["id"].get<long long>()] = json;
    changed_.notify_all();
  }
  bool has_window(std::string_view) const override { return true; }
  kuvra::Result<void> set_title(const std::string&, std::string) override { return {}; }
  void run(const std::function<void(kuvra::shell::RunEvent)>&) override {}
  void request_exit() override {}
  void observe_event(std::string_view name, const Json&) override {
    std::lock_guard lock(mutex_);
    auto& [count, first] = events_[std::string(name)];
    if (count++ == 0) first = Clock::now();
    changed_.notify_all();
  }

  Json invoke(const std::string& command, Json args = Json::object()) {
    long long id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++next_;
    }
    Json call = {{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", std::move(args)}};
    callbacks_.on_page_message("main", kuvra::shell::kPageOrigin, call.dump());
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 120s, [&] { return replies_.count(id) > 0; });
    return replies_.count(id) ? replies_[id] : Json();
  }
  // Waits until `count` events of `name` came; the time of the first.
  std::optional<Clock::time_point> wait(const std::string& name, long count,
                                        std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return events_[name].first >= count; })) {
      return std::nullopt;
    }
    return events_[name].second;
  }
  long count(const std::string& name) {
    std::lock_guard lock(mutex_);
    return events_[name].first;
  }

 private:
  kuvra::shell::HostCallbacks callbacks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long long, Json> replies_;
  std::map<std::string, std::pair<long, Clock::time_point>> events_;
  long long next_ = 0;
};

std::vector<std::filesystem::path> folder_of(const char* file) {
  return {std::filesystem::path(file).parent_path()};
}

struct Core {
  explicit Core(double scale = 1.0) : clock(scale) {
    kuvra::app::CoreOptions options;
    options.clock = &clock;
    options.ch9347.search_dirs = [] { return folder_of(CH9347_STANDIN_PATH); };
    options.midi.search_dirs = [] { return folder_of(SYXPIPE_PATH); };
    options.miro.search_dirs = [] { return folder_of(QS4410_PATH); };
    options.end_process = [](int) {};
    auto built = kuvra::app::build_core_app(
        kuvra::shell::build_app_context(kuvra::shell::embedded_page_assets()), host, options);
    if (!built) throw std::runtime_error(built.error());
    core.emplace(std::move(*built));
  }
  ~Core() {
    auto& state = *core->state;
    kuvra::app::stop_polling(state);
    state.threads.stop_and_join();
    {
      auto io = kuvra::app::lock_io(state);
      kuvra::app::disconnect_all(state);
    }
    core.reset();
  }
  kuvra::app::ScaledClock clock;
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
  std::optional<kuvra::app::CoreApp> core;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

Json connect_args(const std::string& id, const std::string& transport) {
  return Json{{"id", id}, {"transport", transport}};
}

// Connects, then reports the time to the first record and the CPU used while polling.
void connect_and_poll(const char* link, const std::string& id, const std::string& transport) {
  Core core;
  const auto began = Clock::now();
  const Json reply = core.host->invoke("connect_device", connect_args(id, transport));
  if (!reply.value("ok", false)) {
    std::printf("%-8s connect failed: %s\n", link, reply.dump().c_str());
    return;
  }
  const auto first = core.host->wait("realtime://update", 1);
  if (!first) {
    std::printf("%-8s no realtime record\n", link);
    return;
  }
  std::printf("%-8s connect_device -> first realtime://update: %.1f ms\n", link,
              std::chrono::duration<double, std::milli>(*first - began).count());
  std::this_thread::sleep_for(3s);  // past the MIRO initialisation
  const double cpu0 = cpu_seconds();
  const long passes0 = core.host->count("realtime://update");
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(15s);
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  std::printf("%-8s polling at 1 Hz: %.2f %% of one core (%ld passes in %.1f s)\n", link,
              100.0 * (cpu_seconds() - cpu0) / wall,
              core.host->count("realtime://update") - passes0, wall);
  // The same link left open without polling: what the device library's own threads cost.
  kuvra::app::stop_polling(*core.core->state);
  std::this_thread::sleep_for(2s);
  const double cpu1 = cpu_seconds();
  std::this_thread::sleep_for(10s);
  std::printf("%-8s link open, not polling: %.2f %% of one core\n", link,
              100.0 * (cpu_seconds() - cpu1) / 10.0);
}

void scan_wall_time() {
  const std::string pid = std::to_string(getpid());
  ChildProcess ulvo({ULVO_MIDI_SIM_PATH, "--name", "ULVO Bench " + pid});
  ChildProcess miro({MIRO_SIM_PATH, "--port", "Tamiro Bench " + pid});
  ulvo.wait_ready();
  miro.wait_ready();
  Core core;
  const auto began = Clock::now();
  core.host->invoke("start_scan");
  if (!core.host->wait("scan://done", 1)) return (void)std::printf("scan did not end\n");
  std::printf("scan with the ULVO MIDI, MIRO and CH9347 simulators: %.0f ms wall, %ld lists\n",
              std::chrono::duration<double, std::milli>(Clock::now() - began).count(),
              core.host->count("devices://update"));
}

// Over the MIDI tunnel: the device runs in a process of its own, so only the program's memory is
// counted (the in-process CH9347 stand-in keeps a trace of every call).
void memory_over_passes() {
  const std::string port = "ULVO Memory " + std::to_string(getpid());
  ChildProcess sim({ULVO_MIDI_SIM_PATH, "--name", port});
  sim.wait_ready();
  Core core(1000.0);  // a 1 s period takes 1 ms
  core.host->invoke("connect_device", connect_args(port, "midi"));
  std::string line = "resident memory after n passes:";
  long first = 0, last = 0;
  for (long passes : {100L, 1000L, 2500L, 5000L, 7500L, 10000L}) {
    core.host->wait("realtime://update", passes, 600s);
    last = rss_kib();
    if (first == 0) first = last;
    line += fmt::format(" {}: {} KiB;", passes, last);
  }
  std::printf("%s growth from 100 to 10000: %+ld KiB\n", line.c_str(), last - first);
}

}  // namespace

int main(int argc, char** argv) {
  setenv("ULVO_AUTH_KEY", "5AA53CC3", 1);  // the simulators' test key
  const std::string scenario = std::filesystem::temp_directory_path() / "kuvra-core-bench.txt";
  std::ofstream(scenario) << "";
  setenv("CH9347_STANDIN_SCENARIO", scenario.c_str(), 1);
  const std::string pid = std::to_string(getpid());

  if (argc > 1 && std::string(argv[1]) == "memory") {
    memory_over_passes();
    std::fflush(stdout);
    std::_Exit(0);
  }
  connect_and_poll("CH9347", "", "usb");
  {
    const std::string port = "ULVO Poll " + pid;
    ChildProcess sim({ULVO_MIDI_SIM_PATH, "--name", port});
    sim.wait_ready();
    connect_and_poll("MIDI", port, "midi");
  }
  {
    const std::string port = "Tamiro Poll " + pid;
    ChildProcess sim({MIRO_SIM_PATH, "--port", port});
    sim.wait_ready();
    connect_and_poll("MIRO", port, "miro");
  }
  scan_wall_time();
  memory_over_passes();
  std::fflush(stdout);
  std::_Exit(0);
}
