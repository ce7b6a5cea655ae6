// Page messages into the program's own command dispatcher, as the window's page (or anything that
// gets to post in it) could send them. The wired links find no library and no update endpoint is
// configured, so their commands fail fast; the Bluetooth link is the program's own over a scripted
// central (scripted_central.hpp), so that connects, resets and the cancels of connects under way
// follow the page's commands. Each call must be answered once, in ASCII JSON, within the input; no
// task may still hold a lock of the core or a device library's gate afterwards, and once the page
// has disconnected no Bluetooth peripheral may stay connected.
//
// Input: records separated by 0x01 bytes. A record's first byte picks what it is (0x01 too: the
// separator ends a record only after its first byte): below 0x40 a
// call of the command at that index of the table below, whose arguments are the rest parsed as
// JSON (kept as a string when it is not JSON); otherwise the rest of the record is sent as the
// message text itself, from a window of its own: its calls may reuse any id, so only the answers
// to the fuzz's own calls (in the main window) are counted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "device/ble/ble_link.hpp"
#include "device/library_gate.hpp"
#include "main/app_state.hpp"
#include "main/ble_link_port.hpp"
#include "main/run_app.hpp"
#include "scripted_central.hpp"
#include "shell/shell_config.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace kuvra;

constexpr const char* kCommands[] = {
    "start_scan",          "connect_device",     "try_connect_all",    "disconnect_device",
    "get_status",          "get_realtime",       "get_device_info",    "get_alarms",
    "get_miro_init_state", "get_ble_init_state", "get_brand",          "take_connect_error",
    "check_update_cmd",    "install_update",     "shell:event.listen", "shell:event.unlisten",
    "shell:app.version",   "no_such_command"};

// Longer than any command with every link missing takes, even with sanitizers on a busy machine.
constexpr auto kAnswerLimit = 8s;

// A lock the input's work still holds for a moment (a Bluetooth connect is answered at once and
// goes on in the background, where it takes the I/O lock) is busy; one not let go within the
// limit was left held.
template <typename Lock>
bool released_within(Lock& lock, std::chrono::steady_clock::time_point until) {
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  lock.unlock();
  return true;
}

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stdout, "core_dispatch_fuzz: %s\n", what);
  std::fflush(stdout);
  std::abort();
}

// The page's side: counts the answers to each call id of the fuzz's own messages and forgets the
// rest, so that a long run keeps no history (the test host keeps every message).
class FuzzPage final : public shell::WebViewHost {
 public:
  kuvra::Result<void> create_windows(const shell::ShellConfig&,
                                     shell::HostCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    return {};
  }
  void post_to_page(const std::string& window, std::string message) override {
    for (const char c : message) {
      if (static_cast<unsigned char>(c) >= 0x80) give_up("a message to the page is not ASCII");
    }
    const json parsed = json::parse(message, nullptr, false);
    if (!parsed.is_object()) give_up("a message to the page is not a JSON object");
    const std::string type = parsed.value("type", "");
    if (type == "event") return;
    if (type != "reply" || parsed.contains("value") == parsed.contains("error")) {
      give_up("a message to the page is neither an event nor a reply");
    }
    if (window != "main") return;
    const json& id = parsed["id"];
    std::lock_guard lock(mutex_);
    if (++answers_[id] > 1) give_up("a call was answered twice");
    answered_.notify_all();
  }
  bool has_window(std::string_view label) const override {
    return label == "main" || label == "raw";
  }
  kuvra::Result<void> set_title(const std::string&, std::string) override { return {}; }
  void run(const std::function<void(shell::RunEvent)>&) override {}
  void request_exit() override {}

  void send(const std::string& window, const std::string& text) {
    callbacks_.on_page_message(window, shell::kPageOrigin, text);
  }
  // Waits until every call id in `ids` was answered.
  bool wait_answers(const std::vector<json>& ids) {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, kAnswerLimit, [&] {
      for (const auto& id : ids) {
        if (!answers_.contains(id)) return false;
      }
      return true;
    });
  }
  // The page starts anew, as on a reload: the subscriptions of the input end with it.
  void forget() {
    {
      std::lock_guard lock(mutex_);
      answers_.clear();
    }
    callbacks_.on_page_reset("main");
    callbacks_.on_page_reset("raw");
  }

 private:
  shell::HostCallbacks callbacks_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<json, int> answers_;
};

// The program's Bluetooth link over the scripted central, every limit and pause short.
std::shared_ptr<app::BlePort> fuzz_ble_port(std::shared_ptr<fuzz::ScriptedCentral> central) {
  device::ble::BleLinkOptions ble;
  ble.central = std::move(central);
  auto& t = ble.timings;
  for (auto* limit : {&t.scan_limit, &t.scan_settle, &t.rssi_grace, &t.scan_pause, &t.lookup,
                      &t.disconnect, &t.connect, &t.discover, &t.subscribe, &t.write}) {
    *limit = std::min(*limit, std::chrono::milliseconds(5));
  }
  auto link = device::ble::BleLink::create(std::move(ble));
  if (!link) give_up("the Bluetooth link did not start");
  return app::make_ble_link_port(std::move(*link));
}

