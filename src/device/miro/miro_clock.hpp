#pragma once
// The time source of the MIRO link and its readers. Their waits (probe passes, retries, the
// exception-reading cap, request deadlines) all go through it, so tests can run them on a
// virtual clock without waiting.
#include <chrono>

namespace kuvra::device {

class MiroClock {
 public:
  virtual ~MiroClock() = default;
  // Monotonic time for deadlines and elapsed times.
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Wall-clock time, used to set the device clock.
  virtual std::chrono::system_clock::time_point system_now() = 0;
};

// The real clocks and std::this_thread::sleep_for.
MiroClock& system_miro_clock();

}  // namespace kuvra::device
