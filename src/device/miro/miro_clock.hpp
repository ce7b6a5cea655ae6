#pragma once
// The time source of the MIRO link and its readers. Their waits (probe passes, retries, the
// exception-reading cap, request deadlines) all go through it, so tests can run them on a
// virtual clock without waiting. Beyond the other links' clock it also tells the wall-clock
// time, which sets the device clock.
#include <chrono>

#include "device/link_clock.hpp"

namespace kuvra::device {

class MiroClock : public LinkClock {
 public:
  virtual std::chrono::system_clock::time_point system_now() = 0;
};

// The real clocks and real sleeps.
MiroClock& system_miro_clock();

}  // namespace kuvra::device