app::CoreOptions fuzz_options(std::shared_ptr<fuzz::ScriptedCentral> central) {
  app::CoreOptions options;
  options.ble = fuzz_ble_port(std::move(central));
  const auto nowhere = [] { return std::vector<std::filesystem::path>{"/nonexistent/kuvra-fuzz"}; };
  options.ch9347.search_dirs = nowhere;
  options.midi.search_dirs = nowhere;
  options.miro.search_dirs = nowhere;
  options.end_process = [](int) {};
  // Every wait short, so a command that waits for something that never comes ends soon.
  auto& t = options.timings;
  for (auto* wait :
       {&t.poll_period, &t.poll_busy_step, &t.poll_retry, &t.device_info_period, &t.alarm_refresh,
        &t.stop_polling_grace, &t.miro_init_wait, &t.miro_alarm_pass_pause, &t.miro_alarm_limit,
        &t.scan_cancel_wait, &t.connect_wait_step, &t.ble_wait_step, &t.midi_retry_pause,
        &t.scan_watchdog, &t.probe_timeout, &t.busy_port_budget, &t.model_read_pause,
        &t.probe_close_pause, &t.update_check_delay}) {
    *wait = std::min(*wait, app::milliseconds(5));
  }
  return options;
}

struct Core {
  std::shared_ptr<FuzzPage> page = std::make_shared<FuzzPage>();
  std::shared_ptr<fuzz::ScriptedCentral> central = std::make_shared<fuzz::ScriptedCentral>();
  std::optional<app::CoreApp> core;

  Core() {
    shell::ShellConfig config = shell::build_app_context({});
    config.updater.endpoints.clear();
    auto built = app::build_core_app(std::move(config), page, fuzz_options(central));
    if (!built) give_up("the core did not start");
    core.emplace(std::move(*built));
  }

  // Everything the input started has ended and let go of its locks.
  void check_settled() {
    app::AppState& s = *core->state;
    const auto until = std::chrono::steady_clock::now() + kAnswerLimit;
    while (s.scanning.load() || s.connecting.load() != 0) {
      if (std::chrono::steady_clock::now() > until) give_up("a scan or connect never ended");
      std::this_thread::sleep_for(1ms);
    }
    if (!released_within(s.io_lock, until)) give_up("the I/O lock is still held");
    if (!released_within(s.poll_thread_mutex, until)) give_up("the poll thread lock is still held");
    // A member lock left held blocks here, and libFuzzer reports the time-out.
    (void)s.connect_error.get();
    (void)s.device_label.get();
    (void)s.protocol_label.get();
    (void)s.realtime_cache.get();
    (void)s.kind.get();
    for (auto library : {device::DeviceLibrary::Syxpipe, device::DeviceLibrary::Ch9347,
                         device::DeviceLibrary::Qs4410}) {
      if (!device::library_gate(library).acquire(kAnswerLimit))
        give_up("a library gate stays held");
    }
  }

  json call(const char* command, json args) {
    const json id = ++next_id;
    const json message = {{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", args}};
    page->send("main", message.dump(-1, ' ', false, json::error_handler_t::replace));
    return id;
  }

  // The page disconnects, as its back button does, so that the next input starts from an
  // unconnected core. Whatever the input's own calls connected or left connecting, the Bluetooth
  // link lets go of its peripheral, in the background but soon. (Calls from the other window are
  // not waited for: one may still connect after this, as it would for a user.)
  void disconnect_and_check(bool calls_all_answered) {
    if (!page->wait_answers({call("disconnect_device", json::object())}))
      give_up("the closing disconnect was not answered in time");
    check_settled();
    if (!calls_all_answered) return;
    const auto until = std::chrono::steady_clock::now() + kAnswerLimit;
    while (central->connected_count() != 0) {
      if (std::chrono::steady_clock::now() > until)
        give_up("a Bluetooth peripheral stayed connected after the page disconnected");
      std::this_thread::sleep_for(1ms);
    }
  }

  std::uint64_t next_id = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Core* core = new Core;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<json> ids;
  bool raw = false;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t end = input.find('\x01', start + 1);
    if (end == std::string::npos) end = input.size();
    const auto selector = static_cast<std::uint8_t>(input[start]);
    const std::string rest = input.substr(start + 1, end - start - 1);
    start = end + 1;
    if (selector >= 0x40) {
      core->page->send("raw", rest);
      raw = true;
      continue;
    }
    json args = json::parse(rest, nullptr, false);
    if (args.is_discarded()) args = rest;
    ids.push_back(core->call(kCommands[selector % std::size(kCommands)], std::move(args)));
  }
  if (!core->page->wait_answers(ids)) give_up("a call was not answered in time");
  core->check_settled();
  core->disconnect_and_check(!raw);
  core->page->forget();
  return 0;
}
