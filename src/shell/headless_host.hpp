#pragma once
// A host without windows for tests of the core: it plays the page, calling commands through the
// same bridge and dispatcher as the real window, and records every event the program emits.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/webview_host.hpp"

namespace kuvra::shell {

class HeadlessHost final : public WebViewHost {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultWait{5000};

  // WebViewHost
  Result<void> create_windows(const ShellConfig& config, HostCallbacks callbacks) override;
  void post_to_page(const std::string& window, std::string message) override;
  bool has_window(std::string_view label) const override;
  Result<void> set_title(const std::string& window, std::string title) override;
  void run(const std::function<void(RunEvent)>& on_event) override;
  void request_exit() override;
  void observe_event(std::string_view name, const nlohmann::ordered_json& payload) override;

  // The page's side. Sends one raw message as the page of `window` would.
  void send_from_page(const std::string& window, std::string text,
                      std::string origin = kPageOrigin);
  // Calls a command (or one of the shell's own page functions) and waits for its answer: the value,
  // or the rejection text.
  Result<nlohmann::ordered_json> invoke(
      const std::string& command, nlohmann::ordered_json args = nlohmann::ordered_json::object(),
      std::chrono::milliseconds wait = kDefaultWait, const std::string& window = "main");
  // Waits for the reply to call `id` as the page would see it.
  std::optional<nlohmann::ordered_json> wait_for_reply(
      const nlohmann::ordered_json& id, std::chrono::milliseconds wait = kDefaultWait);
  // Every message that reached the page of `window`, in order.
  std::vector<nlohmann::ordered_json> page_messages(const std::string& window = "main") const;
  // Waits until at least `count` events of that name were emitted; the last payload.
  std::optional<nlohmann::ordered_json> wait_for_event(
      const std::string& name, size_t count = 1, std::chrono::milliseconds wait = kDefaultWait);
  std::vector<nlohmann::ordered_json> events(const std::string& name) const;
  std::string title(const std::string& window) const;
  // Simulates a reload of the window's page.
  void reload(const std::string& window);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  HostCallbacks callbacks_;
  std::map<std::string, std::string> titles_;
  std::map<std::string, std::vector<nlohmann::ordered_json>> to_page_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  bool exit_requested_ = false;
  long long next_call_ = 1;
};

}  // namespace kuvra::shell
