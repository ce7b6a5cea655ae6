/*
 * Tests the receive buffer and the two readers over it. read_frame searches the buffered bytes for
 * a head byte, a LEN of at most 128 and a good CRC, and read_available returns whatever is
 * buffered. Further cases cover the capacity cap and transact on a BufferedTransport. Time passes
 * through a LinkClock: VirtualClock records sleeps without taking them, WakeOnlyClock checks that
 * readers block on the buffer instead of sleeping, and the system clock is used where a producer
 * thread feeds bytes. Each case builds its own buffer and clock, so nothing carries over between
 * cases.
 */
#include "device/receive_buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "device/buffered_transport.hpp"
#include "protocol/frame.hpp"
#include "virtual_clock.hpp"

namespace kuvra::device {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClock;

const Bytes kAck{0x55, 0x05, 0x80, 0x02, 0x03, 0x00, 0x55};
const Bytes kEnd{0x55, 0x04, 0x90, 0x01, 0x00, 0xFA};
// The time-out text the readers are given and must hand back unchanged when they give up.
const std::string kTimeout = "读取 MIDI 数据超时";

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame of head 0x55 with the given LEN and a correct CRC.
Bytes frame_with_len(std::uint8_t len) {
  // The frame is head, LEN, then LEN - 1 filler bytes and the CRC, for LEN + 2 bytes in all.
  // frame_with_len(128) is therefore 130 bytes long.
  Bytes f{0x55, len};
  // The filler is masked to 0..0x3F, so it never contains the 0x55 head byte and cannot start a
  // second candidate frame.
  for (int i = 0; i + 1 < len; ++i) f.push_back(static_cast<std::uint8_t>(i & 0x3F));
  f.push_back(protocol::crc8(f));
  return f;
}

TEST(FrameReader, TableOfBufferContents) {
  const Bytes len128 = frame_with_len(128);
  const Bytes len129 = frame_with_len(129);
  struct Case {
    const char* name;
    Bytes buffered;
    std::uint64_t timeout_ms;
    std::optional<Bytes> frame;  // nothing: the time-out text
    std::size_t left;            // bytes still buffered afterwards
    std::size_t sleeps;
  };
  // Sleeps are 5 ms ticks, so a 20 ms time-out costs 4 sleeps. For LEN 129, only head and LEN (2
  // bytes) are dropped, leaving 131 - 2 = 129 bytes. The bad candidate 0x55 0x06 spans 6 + 2 = 8
  // of the 9 bytes and fails its CRC. It is removed whole, taking the first 6 bytes of kAck with
  // it, so 1 byte is left.
  const Case cases[] = {
      {"leading bytes are dropped", cat({{0x00, 0x11}, kAck}), 100, kAck, 0, 0},
      {"head with LEN above 128 is dropped", cat({{0x55, 0x81}, kAck}), 100, kAck, 0, 0},
      {"LEN 128 is the largest frame", len128, 100, len128, 0, 0},
      {"LEN 129 is never a frame", len129, 20, std::nullopt, len129.size() - 2, 4},
      {"a bad candidate is removed whole, real frame bytes inside it too",
       cat({{0x55, 0x06}, kAck}), 20, std::nullopt, 1, 4},
      {"a lone head byte stays", {0x55}, 20, std::nullopt, 1, 4},
      {"time-out 0 still returns a complete frame", kAck, 0, kAck, 0, 0},
      {"time-out 0 on an empty buffer: one search, no sleep", {}, 0, std::nullopt, 0, 0},
      {"two frames: the second stays", cat({kAck, kEnd}), 100, kAck, kEnd.size(), 0},
      {"bytes without a head byte are never removed", {0x01, 0x02, 0x03}, 20, std::nullopt, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveBuffer buffer;
    VirtualClock clock;
    buffer.append(c.buffered.data(), c.buffered.size());
    auto got = read_frame(buffer, c.timeout_ms, 0x55, kTimeout, clock);
    if (c.frame) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.frame);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kTimeout);
    }
    EXPECT_EQ(buffer.size(), c.left);
    EXPECT_EQ(clock.sleeps.size(), c.sleeps);
    for (auto s : clock.sleeps) EXPECT_EQ(s, 5ms);
  }
}

TEST(FrameReader, FramesDeliveredByteByByteFromAProducerThread) {
  ReceiveBuffer buffer;
  // 0x55 0x90 is a head with LEN 144, above the limit, and is dropped along with the leading 0x00.
  // The second read must also skip the stray 0x07 before kEnd.
  const Bytes stream = cat({{0x00, 0x55, 0x90}, kAck, {0x07}, kEnd});
  std::thread producer([&] {
    for (std::uint8_t b : stream) {
      buffer.append(&b, 1);
      // Bytes arrive one at a time, so the readers see partial frames and must keep waiting
      // instead of discarding them.
      std::this_thread::sleep_for(200us);
    }
  });
  auto first = read_frame(buffer, 5000, 0x55, kTimeout, system_link_clock());
  auto second = read_frame(buffer, 5000, 0x55, kTimeout, system_link_clock());
  producer.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, kAck);
  EXPECT_EQ(*second, kEnd);
}

