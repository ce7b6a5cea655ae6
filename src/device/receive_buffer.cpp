/*
 * Buffers bytes that a device library's receive callback appends on its own thread and hands them
 * to readers that look for frames or take everything. Every append is counted under the mutex and
 * wakes waiting readers. A reader notes that count in the same locked step as its look, then waits
 * on the condition variable until the count changes or the poll interval ends. Frame search drops
 * bytes before a head byte, head/length pairs whose length byte is too large, and whole frames
 * that fail the checksum. Each wait and each time reading goes through a `LinkClock`; the system
 * one is backed by `steady_clock`.
 */
#include "device/receive_buffer.hpp"

#include <algorithm>
#include <thread>

#include "protocol/frame.hpp"

namespace kuvra::device {
namespace {

class SystemLinkClock final : public LinkClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds at_most, const std::function<bool()>& woken) override {
    cv.wait_for(lock, at_most, woken);
  }
};

// Whole milliseconds since `start` on the given clock, truncated, for comparing against a
// time-out.
std::uint64_t elapsed_ms(LinkClock& clock, std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

}  // namespace

LinkClock& system_link_clock() {
  // Never destroyed: threads the program does not join may ask it while the process ends.
  static auto* clock = new SystemLinkClock;
  return *clock;
}

void ReceiveBuffer::append(const std::uint8_t* data, std::size_t length) {
  if (!data || length == 0) return;
  {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), data, data + length);
    // Example: 65,530 bytes held plus 10 appended gives 65,540, above 65,536, so the oldest 4 are
    // erased.
    if (bytes_.size() > kCapacity) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(bytes_.size() - kCapacity));
    }
    // The counter rises even when bytes were trimmed, because readers compare counts rather than
    // sizes.
    ++appends_;
  }
  // Notified after the lock is released, so woken readers do not block at once on the mutex.
  appended_cv_.notify_all();
}

void ReceiveBuffer::clear() {
  std::lock_guard lock(mutex_);
  bytes_.clear();
}

Bytes ReceiveBuffer::take_all() {
  std::uint64_t seen = 0;
  return take_all(seen);
}

Bytes ReceiveBuffer::take_all(std::uint64_t& seen) {
  std::lock_guard lock(mutex_);
  seen = appends_;
  Bytes out;
  // The swap hands the whole vector over and leaves `bytes_` empty.
  out.swap(bytes_);
  return out;
}

std::size_t ReceiveBuffer::size() const {
  std::lock_guard lock(mutex_);
  return bytes_.size();
}

std::optional<Bytes> ReceiveBuffer::take_frame(std::uint8_t head) {
  std::lock_guard lock(mutex_);
  return take_frame_locked(head);
}

std::optional<Bytes> ReceiveBuffer::take_frame(std::uint8_t head, std::uint64_t& seen) {
  std::lock_guard lock(mutex_);
  seen = appends_;
  return take_frame_locked(head);
}

void ReceiveBuffer::wait_for_append(std::uint64_t seen, std::chrono::milliseconds at_most,
                                    LinkClock& clock) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock first, so a count that already differs from `seen`
  // returns without waiting.
  clock.wait_for(appended_cv_, lock, at_most, [&] { return appends_ != seen; });
}

std::optional<Bytes> ReceiveBuffer::take_frame_locked(std::uint8_t head) {
  while (true) {
    // A frame is a head byte, a length byte, then that many further bytes: `len + 2` in all.
    auto found = std::find(bytes_.begin(), bytes_.end(), head);
    if (found == bytes_.end()) return std::nullopt;  // bytes without a head byte stay
    if (found != bytes_.begin()) {
      bytes_.erase(bytes_.begin(), found);
      continue;
    }
    if (bytes_.size() < 2) return std::nullopt;
    const std::size_t len = bytes_[1];
    // Example: a head followed by 200 cannot start a frame, so both bytes go and the search starts
    // again.
    if (len > MAX_LENGTH_BYTE) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + 2);
      continue;
    }
    // Example: a length of 5 needs 7 bytes; with 6 buffered nothing is taken yet.
    if (bytes_.size() < len + 2) return std::nullopt;  // a partial frame stays at the front
    Bytes candidate(bytes_.begin(), bytes_.begin() + static_cast<long>(len + 2));
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(len + 2));
    // A frame with a bad checksum is already erased, so the loop moves on to the next head byte.
    if (protocol::verify_checksum(candidate)) return candidate;
  }
}

ReceiveBuffer& ch9347_rx_buffer() {
  static ReceiveBuffer buffer;
  return buffer;
}

ReceiveBuffer& midi_rx_buffer() {
  static ReceiveBuffer buffer;
  return buffer;
}

Result<Bytes> read_frame(ReceiveBuffer& buffer, std::uint64_t timeout_ms, std::uint8_t head,
                         const std::string& timeout_text, LinkClock& clock) {
  const auto start = clock.now();
  while (true) {
    std::uint64_t seen = 0;
    // The buffer is checked before the deadline, so a frame that is already there is returned even
    // when `timeout_ms` is 0.
    if (auto frame = buffer.take_frame(head, seen)) return std::move(*frame);
    if (elapsed_ms(clock, start) >= timeout_ms) return fail(timeout_text);
    buffer.wait_for_append(seen, std::chrono::milliseconds(READ_POLL_INTERVAL_MS), clock);
  }
}

Bytes read_available(ReceiveBuffer& buffer, std::uint64_t timeout_ms, LinkClock& clock) {
  const auto start = clock.now();
  while (true) {
    std::uint64_t seen = 0;
    Bytes bytes = buffer.take_all(seen);
    if (!bytes.empty()) return bytes;
    // At the time-out the empty result of the last look is returned.
    if (elapsed_ms(clock, start) >= timeout_ms) return bytes;
    buffer.wait_for_append(seen, std::chrono::milliseconds(READ_POLL_INTERVAL_MS), clock);
  }
}

}  // namespace kuvra::device
