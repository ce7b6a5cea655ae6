#pragma once
// A clock for the links' waits that advances only when slept on, and counts the sleeps.
#include <chrono>
#include <vector>

#include "device/link_clock.hpp"

namespace kuvra::device::testing {

class VirtualClock final : public LinkClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    now_ += duration;
  }
  std::chrono::milliseconds slept() const {
    std::chrono::milliseconds total{0};
    for (auto s : sleeps) total += s;
    return total;
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace kuvra::device::testing
