// libsyxpipe's log: every line to standard output, and also to the log file when one is open.
#pragma once

#include "lib_log.hpp"

namespace syxpipe {

class SyxLog : public midi_device::LevelFileLog {
 public:
  void vlog(midi_device::LogLevel level, const char* tag, const char* fmt, va_list args) override;
  // Closes the open file; a non-empty path is then opened for appending.
  void set_file(const char* path);
};

}  // namespace syxpipe
