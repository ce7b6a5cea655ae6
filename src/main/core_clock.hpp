#pragma once
// The time source of the core's own waits (poll period, retry pauses, scan and probe limits, the
// connect's scan-stop wait, the MIRO initialisation) and the wall clock that sets device clocks.
// Tests run the whole core on a scaled clock so that its real timings pass quickly.
#include <chrono>
#include <stop_token>

namespace kuvra::app {

using std::chrono::milliseconds;

class CoreClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CoreClock() = default;

  virtual time_point now() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // How long a wait of `duration` on this clock takes in real time.
  virtual std::chrono::nanoseconds real(milliseconds duration) = 0;

  void sleep_for(milliseconds duration);
  // Returns false when `stop` was requested before the time was up (at once when it already was).
  bool sleep_for(milliseconds duration, const std::stop_token& stop);
  // Whole time passed since `since`, on this clock.
  milliseconds since(time_point since) {
    return std::chrono::duration_cast<milliseconds>(now() - since);
  }
};

// The real clocks.
CoreClock& system_core_clock();

// A clock that runs `factor` times faster than real time: a wait of 1 s takes 1/factor s. Its wall
// clock is the real one unless a fixed value is given.
class ScaledClock final : public CoreClock {
 public:
  explicit ScaledClock(double factor)
      : factor_(factor), origin_(std::chrono::steady_clock::now()) {}
  time_point now() override;
  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::nanoseconds real(milliseconds duration) override;
  void set_wall(std::chrono::system_clock::time_point wall) {
    fixed_wall_ = wall;
    has_fixed_wall_ = true;
  }

 private:
  double factor_;
  time_point origin_;
  std::chrono::system_clock::time_point fixed_wall_{};
  bool has_fixed_wall_ = false;
};

}  // namespace kuvra::app
