#pragma once
// The native end of the page bridge. The page posts {"type":"invoke","id","cmd","args"}; the
// native side answers {"type":"reply","id","ok","value"|"error"} and sends
// {"type":"event","name","payload"} to the windows that listen to that name.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace kuvra::shell {

// The shell's own rejection texts.
std::string not_found_error(std::string_view command);
std::string not_allowed_error(std::string_view command);

// Bridge messages as written to the page. Invalid UTF-8 in any text becomes U+FFFD instead of
// failing; the output is pure ASCII.
std::string encode_reply(const nlohmann::ordered_json& id, bool ok,
                         const nlohmann::ordered_json& value_or_error);
std::string encode_event(std::string_view name, const nlohmann::ordered_json& payload);

namespace detail {

class PageBridge {
 public:
  explicit PageBridge(AppCore& core);

  // A message from a window's page. The program's commands are handed to a worker thread and never
  // run on the caller's (the window's main) thread; the shell's own page functions are answered
  // before this returns.
  void receive(std::string window, std::string origin, std::string text);
  void emit(std::string_view name, const nlohmann::ordered_json& payload);
  // The window's page is gone (loaded anew or given up): its subscriptions end, and the calls it
  // sent are behind (see PageLoad).
  void page_reset(const std::string& window);

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> loads_of(const std::string& window);
  void run_command(const std::string& window, const std::string& command,
                   const nlohmann::ordered_json& args, const Responder& responder,
                   const PageLoad& page);
  void run_shell_command(const std::string& window, const std::string& command,
                         const nlohmann::ordered_json& args, const Responder& responder,
                         const PageLoad& page);

  AppCore& core_;
  std::mutex listeners_mutex_;
  struct Listener {
    std::string window;
    std::string event;
  };
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  // Each window's count of page loads, raised as its page is reset.
  std::mutex loads_mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> loads_;
};

}  // namespace detail
}  // namespace kuvra::shell
