// A log that keeps its lines for assertions; safe to write from the driver thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "lib_log.hpp"

class CaptureLog : public midi_device::Logger {
 public:
  // Formats into a 4096-byte buffer before taking the lock, so longer text is cut; each stored
  // line reads as the level number, a space, the tag, ": " and the text.
  void vlog(midi_device::LogLevel level, const char* tag, const char* fmt, va_list args) override {
    char text[4096];
    std::vsnprintf(text, sizeof text, fmt, args);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_string(static_cast<int>(level)) + " " + tag + ": " + text);
  }
  // Returns a copy made under the lock, so a test can go through it while the driver thread keeps
  // writing.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches whole lines only.
  bool has(const std::string& line) {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};
