/*
 * Serializes calls into each device library through a gate: a busy flag under a mutex, a condition
 * variable that waiters sleep on for a bounded time, and a queue of closes deferred until the
 * holder lets go. A lease's release, or the end of run_when_free, frees the gate. Release runs the
 * deferred closes while the gate still reads busy, then clears it and wakes one waiter. The three
 * gates live in a static array indexed by DeviceLibrary. The end-of-process helpers take every
 * gate and call each library's kept close export.
 */
#include "device/library_gate.hpp"

#include <algorithm>
#include <utility>

#include "common/log.hpp"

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
  // The pointer is cleared before the gate is released, so a lease released twice (explicitly,
  // then by its destructor) frees the gate once.
  if (gate_) std::exchange(gate_, nullptr)->release();
}

Result<GateLease> LibraryGate::acquire(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups; on timeout busy_ is left as it is and the
  // failure names the label and the wait in ms.
  if (!freed_.wait_for(lock, wait, [this] { return !busy_; })) {
    return fail(label_ + " 库正被另一个操作占用，等待 " + std::to_string(wait.count()) +
                " ms 后仍未释放");
  }
  busy_ = true;
  return GateLease(this);
}

void LibraryGate::run_when_free(std::function<void()> close) {
  {
    std::lock_guard lock(mutex_);
    // When busy, the close is queued to run on the holder's thread inside its release, and this
    // call returns without waiting for it.
    if (busy_) {
      deferred_.push_back(std::move(close));
      return;
    }
    // Marking busy before unlocking keeps every acquirer out while the close runs outside the
    // mutex.
    busy_ = true;
  }
  close();
  // Releasing here also runs any closes others queued while this one ran.
  release();
}

void LibraryGate::release() {
  std::unique_lock lock(mutex_);
  // Still busy while the deferred closes run, so no caller reaches the library before them.
  while (!deferred_.empty()) {
    auto close = std::move(deferred_.front());
    deferred_.pop_front();
    // The mutex is dropped while a close runs, so more closes may be queued meanwhile; the loop
    // picks them up before busy_ clears.
    lock.unlock();
    close();
    lock.lock();
  }
  busy_ = false;
  lock.unlock();
  // Notified after unlocking; waking one waiter is enough, since only one can take the gate.
  freed_.notify_one();
}

void close_when_gate_frees(DeviceLibrary library, const std::string& why,
                           std::function<void()> close) {
  // In the order of DeviceLibrary.
  static constexpr const char* kTags[] = {"[midi] ", "[ch9347] ", "[miro] "};
  // The tag is indexed by the enum value, so Ch9347 (value 1) picks the second tag.
  log_line(std::string(kTags[static_cast<size_t>(library)]) + why + "；关闭推迟到该库空闲时完成");
  library_gate(library).run_when_free(std::move(close));
}

LibraryGate& library_gate(DeviceLibrary library) {
  // In the order of DeviceLibrary.
  static LibraryGate gates[] = {LibraryGate("MIDI"), LibraryGate("CH9347"), LibraryGate("MIRO")};
  return gates[static_cast<size_t>(library)];
}

std::vector<GateLease> hold_all_library_gates(std::chrono::milliseconds wait) {
  // One deadline is shared by all three gates: if the first takes 7000 ms of 10000, the next may
  // wait 3000, and later ones down to zero.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<GateLease> held;
  for (DeviceLibrary library :
       {DeviceLibrary::Syxpipe, DeviceLibrary::Ch9347, DeviceLibrary::Qs4410}) {
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()));
    // A gate not won in time is left out, so the result holds only the gates won.
    if (auto lease = library_gate(library).acquire(left)) held.push_back(std::move(*lease));
  }
  return held;
}

namespace {

struct KeptClose {
  std::shared_ptr<void> keep_mapped;
  std::int32_t (*close)() = nullptr;
};

std::mutex g_kept_mutex;
KeptClose g_kept[3];  // in the order of DeviceLibrary

}  // namespace

void keep_close_for_end(DeviceLibrary library, std::shared_ptr<void> keep_mapped,
                        std::int32_t (*close)()) {
  std::lock_guard lock(g_kept_mutex);
  KeptClose& kept = g_kept[static_cast<size_t>(library)];
  // Only the first kept close per library is stored; later loads do not replace it, and the shared
  // pointer keeps that first load mapped.
  if (kept.close == nullptr) kept = {std::move(keep_mapped), close};
}

void close_libraries_at_end(const std::vector<GateLease>& held) {
  std::lock_guard lock(g_kept_mutex);
  for (DeviceLibrary library :
       {DeviceLibrary::Syxpipe, DeviceLibrary::Ch9347, DeviceLibrary::Qs4410}) {
    const KeptClose& kept = g_kept[static_cast<size_t>(library)];
    // When the first close returns 0, a second close follows; any other return skips it.
    if (kept.close == nullptr) continue;
    // A library's close runs only when this caller holds its gate, so no other call is inside that
    // library.
    const bool ours = std::any_of(held.begin(), held.end(), [&](const GateLease& lease) {
      return lease.holds(library_gate(library));
    });
    // A pair still open is closed first; the close with nothing open is the one that tells.
    if (ours && kept.close() == 0) kept.close();
  }
}

}  // namespace kuvra::device
