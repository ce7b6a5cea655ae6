#pragma once
// The shell's interface for the application core: an application builder with named components,
// a set-up hook, managed state and a command handler; a handle through which any thread emits
// events, finds windows, reads the configuration, runs tasks and restarts the program.
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "common/result.hpp"
#include "shell/shell_config.hpp"
#include "shell/webview_host.hpp"

namespace kuvra::shell {

namespace detail {
struct AppCore;
struct ReplyTarget;
}  // namespace detail

// Answers one page call, once: later answers are ignored. Copyable, so a call can be handed to a
// task and answered from any thread.
class Responder {
 public:
  explicit Responder(std::shared_ptr<detail::ReplyTarget> target) : target_(std::move(target)) {}
  void resolve(nlohmann::ordered_json value) const;
  void reject(std::string error) const;

 private:
  std::shared_ptr<detail::ReplyTarget> target_;
};

class WindowHandle {
 public:
  WindowHandle(std::shared_ptr<detail::AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  Result<void> set_title(std::string title) const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  const ShellConfig& config() const;
  // The package name and version.
  PackageInfo package_info() const;

  // Sends a named event with its payload to every listener of the page. Any thread; never waits.
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) const;

  std::optional<WindowHandle> get_window(std::string_view label) const;

  // The folder the program's resources sit in (on Linux: the executable's folder).
  Result<std::filesystem::path> resource_dir() const;

  bool has_component(std::string_view name) const;
  template <typename T>
  std::shared_ptr<T> component(std::string_view name) const {
    return std::static_pointer_cast<T>(component_ptr(name));
  }

  // The managed state of type T, or null when none was handed to the builder.
  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_ptr(typeid(T)));
  }

  // The shell's async runtime: commands that run as tasks, update tasks, timers.
  asio::thread_pool& runtime() const;
  // The pool for long blocking work (a scan, a Bluetooth connect, a download), kept apart so that
  // such work never starves the runtime's workers.
  asio::thread_pool& blocking_pool() const;

  // Closes the windows and ends the event loop (run events follow).
  void exit() const;
  // Starts the program anew in place of this process; returns only when that failed, with the
  // program's path and the system's cause.
  Result<void> restart() const;

 private:
  std::shared_ptr<void> component_ptr(std::string_view name) const;
  std::shared_ptr<void> state_ptr(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

// Replaces this process by `executable`, started with the same arguments as this run; returns only
// when that failed, with the program's path and the system's cause.
Result<void> exec_program(const std::filesystem::path& executable);

// The load of its window's page that sent a call. A window that loads its page anew, or gives it
// up, leaves the calls of the page before behind: no screen shows what they would start.
class PageLoad {
 public:
  PageLoad(std::shared_ptr<const std::atomic<std::uint64_t>> window_loads, std::uint64_t load)
      : window_loads_(std::move(window_loads)), load_(load) {}
  // Whether the page that sent the call is still its window's page. Any thread.
  bool current() const { return window_loads_->load() == load_; }

 private:
  std::shared_ptr<const std::atomic<std::uint64_t>> window_loads_;
  std::uint64_t load_;
};

// One page-to-native call handed to the command handler. The page passes only its own arguments;
// the shell's handles come with the call: the application as `app`, the managed state as
// `app.state<T>()`.
struct Invocation {
  std::string window;
  std::string command;
  nlohmann::ordered_json args;  // the page's JSON object of arguments
  AppHandle app;
  Responder responder;
  PageLoad page;
};

// The shell's own text for an argument that is missing or of the wrong JSON type.
std::string argument_error(std::string_view command, std::string_view key, std::string_view what);

// Takes one argument of the page's call by key, with the shell's argument-error message.
template <typename T>
Result<T> take_arg(const Invocation& call, std::string_view key) {
  const auto it = call.args.find(key);
  if (it == call.args.end()) return fail(argument_error(call.command, key, "missing required key"));
  const nlohmann::ordered_json& v = *it;
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    return fail(argument_error(call.command, key, "expected a string"));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(argument_error(call.command, key, "expected a boolean"));
  } else if constexpr (std::is_integral_v<T>) {
    // A value that does not fit is refused, never wrapped into another number.
    if (v.is_number_unsigned()) {
      if (const auto n = v.get<std::uint64_t>(); std::in_range<T>(n)) return static_cast<T>(n);
    } else if (v.is_number_integer()) {
      if (const auto n = v.get<std::int64_t>(); std::in_range<T>(n)) return static_cast<T>(n);
    } else {
      return fail(argument_error(call.command, key, "expected an integer"));
    }
    return fail(argument_error(call.command, key, "integer out of range"));
  } else {
    static_assert(std::is_same_v<T, nlohmann::ordered_json>, "unsupported argument type");
    return v;
  }
}

// Answers true when it took the call (and answers it, now or later); false leaves the call to the
// shell, which rejects it as an unknown command.
using CommandHandler = std::function<bool(Invocation&)>;
using SetupHook = std::function<Result<void>(AppHandle)>;
using RunEventHandler = std::function<void(AppHandle, RunEvent)>;

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();
  AppHandle handle() const;
  // Runs the event loop; `on_event` sees ExitRequested and Exit on the main thread. Returns after
  // Exit when the handler did not end the process.
  void run(const RunEventHandler& on_event);

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<detail::AppCore> core);
  std::shared_ptr<detail::AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder& add_component(std::string name, std::shared_ptr<void> component);
  AppBuilder& setup(SetupHook hook);
  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    states_[typeid(T)] = std::move(state);
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler handler);

  // Creates the windows and runs the set-up hook on the calling (main) thread.
  Result<App> build(ShellConfig config, std::shared_ptr<WebViewHost> host);

 private:
  std::map<std::string, std::shared_ptr<void>, std::less<>> components_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  SetupHook setup_;
  CommandHandler handler_;
};

}  // namespace kuvra::shell
