#pragma once
// The byte queue between a device library's receive callback (its own thread) and the frame reader
// of a link. One process-wide buffer per link kind, shared by every link object of that kind.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "device/link_clock.hpp"

namespace kuvra::device {

inline constexpr std::uint8_t MAX_LENGTH_BYTE = 128;
inline constexpr std::uint64_t READ_POLL_INTERVAL_MS = 5;
inline constexpr std::uint64_t TRANSACT_DELAY_MS = 50;

class ReceiveBuffer {
 public:
  // Bytes without a head byte are otherwise kept until the next clear, so a device that streams
  // noise would grow the buffer without end; past this the oldest bytes are dropped.
  static constexpr std::size_t kCapacity = 64 * 1024;

  // The receive callback side: nothing for a null pointer or no bytes. Wakes a waiting reader.
  void append(const std::uint8_t* data, std::size_t length);
  void clear();
  // Takes every buffered byte, leaving the buffer empty.
  Bytes take_all();
  std::size_t size() const;
  // One search of the frame reader: drops what cannot start a frame and removes and returns the
  // first whole frame with a good CRC, or nothing while none is complete.
  std::optional<Bytes> take_frame(std::uint8_t head);

  // The readers' look and wait: `seen` is the number of appends at the look, taken under the
  // same lock, so bytes that arrive between the look and the wait end the wait at once.
  std::optional<Bytes> take_frame(std::uint8_t head, std::uint64_t& seen);
  Bytes take_all(std::uint64_t& seen);
  // Waits at most `at_most` on `clock`, less when bytes are appended after the look of `seen`.
  void wait_for_append(std::uint64_t seen, std::chrono::milliseconds at_most, LinkClock& clock);

 private:
  std::optional<Bytes> take_frame_locked(std::uint8_t head);

  mutable std::mutex mutex_;
  std::condition_variable appended_cv_;
  std::uint64_t appends_ = 0;
  std::vector<std::uint8_t> bytes_;
};

ReceiveBuffer& ch9347_rx_buffer();
ReceiveBuffer& midi_rx_buffer();

// The frame reader: looks into `buffer` when bytes arrive and at least every 5 ms until a whole
// frame starting with `head` is there or `timeout_ms` have passed, then answers `timeout_text`.
Result<Bytes> read_frame(ReceiveBuffer& buffer, std::uint64_t timeout_ms, std::uint8_t head,
                         const std::string& timeout_text, LinkClock& clock);
// Whatever arrives first within `timeout_ms` (looked for as the frame reader does); an empty
// result at the time-out.
Bytes read_available(ReceiveBuffer& buffer, std::uint64_t timeout_ms, LinkClock& clock);

}  // namespace kuvra::device
