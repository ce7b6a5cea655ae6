// The seam through which shared code writes into the owning library's log; each library formats
// and routes the lines its own way.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

// mingw's ANSI stdio (enabled for the libraries) takes the same formats as glibc.
#if defined(__MINGW32__)
#define SYSEX_PRINTF(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define SYSEX_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#endif

namespace midi_device {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4 };

// The host's local calendar time of t.
std::tm local_calendar(std::time_t t);

// The entry of names (error, warning, information, debug) for level.
inline const char* level_name(LogLevel level, const char* const (&names)[4]) {
  return names[static_cast<int>(level) - 1];
}

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void vlog(LogLevel level, const char* tag, const char* fmt, va_list args) = 0;

  SYSEX_PRINTF(4, 5) void log(LogLevel level, const char* tag, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vlog(level, tag, fmt, args);
    va_end(args);
  }
};

// The state both libraries' logs keep: the level threshold and the optional log file.
class LevelFileLog : public Logger {
 public:
  ~LevelFileLog() override;
  void set_level(int level) { level_.store(level); }

 protected:
  bool enabled(LogLevel level) const { return level_.load() >= static_cast<int>(level); }

  // The callback thread may be writing a line while the caller swaps the file.
  std::mutex mutex_;
  FILE* file_ = nullptr;

 private:
  std::atomic<int> level_{3};
};

}  // namespace midi_device
