/*
 * Gives thread-safe local calendar time, and on destruction closes a log's file under its lock.
 */
#include "lib_log.hpp"

namespace midi_device {

std::tm local_calendar(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

LevelFileLog::~LevelFileLog() {
  std::lock_guard lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
}

}  // namespace midi_device
