/*
 * Implements the core clock's waits and both time sources. The system clock passes time through
 * unchanged, while the scaled clock stretches steady time by its factor from its creation point
 * and shrinks each wait by the same factor, so waits and elapsed readings stay consistent.
 */
#include "main/core_clock.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kuvra::app {

void CoreClock::sleep_for(milliseconds duration) { std::this_thread::sleep_for(real(duration)); }

bool CoreClock::sleep_for(milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is always false, so the wait ends only at the timeout or when `stop` is
  // requested; the local mutex exists just to give the wait a lock.
  woken.wait_for(lock, stop, real(duration), [] { return false; });
  return !stop.stop_requested();
}

namespace {

class SystemClock final : public CoreClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::nanoseconds real(milliseconds duration) override { return duration; }
};

}  // namespace

CoreClock& system_core_clock() {
  // Never destroyed: threads the program does not join may ask it while the process ends.
  static auto* clock = new SystemClock;
  return *clock;
}

CoreClock::time_point ScaledClock::now() {
  // Real time since the origin is multiplied by the factor: 2 s of real time at factor 10 reads as
  // origin plus 20 s.
  const auto passed = std::chrono::steady_clock::now() - origin_;
  return origin_ +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(passed * factor_);
}

std::chrono::system_clock::time_point ScaledClock::wall_now() {
  return has_fixed_wall_ ? fixed_wall_ : std::chrono::system_clock::now();
}

std::chrono::nanoseconds ScaledClock::real(milliseconds duration) {
  // Dividing by the factor gives the real wait: 1000 ms at factor 10 takes 100 ms.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration / factor_);
}

}  // namespace kuvra::app
