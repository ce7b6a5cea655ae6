#pragma once
// Running a page call's body as a task: whatever escapes the body rejects the call with a message,
// so a call is never left unanswered and nothing escapes into a pool's worker.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <string>
#include <utility>

#include "records/events.hpp"
#include "shell/app.hpp"

namespace kuvra::app {

// The rejection text for an exception that escaped a command's body.
std::string task_failure_text(const std::exception_ptr& error);

// Runs `body` now, answering `responder` with the failure text if it throws.
template <typename Body>
void run_guarded(const shell::Responder& responder, Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    responder.reject(task_failure_text(std::current_exception()));
  }
}

// Posts `body` to `pool`; the responder answers if it throws.
template <typename Body>
void spawn_task(asio::thread_pool& pool, shell::Responder responder, Body body) {
  asio::post(pool, [responder = std::move(responder), body = std::move(body)]() mutable {
    run_guarded(responder, body);
  });
}

// Emits through the shell; a failed emit is ignored everywhere.
void emit(const shell::AppHandle& app, std::string_view event, const records::Json& payload);

// The shell as the event sink of the links below the core.
class AppEventSink final : public records::EventSink {
 public:
  explicit AppEventSink(shell::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view name, const records::Json& payload) override;

 private:
  shell::AppHandle app_;
};

}  // namespace kuvra::app
