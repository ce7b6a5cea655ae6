#pragma once
// One process-wide gate per device library. The libraries keep one port pair per process and are
// not re-entrant, so every call into one of them runs while its gate is held: a link takes the gate
// around each of its calls, and a temporary link (a scan probe) holds it from its open to its
// close. A waiter gives up after a bound instead of hanging behind a call stuck inside a library.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kuvra::device {

enum class DeviceLibrary { Syxpipe, Ch9347, Qs4410 };

// How long a link waits for a gate by default before it fails: longer than any probe's own
// exchange, shorter than the scan's probe limit plus a connect's patience.
inline constexpr std::chrono::milliseconds kGateWait{10000};

class LibraryGate;

// Holding a lease is holding the gate. Move-only; released on destruction or by release(). An
// empty lease (default-constructed) holds nothing: it stands for "already held by my span".
class GateLease {
 public:
  GateLease() = default;
  GateLease(GateLease&& other) noexcept;
  GateLease& operator=(GateLease&& other) noexcept;
  GateLease(const GateLease&) = delete;
  GateLease& operator=(const GateLease&) = delete;
  ~GateLease() { release(); }

  void release();
  bool held() const { return gate_ != nullptr; }
  bool holds(const LibraryGate& gate) const { return gate_ == &gate; }

 private:
  friend class LibraryGate;
  explicit GateLease(LibraryGate* gate) : gate_(gate) {}
  LibraryGate* gate_ = nullptr;
};

class LibraryGate {
 public:
  // `label` names the library in the failure text ("MIDI", "CH9347", "MIRO").
  explicit LibraryGate(std::string label) : label_(std::move(label)) {}
  LibraryGate(const LibraryGate&) = delete;
  LibraryGate& operator=(const LibraryGate&) = delete;

  // Waits at most `wait` for the gate; the lease may be released on any thread.
  Result<GateLease> acquire(std::chrono::milliseconds wait = kGateWait);

  // A close that could not wait for the gate must still reach the library, or the library keeps
  // its port pair (and answers every later open "already open") while the link reads closed. It
  // runs inside the gate: at once when the gate is free, else on the holder's thread as the holder
  // releases it, before anyone else gets in. It must only call into the library: it may run while
  // the holder keeps its own locks.
  void run_when_free(std::function<void()> close);

 private:
  friend class GateLease;
  void release();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable freed_;
  bool busy_ = false;
  std::deque<std::function<void()>> deferred_;
};

// Hands a link's close that timed out at its library's gate to the gate, and logs one line with
// the library's tag and `why` (the gate's failure text, naming the library).
void close_when_gate_frees(DeviceLibrary library, const std::string& why,
                           std::function<void()> close);

// The gate of one library, shared by every link and listing in the process.
LibraryGate& library_gate(DeviceLibrary library);

// Takes every library's gate, waiting at most `wait` in all, and keeps them while the leases live:
// a process about to end lets a call still inside a library (a scan's probe holding a port pair)
// finish and close, and starts no other. A gate still busy after the wait is left out.
std::vector<GateLease> hold_all_library_gates(std::chrono::milliseconds wait);

// The process ends without running destructors, so a device library is told of the end by one
// more call of its close export with nothing open, which lets it close the JACK client it keeps
// between calls. Kept from each load of a library, together with the library so it stays mapped.
void keep_close_for_end(DeviceLibrary library, std::shared_ptr<void> keep_mapped,
                        std::int32_t (*close)());

// Calls the kept close of every library whose gate is among `held`.
void close_libraries_at_end(const std::vector<GateLease>& held);

}  // namespace kuvra::device
