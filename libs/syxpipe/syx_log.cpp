/*
 * Formats each line completely before taking the mutex: a local timestamp whose milliseconds are
 * always written as .000, a padded level name, the tag and the message. The line then goes to
 * standard output and also to the open file, if any. set_file closes the current file first, so a
 * null or empty path leaves logging on standard output only.
 */
#include "syx_log.hpp"

#include <ctime>

namespace syxpipe {
namespace {

constexpr const char* kLevelNames[4] = {"ERROR", "WARN ", "INFO ", "DEBUG"};

}  // namespace

void SyxLog::vlog(midi_device::LogLevel level, const char* tag, const char* fmt, va_list args) {
  if (!enabled(level)) return;
  char message[1024];
  std::vsnprintf(message, sizeof message, fmt, args);
  const std::tm tm = midi_device::local_calendar(std::time(nullptr));
  char line[1200];
  std::snprintf(line, sizeof line, "[%04d-%02d-%02d %02d:%02d:%02d.000][%s][%s] %s\n",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                midi_device::level_name(level, kLevelNames), tag, message);
  std::lock_guard lock(mutex_);
  std::fputs(line, stdout);
  std::fflush(stdout);
  if (file_ != nullptr) {
    std::fputs(line, file_);
    std::fflush(file_);
  }
}

void SyxLog::set_file(const char* path) {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (path != nullptr && *path != '\0') file_ = std::fopen(path, "a");
}

}  // namespace syxpipe
