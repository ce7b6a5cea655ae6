#include "device/miro/miro_clock.hpp"

namespace kuvra::device {
namespace {

class SystemMiroClock final : public MiroClock {
 public:
  std::chrono::steady_clock::time_point now() override { return system_link_clock().now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    system_link_clock().sleep_for(duration);
  }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

MiroClock& system_miro_clock() {
  // Never destroyed: threads the program does not join may ask it while the process ends.
  static auto* clock = new SystemMiroClock;
  return *clock;
}

}  // namespace kuvra::device
