/*
 * Gives the CH9347 and MIDI links their shared reading side: frames come from the process-wide
 * receive buffer, timed by the link clock. Subclasses supply the writes and the library calls.
 * They take the library's gate for each call through enter_library, or hold a span lease from
 * begin_span to end_span.
 */
#include "device/buffered_transport.hpp"

#include "device/library_search.hpp"

namespace kuvra::device {

BufferedTransport::BufferedTransport(ReceiveBuffer& buffer, std::string timeout_text,
                                     DeviceLibrary library, LinkOptions options)
    : buffer_(buffer),
      timeout_text_(std::move(timeout_text)),
      library_(library),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &system_link_clock()) {}

Result<void> BufferedTransport::reset_buffers() {
  buffer_.clear();
  return {};
}

Result<void> BufferedTransport::clear_input() {
  buffer_.clear();
  return {};
}

Result<Bytes> BufferedTransport::read_packet(std::uint64_t timeout_ms, std::uint8_t head) {
  return read_frame(buffer_, timeout_ms, head, timeout_text_, *clock_);
}

Result<Bytes> BufferedTransport::read_with_timeout(std::uint64_t timeout_ms) {
  return read_available(buffer_, timeout_ms, *clock_);
}

// Stale input is dropped first, so the reply that is read answers this write; after a fixed pause
// the reader waits for a frame starting with 0x55.
Result<Bytes> BufferedTransport::transact(const Bytes& bytes, std::uint64_t timeout_ms) {
  if (auto cleared = clear_input(); !cleared) return fail(cleared.error());
  if (auto written = write_frame(bytes); !written) return fail(written.error());
  clock_->sleep_for(std::chrono::milliseconds(TRANSACT_DELAY_MS));
  return read_packet(timeout_ms, 0x55);
}

std::vector<std::filesystem::path> BufferedTransport::candidate_dirs() const {
  if (options_.search_dirs) return options_.search_dirs();
  return search_dirs(library_, process_search_roots());
}

Result<GateLease> BufferedTransport::enter_library() {
  // While the span lease is held, an empty lease is returned, so the link does not wait on the
  // gate it already holds.
  if (span_.held()) return GateLease();
  return library_gate(library_).acquire(options_.gate_wait);
}

Result<void> BufferedTransport::begin_span() {
  // A second begin_span while the lease is held takes nothing more.
  if (!options_.hold_gate_for_span || span_.held()) return {};
  auto lease = library_gate(library_).acquire(options_.gate_wait);
  if (!lease) return fail(lease.error());
  span_ = std::move(*lease);
  return {};
}

void BufferedTransport::end_span() { span_.release(); }

}  // namespace kuvra::device
