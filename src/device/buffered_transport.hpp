#pragma once
// What the CH9347 and MIDI links share: a process-wide receive buffer filled by a device library's
// callback, the frame reader on it, and the gate of their library.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "device/library_gate.hpp"
#include "device/library_search.hpp"
#include "device/link_clock.hpp"
#include "device/receive_buffer.hpp"
#include "protocol/transport.hpp"

namespace kuvra::device {

struct LinkOptions {
  // A temporary link (a scan probe) holds its library's gate from its open to its close, so no
  // other call reaches the library in between; the connection's own link takes it per call.
  bool hold_gate_for_span = false;
  std::chrono::milliseconds gate_wait = kGateWait;
  LinkClock* clock = nullptr;  // nullptr: the system clock
  // Where the library is looked for; empty: the library's own search.
  LibraryDirs search_dirs;
};

class BufferedTransport : public protocol::Transport {
 public:
  Result<void> reset_buffers() override;
  Result<void> clear_input() override;
  Result<Bytes> read_packet(std::uint64_t timeout_ms, std::uint8_t head) override;
  Result<Bytes> read_with_timeout(std::uint64_t timeout_ms) override;
  Result<Bytes> transact(const Bytes& bytes, std::uint64_t timeout_ms) override;

 protected:
  BufferedTransport(ReceiveBuffer& buffer, std::string timeout_text, DeviceLibrary library,
                    LinkOptions options);

  LinkClock& clock() { return *clock_; }
  const LinkOptions& options() const { return options_; }
  std::vector<std::filesystem::path> candidate_dirs() const;

  // The gate for one call into the library: nothing to take while this link holds its span.
  // Callers hold the link's library lock, which also guards the span lease.
  Result<GateLease> enter_library();
  // Takes the span lease for a temporary link's open; success at once for other links.
  Result<void> begin_span();
  void end_span();

  ReceiveBuffer& buffer_;

 private:
  std::string timeout_text_;
  DeviceLibrary library_;
  LinkOptions options_;
  LinkClock* clock_;
  GateLease span_;
};

}  // namespace kuvra::device
