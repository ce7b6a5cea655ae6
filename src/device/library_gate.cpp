#include "device/library_gate.hpp"

#include <utility>

namespace kuvra::device {

GateLease::GateLease(GateLease&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

GateLease& GateLease::operator=(GateLease&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void GateLease::release() {
  if (gate_) std::exchange(gate_, nullptr)->release();
}

Result<GateLease> LibraryGate::acquire(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, wait, [this] { return !busy_; })) {
    return fail(label_ + " 库正被另一个操作占用，等待 " + std::to_string(wait.count()) +
                " ms 后仍未释放");
  }
  busy_ = true;
  return GateLease(this);
}

void LibraryGate::release() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  freed_.notify_one();
}

LibraryGate& library_gate(DeviceLibrary library) {
  // In the order of DeviceLibrary.
  static LibraryGate gates[] = {LibraryGate("MIDI"), LibraryGate("CH9347"), LibraryGate("MIRO")};
  return gates[static_cast<size_t>(library)];
}

}  // namespace kuvra::device
