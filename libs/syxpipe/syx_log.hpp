// libsyxpipe's log: every line to standard output, and also to the log file when one is open.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>

#include "lib_log.hpp"

namespace syxpipe {

class SyxLog : public midi_device::Logger {
 public:
  ~SyxLog() override;
  void vlog(midi_device::LogLevel level, const char* tag, const char* fmt, va_list args) override;
  void set_level(int level) { level_.store(level); }
  // Closes the open file; a non-empty path is then opened for appending.
  void set_file(const char* path);

 private:
  std::atomic<int> level_{3};
  // The callback thread may be writing a line while the caller swaps the file.
  std::mutex mutex_;
  FILE* file_ = nullptr;
};

}  // namespace syxpipe
