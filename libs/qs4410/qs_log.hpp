// libqs4410's log: one line per event to the log file when one is open, else to standard output.
#pragma once

#include "lib_log.hpp"

namespace qs4410 {

class QsLog : public midi_device::LevelFileLog {
 public:
  void vlog(midi_device::LogLevel level, const char* tag, const char* fmt, va_list args) override;
  // A null path closes the file; a path that cannot be opened leaves the lines on stdout.
  void set_file(const char* path);
};

}  // namespace qs4410
