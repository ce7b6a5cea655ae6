#pragma once
// The request/response link a ULVO device is reached through. The CH9347 bridge and the MIDI
// tunnel implement it; the protocol queries use only clear_input, write_frame and read_packet.
#include <cstdint>

#include "common/result.hpp"

namespace kuvra::protocol {

class Transport {
 public:
  virtual ~Transport() = default;

  virtual Result<void> write_frame(const Bytes& bytes) = 0;
  virtual Result<void> reset_buffers() = 0;
  virtual Result<void> clear_input() = 0;
  // One whole frame (head through CRC) exactly as received, or the link's time-out text.
  virtual Result<Bytes> read_packet(std::uint64_t timeout_ms, std::uint8_t head) = 0;
  // Whatever has been received so far, possibly nothing; never fails at its time-out.
  virtual Result<Bytes> read_with_timeout(std::uint64_t timeout_ms) = 0;
  virtual bool is_open() const = 0;
  virtual Result<Bytes> transact(const Bytes& bytes, std::uint64_t timeout_ms) = 0;
};

}  // namespace kuvra::protocol
