// libqs4410's log: one line per event to the log file when one is open, else to standard output.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>

#include "lib_log.hpp"

namespace qs4410 {

class QsLog : public midi_device::Logger {
 public:
  ~QsLog() override;
  void vlog(midi_device::LogLevel level, const char* tag, const char* fmt, va_list args) override;
  void set_level(int level) { level_.store(level); }
  // A null path closes the file; a path that cannot be opened leaves the lines on stdout.
  void set_file(const char* path);

 private:
  std::atomic<int> level_{3};
  // The callback thread may be writing a line while the caller swaps the file.
  std::mutex mutex_;
  FILE* file_ = nullptr;
};

}  // namespace qs4410
