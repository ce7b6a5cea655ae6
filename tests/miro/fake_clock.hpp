#pragma once
// A virtual clock for the MIRO link: sleeping advances time at once, so the link's waits and caps
// are exercised without waiting.
#include <atomic>
#include <chrono>
#include <vector>

#include "device/miro/miro_clock.hpp"

namespace kuvra::device::test {

class FakeClock final : public MiroClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_ms_.load()));
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    elapsed_ms_ += duration.count();
    sleeps.push_back(duration.count());
  }
  std::chrono::system_clock::time_point system_now() override { return wall; }

  void advance(std::chrono::milliseconds duration) { elapsed_ms_ += duration.count(); }
  long long elapsed_ms() const { return elapsed_ms_.load(); }

  std::vector<long long> sleeps;
  std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'780'000'000'000)};

 private:
  std::atomic<long long> elapsed_ms_{0};
};

}  // namespace kuvra::device::test