// A clock that never sleeps: its waits end only when the buffer wakes them (after 10 s they fail
// the test), and each wait moves its time on by 1 ms.
class WakeOnlyClock final : public LinkClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    ADD_FAILURE() << "the reader slept instead of waiting for bytes";
    now_ += duration;
  }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds at_most, const std::function<bool()>& woken) override {
    limits.push_back(at_most);
    waiting = true;
    // The wait is bounded at 10 s so that a missed wake-up fails the test instead of hanging it.
    // The time the reader asked for is recorded in `limits`, but the wait does not end when that
    // time runs out.
    EXPECT_TRUE(cv.wait_for(lock, 10s, woken)) << "no wake-up for the bytes";
    waiting = false;
    // Each wait advances this clock's time by 1 ms, so the reader's deadline moves forward only as
    // fast as waits happen.
    now_ += 1ms;
  }
  std::atomic<bool> waiting{false};
  std::vector<std::chrono::milliseconds> limits;

 private:
  std::chrono::steady_clock::time_point now_{};
};

// The readers wake when bytes arrive instead of on their next 5 ms tick, and still look at least
// every 5 ms.
TEST(FrameReader, BothReadersWakeWhenBytesArrive) {
  using Reader = std::function<Bytes(ReceiveBuffer&, LinkClock&)>;
  const std::pair<const char*, Reader> readers[] = {
      {"read_frame",
       [](ReceiveBuffer& buffer, LinkClock& clock) {
         return read_frame(buffer, 1000, 0x55, kTimeout, clock).value_or(Bytes{});
       }},
      {"read_available",
       [](ReceiveBuffer& buffer, LinkClock& clock) { return read_available(buffer, 1000, clock); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    ReceiveBuffer buffer;
    WakeOnlyClock clock;
    Bytes got;
    // `read` is copied into the thread, so the thread does not keep a reference to the structured
    // binding.
    std::thread reader([&, read = read] { got = read(buffer, clock); });
    // The bytes are appended only once the reader is waiting, to prove that the append itself
    // wakes it. The loop gives up after about 10 s.
    for (int i = 0; i < 10000 && !clock.waiting; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(clock.waiting) << "the reader never waited";
    buffer.append(kAck.data(), kAck.size());
    reader.join();
    EXPECT_EQ(got, kAck);
    ASSERT_FALSE(clock.limits.empty());
    // Every wait asked for 5 ms, so a reader that is never woken still looks at the buffer on each
    // tick.
    for (auto limit : clock.limits) EXPECT_EQ(limit, 5ms);
  }
}

TEST(ReceiveBuffer, KeepsTheNewest64KiB) {
  ReceiveBuffer buffer;
  Bytes bytes(ReceiveBuffer::kCapacity + 1000);
  // Values run 0..250, and 251 does not divide evenly into the 1000-byte offset. A window shifted
  // by the wrong amount would therefore compare unequal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  // The first 600-byte append is needed so that the 1000 dropped bytes span two appends.
  buffer.append(bytes.data(), 600);
  buffer.append(bytes.data() + 600, bytes.size() - 600);
  const Bytes kept = buffer.take_all();
  ASSERT_EQ(kept.size(), ReceiveBuffer::kCapacity);
  // The oldest 1000 bytes are dropped, so what is kept starts at offset 1000. take_all also
  // empties the buffer.
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), bytes.begin() + 1000));
  EXPECT_EQ(buffer.size(), 0u);

  // A null pointer and a zero length both add nothing.
  buffer.append(nullptr, 5);
  buffer.append(bytes.data(), 0);
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(ReadWithTimeout, ReturnsWhatIsBufferedOrNothingAtTheTimeOut) {
  ReceiveBuffer buffer;
  VirtualClock clock;
  const Bytes three{1, 2, 3};
  buffer.append(three.data(), three.size());
  // Bytes already buffered are returned at once, with no sleep.
  EXPECT_EQ(read_available(buffer, 100, clock), three);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(read_available(buffer, 20, clock).empty());
  // On an empty buffer, the reader sleeps the whole 20 ms and returns an empty result. It does not
  // return an error.
  EXPECT_EQ(clock.slept(), 20ms);
}

// A link whose writes fail or succeed on demand, over its own buffer.
class ScriptedLink final : public BufferedTransport {
 public:
  ScriptedLink(ReceiveBuffer& buffer, LinkClock& clock, bool write_ok)
      : BufferedTransport(buffer, kTimeout, DeviceLibrary::Syxpipe, options(clock)),
        write_ok_(write_ok) {}
  Result<void> write_frame(const Bytes&) override {
    if (!write_ok_) return fail("MIDI 发送失败，错误码 4");
    // The reply is appended during the write, so it is already buffered when transact starts its
    // wait.
    buffer_.append(kAck.data(), kAck.size());  // the device answers at once
    return {};
  }
  bool is_open() const override { return true; }

 private:
  static LinkOptions options(LinkClock& clock) {
    LinkOptions o;
    o.clock = &clock;
    return o;
  }
  bool write_ok_;
};

TEST(Transact, ClearsWritesWaitsAndReads) {
  ReceiveBuffer buffer;
  VirtualClock clock;
  // transact clears the buffer before writing. A kEnd left here would otherwise be read ahead of
  // the reply.
  buffer.append(kEnd.data(), kEnd.size());  // stale bytes go with the clear
  ScriptedLink ok(buffer, clock, true);
  auto got = ok.transact({0xAA}, 300);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, kAck);
  // The single sleep is the fixed 50 ms pause between the write and the read, not the 300 ms
  // time-out.
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{50ms}));

  VirtualClock failing_clock;
  ScriptedLink failing(buffer, failing_clock, false);
  auto failed = failing.transact({0xAA}, 300);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "MIDI 发送失败，错误码 4");
  // A failed write returns its error before the pause, so the clock never sleeps.
  EXPECT_TRUE(failing_clock.sleeps.empty());
}

}  // namespace
}  // namespace kuvra::device
