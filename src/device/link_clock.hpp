#pragma once
// The time source of the links' waits (reader polling, retry pauses, the close pause), so tests
// can run them on a virtual clock instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kuvra::device {

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Waits at most `at_most` with `lock` released, ending early once `woken` holds after `cv` is
  // notified. The system clock really waits on `cv`; by default a clock sleeps the whole time, so
  // a virtual clock just advances.
  virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::chrono::milliseconds at_most, const std::function<bool()>& woken) {
    (void)cv;
    (void)woken;
    lock.unlock();
    sleep_for(at_most);
    lock.lock();
  }
};

// The monotonic system clock and real sleeps.
LinkClock& system_link_clock();

}  // namespace kuvra::device
