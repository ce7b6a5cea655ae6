/*
 * Formats a line with a local timestamp, a one-letter level name and the tag, then writes it under
 * the log's mutex to the open file or, when none is open, to standard output. set_file swaps that
 * file under the same mutex.
 */
#include "qs_log.hpp"

#include <ctime>

namespace qs4410 {
namespace {

constexpr const char* kLevelNames[4] = {"E", "W", "I", "D"};

}  // namespace

void QsLog::vlog(midi_device::LogLevel level, const char* tag, const char* fmt, va_list args) {
  if (!enabled(level)) return;
  char message[2048];
  // A message longer than the buffer is cut short by vsnprintf; formatting and reading the clock
  // happen before the lock, so only the write is serialised.
  std::vsnprintf(message, sizeof message, fmt, args);
  const std::tm tm = midi_device::local_calendar(std::time(nullptr));
  std::lock_guard lock(mutex_);
  FILE* out = file_ != nullptr ? file_ : stdout;
  std::fprintf(out, "[%04d-%02d-%02d %02d:%02d:%02d] %s %s: %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
               midi_device::level_name(level, kLevelNames), tag, message);
  std::fflush(out);
}

void QsLog::set_file(const char* path) {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = path != nullptr ? std::fopen(path, "a") : nullptr;
}

}  // namespace qs4410
