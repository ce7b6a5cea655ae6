/*
 * Stands in for the window host in tests of the core. It keeps window titles, the messages sent to
 * each page and every emitted event in memory under one mutex, and wakes all waiters through one
 * condition variable whenever any of them changes. The test plays the page: send_from_page hands
 * raw text to the on_page_message callback stored by create_windows, and invoke sends an invoke
 * message, then blocks in wait_for_reply until the matching reply lands in to_page_. run blocks
 * until request_exit, so tests drive the host from other threads while run occupies one.
 */
#include "shell/headless_host.hpp"

#include <fmt/format.h>

namespace kuvra::shell {

using json = nlohmann::ordered_json;

// Replaces any earlier callbacks; titles are keyed by label, so a duplicated label keeps the last
// window's title.
Result<void> HeadlessHost::create_windows(const ShellConfig& config, HostCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  callbacks_ = std::move(callbacks);
  for (const auto& w : config.windows) titles_[w.label] = w.title;
  return {};
}

void HeadlessHost::post_to_page(const std::string& window, std::string message) {
  {
    std::lock_guard lock(mutex_);
    // Stored parsed so waiters can match on fields, and never removed, so page_messages returns
    // the whole history.
    to_page_[window].push_back(json::parse(message));
  }
  // Notified after the lock is released so woken waiters need not block again on the mutex.
  changed_.notify_all();
}

bool HeadlessHost::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return titles_.find(std::string(label)) != titles_.end();
}

Result<void> HeadlessHost::set_title(const std::string& window, std::string title) {
  std::lock_guard lock(mutex_);
  const auto it = titles_.find(window);
  if (it == titles_.end()) return fail(fmt::format("no window labelled {}", window));
  it->second = std::move(title);
  return {};
}

void HeadlessHost::run(const std::function<void(RunEvent)>& on_event) {
  {
    std::unique_lock lock(mutex_);
    // The predicate also covers request_exit having been called before run, in which case run
    // returns at once.
    changed_.wait(lock, [&] { return exit_requested_; });
  }
  // Reported outside the lock, in this order, so handlers may call back into the host.
  on_event(RunEvent::ExitRequested);
  on_event(RunEvent::Exit);
}

void HeadlessHost::request_exit() {
  {
    std::lock_guard lock(mutex_);
    exit_requested_ = true;
  }
  changed_.notify_all();
}

void HeadlessHost::observe_event(std::string_view name, const json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  changed_.notify_all();
}

void HeadlessHost::send_from_page(const std::string& window, std::string text, std::string origin) {
  // The callback is copied under the lock and called outside it, because the dispatcher may answer
  // through post_to_page, which takes the same mutex.
  decltype(callbacks_.on_page_message) deliver;
  {
    std::lock_guard lock(mutex_);
    deliver = callbacks_.on_page_message;
  }
  if (deliver) deliver(window, std::move(origin), std::move(text));
}

std::optional<json> HeadlessHost::wait_for_reply(const json& id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<json> reply;
  // Rescans every window's messages on each wake-up; replies are never consumed, so waiting again
  // for an answered id returns at once.
  changed_.wait_for(lock, wait, [&] {
    for (const auto& [window, messages] : to_page_) {
      for (const auto& m : messages) {
        if (m.value("type", "") == "reply" && m.value("id", json()) == id) {
          reply = m;
          return true;
        }
      }
    }
    return false;
  });
  return reply;
}

Result<json> HeadlessHost::invoke(const std::string& command, json args,
                                  std::chrono::milliseconds wait, const std::string& window) {
  // Ids start at 1 and grow across all windows, so each call's reply is told apart by id alone.
  long long id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_call_++;
  }
  json call = {{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", std::move(args)}};
  send_from_page(window, call.dump());
  auto reply = wait_for_reply(id, wait);
  // With the default wait this reads, for example, "no answer to open within 5000 ms".
  if (!reply) return fail(fmt::format("no answer to {} within {} ms", command, wait.count()));
  // A missing "ok" counts as a rejection; a missing "value" resolves to null.
  if (reply->value("ok", false)) return reply->value("value", json());
  const json& error = (*reply)["error"];
  // A non-string error is returned as its JSON text.
  return fail(error.is_string() ? error.get<std::string>() : error.dump());
}

std::vector<json> HeadlessHost::page_messages(const std::string& window) const {
  std::lock_guard lock(mutex_);
  const auto it = to_page_.find(window);
  return it == to_page_.end() ? std::vector<json>{} : it->second;
}

std::optional<json> HeadlessHost::wait_for_event(const std::string& name, size_t count,
                                                 std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  std::optional<json> last;
  // Counts matching events since the host was created, not since this call; a count of 0 is met at
  // once.
  const bool reached = changed_.wait_for(lock, wait, [&] {
    size_t seen = 0;
    for (const auto& [event, payload] : events_) {
      if (event == name) {
        ++seen;
        last = payload;
      }
    }
    return seen >= count;
  });
  // On timeout nothing is returned, even if fewer matching events were seen.
  return reached ? last : std::nullopt;
}

std::vector<json> HeadlessHost::events(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<json> payloads;
  for (const auto& [event, payload] : events_) {
    if (event == name) payloads.push_back(payload);
  }
  return payloads;
}

std::string HeadlessHost::title(const std::string& window) const {
  std::lock_guard lock(mutex_);
  const auto it = titles_.find(window);
  return it == titles_.end() ? std::string() : it->second;
}

void HeadlessHost::reload(const std::string& window) {
  decltype(callbacks_.on_page_reset) reset;
  {
    std::lock_guard lock(mutex_);
    reset = callbacks_.on_page_reset;
  }
  // Only the reset callback runs; the page's message history stays.
  if (reset) reset(window);
}

}  // namespace kuvra::shell
