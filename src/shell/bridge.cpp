/*
 * Carries calls and events between the pages and the program's command handler. `receive` checks
 * the sender's origin and the message's form, then gives each call one ReplyTarget, shared by
 * every copy of its Responder, so only the first answer is sent. The shell's prefixed commands are
 * answered inline against the listener table; all other commands are posted to the delivery pool
 * and handed to the handler. `emit` posts one encoded event to each window that listens to the
 * name. `page_reset` raises the window's load count, so the PageLoad of earlier calls no longer
 * reads as current, and drops that window's listeners.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

#include <asio/post.hpp>
#include <exception>

#include "common/log.hpp"
#include "shell/app_core.hpp"

namespace kuvra::shell {

using json = nlohmann::ordered_json;

std::string not_found_error(std::string_view command) {
  return fmt::format("command {} not found", command);
}

std::string not_allowed_error(std::string_view command) {
  return fmt::format("command {} not allowed", command);
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view what) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, what);
}

namespace {

std::string dump(const json& message) {
  // ASCII output: the text travels inside a script and must not depend on its encoding.
  return message.dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

std::string encode_reply(const json& id, bool ok, const json& value_or_error) {
  json message = {{"type", "reply"}, {"id", id}, {"ok", ok}};
  // Only one of the two keys is written: reject("x") on id 7 gives
  // {"type":"reply","id":7,"ok":false,"error":"x"}.
  message[ok ? "value" : "error"] = value_or_error;
  return dump(message);
}

std::string encode_event(std::string_view name, const json& payload) {
  return dump(json{{"type", "event"}, {"name", name}, {"payload", payload}});
}

std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto authority_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, authority_end));
}

bool is_page_origin(const ShellConfig& config, std::string_view origin) {
  if (origin == kPageOrigin) return true;
  // The emptiness test matters because origin_of("") is "", which would otherwise match an empty
  // origin, such as a view with no URI.
  return !config.dev_server_url.empty() && origin == origin_of(config.dev_server_url);
}

void Responder::resolve(json value) const {
  // exchange returns the earlier flag, so only the first resolve or reject of any copy gets past
  // this line. An answer whose core is already gone is dropped but still counts as given.
  if (target_->answered.exchange(true)) return;
  if (auto core = target_->core.lock()) {
    core->host->post_to_page(target_->window, encode_reply(target_->id, true, value));
  }
}

void Responder::reject(std::string error) const {
  if (target_->answered.exchange(true)) return;
  if (auto core = target_->core.lock()) {
    core->host->post_to_page(target_->window, encode_reply(target_->id, false, error));
  }
}

namespace detail {

PageBridge::PageBridge(AppCore& core) : core_(core) {}

void PageBridge::receive(std::string window, std::string origin, std::string text) {
  if (!is_page_origin(core_.config, origin)) {
    log_line(fmt::format("[shell] refused a page message from origin {}", origin));
    return;
  }
  // Parsing without exceptions turns bad text into a discarded value, which is not an object and
  // so is dropped below.
  const json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("id") ||
      !(message.at("id").is_number_integer() || message.at("id").is_string())) {
    log_line("[shell] dropped a page message without an object form or a call id");
    return;
  }
  // A message that carries a usable id can be answered, so from here on every fault goes back to
  // the page as a rejection under that id.
  auto target = std::make_shared<ReplyTarget>();
  target->core = core_.self;
  target->window = window;
  target->id = message.at("id");
  Responder responder(target);

  const auto type = message.find("type");
  const auto cmd = message.find("cmd");
  const auto args = message.find("args");
  // A "type" that is not a string compares unequal to "invoke" and is rejected.
  if (type == message.end() || *type != "invoke") {
    return responder.reject("malformed page message: type must be \"invoke\"");
  }
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return responder.reject("malformed page message: cmd must be a command name");
  }
  if (args != message.end() && !args->is_object()) {
    return responder.reject("malformed page message: args must be an object");
  }
  std::string command = *cmd;
  // A missing "args" becomes an empty object, so take_arg reports each key as missing rather than
  // failing on a null.
  json arguments = args == message.end() ? json::object() : *args;
  // Taken as the call comes in: a reset of the page while the call waits for a worker leaves it
  // behind.
  const auto loads = loads_of(window);
  // The count is read before the call is queued, so a reset that comes while the call waits
  // already makes page.current() false.
  const PageLoad page(loads, loads->load());

  // The shell's own page functions only touch the listener table: they are answered here, at once,
  // so a subscription never waits behind commands that wait for the device.
  if (command.starts_with(kShellCommandPrefix)) {
    if (!core_.config.allows_shell_command(window, command)) {
      return responder.reject(not_allowed_error(command));
    }
    return run_shell_command(window, command, arguments, responder, page);
  }
  asio::post(*core_.delivery, [this, window = std::move(window), command = std::move(command),
                               arguments = std::move(arguments), responder, page] {
    run_command(window, command, arguments, responder, page);
  });
}

// The first lookup for a window creates its counter at 0. The counter is shared with each
// PageLoad, so it lives on for calls still held by a worker.
std::shared_ptr<std::atomic<std::uint64_t>> PageBridge::loads_of(const std::string& window) {
  std::lock_guard lock(loads_mutex_);
  auto& loads = loads_[window];
  if (!loads) loads = std::make_shared<std::atomic<std::uint64_t>>(0);
  return loads;
}

void PageBridge::run_command(const std::string& window, const std::string& command,
                             const json& args, const Responder& responder, const PageLoad& page) {
  Invocation call{window, command, args, AppHandle(core_.self.lock()), responder, page};
  bool handled = false;
  try {
    // With no handler installed, handled stays false and the call is rejected as not found.
    handled = core_.handler && core_.handler(call);
  } catch (const std::exception& e) {
    // Exceptions never cross into the shell; the page sees the failure as a rejection.
    return responder.reject(fmt::format("command {} failed: {}", command, e.what()));
  } catch (...) {
    return responder.reject(fmt::format("command {} failed", command));
  }
  if (!handled) responder.reject(not_found_error(command));
}

void PageBridge::run_shell_command(const std::string& window, const std::string& command,
                                   const json& args, const Responder& responder,
                                   const PageLoad& page) {
  Invocation call{window, command, args, AppHandle(core_.self.lock()), responder, page};
  // The version needs no "event" argument, so it is answered before that argument is checked.
  if (command == kAppVersion) return responder.resolve(core_.config.identity.version);
  auto event = take_arg<std::string>(call, "event");
  if (!event) return responder.reject(event.error());
  if (event->empty()) return responder.reject(argument_error(command, "event", "empty event name"));
  if (command == kEventListen) {
    // The page installs its handler on this answer: queue it before any event an emitter can send
    // to the new listener, which needs this lock to see it.
    std::lock_guard lock(listeners_mutex_);
    // Ids start at 1 and only grow, so a removed id is not handed out again while this bridge
    // lives.
    const std::uint64_t id = next_listener_++;
    listeners_.emplace(id, Listener{window, *event});
    return responder.resolve(id);
  }
  if (command == kEventUnlisten) {
    auto id = take_arg<std::uint64_t>(call, "id");
    if (!id) return responder.reject(id.error());
    std::lock_guard lock(listeners_mutex_);
    const auto it = listeners_.find(*id);
    // Only a listener with this window and event name is removed. An unknown or mismatched id
    // still resolves null, so unlistening twice is harmless.
    if (it != listeners_.end() && it->second.window == window && it->second.event == *event) {
      listeners_.erase(it);
    }
    return responder.resolve(nullptr);
  }
  responder.reject(not_allowed_error(command));
}

void PageBridge::emit(std::string_view name, const json& payload) {
  // The host sees every emitted event, even one that no window listens to.
  core_.host->observe_event(name, payload);
  std::vector<std::string> windows;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_) {
      if (listener.event == name &&
          std::find(windows.begin(), windows.end(), listener.window) == windows.end()) {
        windows.push_back(listener.window);
      }
    }
  }
  if (windows.empty()) return;
  const std::string message = encode_event(name, payload);
  for (const auto& window : windows) core_.host->post_to_page(window, message);
}

void PageBridge::page_reset(const std::string& window) {
  // The count is raised before the listeners are erased, so calls of the old page read as stale by
  // the time its subscriptions vanish.
  loads_of(window)->fetch_add(1);
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const auto& entry) { return entry.second.window == window; });
}

}  // namespace detail
}  // namespace kuvra::shell
