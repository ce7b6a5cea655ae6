/*
 * Turns an exception that escaped a task into a logged rejection text. It also sends shell events,
 * where any failure of the send is swallowed.
 */
#include "main/tasks.hpp"

#include <fmt/format.h>

#include "common/log.hpp"

namespace kuvra::app {

std::string task_failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log_line(fmt::format("[main] 任务异常结束: {}", e.what()));
    return fmt::format("任务异常结束: {}", e.what());
  } catch (...) {
    // A thrown value that is not a std::exception has no text, so only the bare message is logged
    // and answered.
    log_line("[main] 任务异常结束");
    return "任务异常结束";
  }
}

void emit(const shell::AppHandle& app, std::string_view event, const records::Json& payload) {
  try {
    (void)app.emit(event, payload);
  } catch (...) {
    // A failed emit is ignored.
  }
}

void AppEventSink::emit(std::string_view name, const records::Json& payload) {
  app::emit(app_, name, payload);
}

}  // namespace kuvra::app
