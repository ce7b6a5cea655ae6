#pragma once
// The platform layer under the shell: native windows with a web view each, their event loop and the
// two directions of the page bridge. The WebKitGTK host is the real one on Linux; the headless
// host stands in for it in tests of the core.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "shell/shell_config.hpp"

namespace kuvra::shell {

// PageLost: the window gave up loading its page (its web process kept ending) and shows a plain
// line of text in its place; no page will call or listen again until the program starts anew.
enum class RunEvent { ExitRequested, Exit, PageLost };

// What the host reports to the shell. All of it is called on the host's main thread.
struct HostCallbacks {
  // A message the page posted; `origin` is the origin of the document that posted it.
  std::function<void(std::string window, std::string origin, std::string text)> on_page_message;
  // The window's page started loading anew: its subscriptions are gone.
  std::function<void(std::string window)> on_page_reset;
};

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;

  // Creates every configured window and starts loading its page. Main thread.
  virtual Result<void> create_windows(const ShellConfig& config, HostCallbacks callbacks) = 0;

  // Queues one bridge message (a JSON text) for the page of `window`. Any thread; never waits for
  // the main thread; messages reach the page in the order they were queued.
  virtual void post_to_page(const std::string& window, std::string message) = 0;

  virtual bool has_window(std::string_view label) const = 0;

  // Sets a window's title. Any thread.
  virtual Result<void> set_title(const std::string& window, std::string title) = 0;

  // Runs the event loop on the main thread; reports ExitRequested when the user closes the window
  // (or request_exit is called), PageLost when a window gives up its page, and Exit when the loop
  // has ended, then returns.
  virtual void run(const std::function<void(RunEvent)>& on_event) = 0;

  // Asks the loop to close its windows and end. Any thread.
  virtual void request_exit() = 0;

  // Sees every event the program emits, whether or not the page listens (the headless host
  // records them for tests). Any thread.
  virtual void observe_event(std::string_view /*name*/, const nlohmann::ordered_json& /*payload*/) {
  }
};

// The origin of a URI ("scheme://host[:port]"); empty when the URI has none.
std::string origin_of(std::string_view uri);

// The scheme and origin the embedded page is served from.
inline constexpr const char* kPageScheme = "kuvra";
inline constexpr const char* kPageOrigin = "kuvra://localhost";

// Whether a document of this origin is the program's page: the embedded one, or the development
// server in development builds, where it is configured.
bool is_page_origin(const ShellConfig& config, std::string_view origin);

}  // namespace kuvra::shell
