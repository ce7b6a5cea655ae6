// The wired links' read path as a device library drives it: received bytes go in through the
// library's receive callback (CH9347 or libsyxpipe) and the link's frame reader takes them out.
// However the bytes are split into deliveries (at every boundary for short inputs), the reader
// hands out the frames a single whole delivery would give, and read_available hands on every byte
// in order; past 64 KiB the buffer keeps only the newest bytes and every frame is still whole.
//
// Input: byte 0 picks the link (bit 0: CH9347 or MIDI), whether the rest is assembled into frames
// (bit 1) and how it is delivered (bits 2-3: split at every boundary, in pieces of byte 1 + 1
// bytes, the whole input byte 1 + 1 times over, or in pieces read with read_available). Assembled,
// the rest is items: a kind byte, a length and that many bytes, sent as they are for an even kind
// and as a frame with its head, length and CRC for an odd one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device/ch9347_transport.hpp"
#include "device/midi_transport.hpp"
#include "protocol/frame.hpp"

namespace {

using kuvra::Bytes;
using namespace kuvra::device;

[[noreturn]] void give_up(const char* what) {
  std::printf("wired_read_fuzz: %s\n", what);
  std::fflush(stdout);
  std::abort();
}

// Waits pass at once: the reader's time-outs cost nothing.
class VirtualClock final : public LinkClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override { now_ += duration; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

constexpr std::uint8_t kHead = 0x55;
constexpr std::uint64_t kTimeoutMs = 12;  // a few reader polls

LinkOptions on_clock(LinkClock& clock) {
  LinkOptions options;
  options.clock = &clock;
  return options;
}

struct Links {
  VirtualClock clock;
  Ch9347Transport ch9347{on_clock(clock)};
  MidiTransport midi{on_clock(clock)};
};

Bytes assemble(const std::uint8_t* data, std::size_t size) {
  Bytes out;
  for (std::size_t at = 0; at + 1 < size;) {
    const std::uint8_t kind = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* body = data + at + 2;
    at += 2 + length;
    if (kind % 2 == 0) {
      out.insert(out.end(), body, body + length);
      continue;
    }
    Bytes frame{kHead, static_cast<std::uint8_t>(length + 1)};
    frame.insert(frame.end(), body, body + length);
    frame.push_back(kuvra::protocol::crc8(frame));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

class Reader {
 public:
  Reader(Links& links, bool midi) : links_(links), midi_(midi) { link().clear_input(); }

  void deliver(const std::uint8_t* data, std::size_t size) {
    if (midi_) {
      midi_on_receive(data, static_cast<std::uint32_t>(size));
    } else {
      ch9347_on_receive(0, data, static_cast<std::uint32_t>(size));
    }
    if (buffer().size() > ReceiveBuffer::kCapacity) give_up("the receive buffer passed 64 KiB");
  }

  std::vector<Bytes> frames() {
    std::vector<Bytes> out;
    while (auto frame = link().read_packet(kTimeoutMs, kHead)) {
      if (frame->size() < 3 || (*frame)[0] != kHead || frame->size() != (*frame)[1] + 2u ||
          !kuvra::protocol::verify_checksum(*frame)) {
        give_up("the reader handed out a broken frame");
      }
      out.push_back(std::move(*frame));
    }
    return out;
  }

  Bytes available() {
    auto bytes = link().read_with_timeout(kTimeoutMs);
    if (!bytes) give_up("read_available failed");
    return std::move(*bytes);
  }

  ReceiveBuffer& buffer() { return midi_ ? midi_rx_buffer() : ch9347_rx_buffer(); }

 private:
  BufferedTransport& link() {
    return midi_ ? static_cast<BufferedTransport&>(links_.midi) : links_.ch9347;
  }
  Links& links_;
  bool midi_;
};

// The frames of one whole delivery, read from a buffer of their own.
std::vector<Bytes> whole_frames(const Bytes& bytes) {
  ReceiveBuffer buffer;
  buffer.append(bytes.data(), bytes.size());
  std::vector<Bytes> out;
  while (auto frame = buffer.take_frame(kHead)) out.push_back(std::move(*frame));
  return out;
}

void append_all(std::vector<Bytes>& to, std::vector<Bytes> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void split_everywhere(Reader& reader, const Bytes& bytes, const std::vector<Bytes>& expected) {
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    reader.deliver(bytes.data(), cut);
    std::vector<Bytes> got = reader.frames();
    reader.deliver(bytes.data() + cut, bytes.size() - cut);
    append_all(got, reader.frames());
    if (got != expected) give_up("a split delivery gave other frames");
    (void)reader.available();
  }
}

// Past 64 KiB the frames depend on which bytes were dropped: only their form is checked then.
void in_pieces(Reader& reader, const Bytes& bytes, std::size_t piece,
               const std::vector<Bytes>* expected) {
  std::vector<Bytes> got;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.deliver(bytes.data() + at, std::min(piece, bytes.size() - at));
    append_all(got, reader.frames());
  }
  if (expected && got != *expected) give_up("a delivery in pieces gave other frames");
  (void)reader.available();
}

void over_and_over(Reader& reader, const Bytes& bytes, std::size_t times) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < times; ++i) {
    reader.deliver(bytes.data(), bytes.size());
    total += bytes.size();
  }
  // Beyond the capacity the oldest bytes went; the reader still hands out whole frames only.
  if (reader.buffer().size() != std::min(total, ReceiveBuffer::kCapacity)) {
    give_up("the buffer kept another amount than the newest 64 KiB");
  }
  (void)reader.frames();
  (void)reader.available();
}

void available_in_pieces(Reader& reader, const Bytes& bytes, std::size_t piece) {
  Bytes got;
  std::size_t count = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.deliver(bytes.data() + at, std::min(piece, bytes.size() - at));
    if (++count % 3 == 0) continue;  // sometimes two pieces wait for one read
    const Bytes part = reader.available();
    got.insert(got.end(), part.begin(), part.end());
  }
  const Bytes rest = reader.available();
  got.insert(got.end(), rest.begin(), rest.end());
  if (bytes.size() <= ReceiveBuffer::kCapacity / 2 && got != bytes) {
    give_up("read_available lost or reordered bytes");
  }
  if (!reader.available().empty()) give_up("read_available left bytes behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Links* links = new Links;
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t parameter = data[1];
  const Bytes bytes = (flags & 2) ? assemble(data + 2, size - 2) : Bytes(data + 2, data + size);
  Reader reader(*links, flags & 1);
  // At most a few hundred deliveries: every one costs a search of up to 64 KiB.
  const std::size_t piece = std::max(parameter + 1, bytes.size() / 256);
  switch ((flags >> 2) & 3) {
    case 0:
      if (bytes.size() <= 300) {
        split_everywhere(reader, bytes, whole_frames(bytes));
        break;
      }
      [[fallthrough]];
    case 1:
      if (bytes.size() <= ReceiveBuffer::kCapacity) {
        const auto expected = whole_frames(bytes);
        in_pieces(reader, bytes, piece, &expected);
      } else {
        in_pieces(reader, bytes, piece, nullptr);
      }
      break;
    case 2:
      // Enough repeats to pass the capacity from a short input, and never much more.
      over_and_over(reader, bytes,
                    std::min<std::size_t>(parameter + 1, (1u << 19) / (bytes.size() + 1) + 1));
      break;
    default:
      available_in_pieces(reader, bytes, piece);
  }
  return 0;
}
