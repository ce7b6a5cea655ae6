#pragma once
// The time source of the links' waits (reader polling, retry pauses, the close pause), so tests
// can run them on a virtual clock instead of sleeping.
#include <chrono>

namespace kuvra::device {

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The monotonic system clock and real sleeps.
LinkClock& system_link_clock();

}  // namespace kuvra::device
