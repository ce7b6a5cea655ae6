// The SysEx codec in both bit orders and the receive state machine, driven byte by byte.
#include "sysex_codec.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using protocol::BitOrder;
using Bytes = std::vector<uint8_t>;

// Sizes the buffer from packed_size with 8 bytes of slack, then shrinks it to the count the
// encoder returns, so a refused encode gives an empty vector.
Bytes pack(BitOrder order, const Bytes& in) {
  Bytes out(protocol::packed_size(in.size()) + 8);
  out.resize(protocol::sysex_7bit_encode(order, in.data(), in.size(), out.data(), out.size()));
  return out;
}

// The 600-byte buffer has room for the largest payload packed here (512 bytes); a refused decode
// returns 0 and leaves the vector empty.
Bytes unpack(BitOrder order, const Bytes& in) {
  Bytes out(600);
  out.resize(protocol::sysex_7bit_decode(order, in.data(), in.size(), out.data(), out.size()));
  return out;
}

// Truncating i * 37 + 0x81 to 8 bits mixes bytes with and without the top bit, e.g. i = 0 gives
// 0x81 and i = 4 gives 277 - 256 = 0x15, so every group's header carries some set bits.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 0x81);
  return b;
}

// Each group of up to seven bytes is preceded by a header holding their top bits. MsbFirst gives
// the group's first byte bit 6 (0x40) and LsbFirst gives it bit 0 (0x01). For {0x00, 0xFF, 0x00},
// the second byte's top bit lands on 0x20 or 0x02.
TEST(SysexPacking, KnownGroupsPerBitOrder) {
  struct Case {
    BitOrder order;
    Bytes in;
    Bytes packed;
  } cases[] = {
      {BitOrder::MsbFirst, {0x80}, {0x40, 0x00}},
      {BitOrder::LsbFirst, {0x80}, {0x01, 0x00}},
      {BitOrder::MsbFirst, {0x7F}, {0x00, 0x7F}},
      {BitOrder::LsbFirst, {0x7F}, {0x00, 0x7F}},
      {BitOrder::MsbFirst, {0x00, 0xFF, 0x00}, {0x20, 0x00, 0x7F, 0x00}},
      {BitOrder::LsbFirst, {0x00, 0xFF, 0x00}, {0x02, 0x00, 0x7F, 0x00}},
      // The second group takes its top bits from its own bytes, not the first group's.
      {BitOrder::LsbFirst, {0, 0, 0, 0, 0, 0, 0, 0x81}, {0x00, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x01}},
  };
  // Each case is checked in both directions, so decoding must exactly undo encoding for these
  // bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(pack(c.order, c.in), c.packed);
    EXPECT_EQ(unpack(c.order, c.packed), c.in);
  }
}

TEST(SysexPacking, RoundTripsEveryLengthInBothOrders) {
  for (BitOrder order : {BitOrder::MsbFirst, BitOrder::LsbFirst}) {
    for (size_t n = 1; n <= protocol::kSysexMaxPayload; ++n) {
      const Bytes in = pattern(n);
      const Bytes packed = pack(order, in);
      // Each started group of seven adds one header byte, e.g. n = 8 gives 8 + 2 = 10.
      ASSERT_EQ(packed.size(), n + (n + 6) / 7) << n;
      // No packed byte may have its top bit set, so none can be mistaken for F0 or F7.
      for (uint8_t b : packed) ASSERT_LT(b, 0x80);
      ASSERT_EQ(unpack(order, packed), in) << n;
    }
  }
}

TEST(SysexPacking, SizesAndRefusals) {
  EXPECT_EQ(pack(BitOrder::MsbFirst, pattern(7)).size(), 8u);
  EXPECT_EQ(pack(BitOrder::MsbFirst, pattern(8)).size(), 10u);
  // 512 bytes make (512 + 6) / 7 = 74 headers, for 586 bytes in all.
  EXPECT_EQ(pack(BitOrder::MsbFirst, pattern(512)).size(), 586u);
  uint8_t out[16];
  const Bytes in = pattern(8);
  // Eight bytes need 10 output bytes, so a capacity of 9 is refused with 0.
  EXPECT_EQ(protocol::sysex_7bit_encode(BitOrder::LsbFirst, in.data(), 8, out, 9), 0u);
  EXPECT_EQ(protocol::sysex_7bit_encode(BitOrder::LsbFirst, in.data(), 0, out, 16), 0u);
  EXPECT_EQ(protocol::sysex_7bit_encode(BitOrder::LsbFirst, nullptr, 8, out, 16), 0u);
  // A final lone header adds nothing; a single byte body holds no data.
  EXPECT_EQ(unpack(BitOrder::MsbFirst, Bytes(9, 0)).size(), 7u);
  EXPECT_EQ(unpack(BitOrder::MsbFirst, Bytes(1, 0)).size(), 0u);
  // Sixteen zero bytes are two full groups that decode to 14 bytes, one more than the capacity of
  // 13, so the decode returns 0.
  EXPECT_EQ(protocol::sysex_7bit_decode(BitOrder::MsbFirst, Bytes(16, 0).data(), 16, out, 13), 0u);
}

TEST(SysexMessage, EncodeAndParse) {
  const uint8_t id1[] = {0x7D};
  const uint8_t id3[] = {0x00, 0x22, 0x33};
  uint8_t msg[protocol::kSysexBufferSize];
  const Bytes big = pattern(512);
  EXPECT_EQ(protocol::sysex_encode(BitOrder::MsbFirst, big.data(), 512, id1, 1, msg, sizeof msg),
            589u);
  EXPECT_EQ(protocol::sysex_encode(BitOrder::LsbFirst, big.data(), 512, id3, 3, msg, sizeof msg),
            591u);
  EXPECT_EQ(msg[0], 0xF0);
  EXPECT_EQ(Bytes(msg + 1, msg + 4), Bytes(id3, id3 + 3));
  EXPECT_EQ(msg[590], 0xF7);
  const Bytes too_big = pattern(513);
  // One byte over the largest payload is refused.
  EXPECT_EQ(protocol::sysex_encode(BitOrder::LsbFirst, too_big.data(), 513, id3, 3, msg, 600), 0u);
  // The same id bytes given with a length of 2 are refused.
  EXPECT_EQ(protocol::sysex_encode(BitOrder::LsbFirst, big.data(), 1, id3, 2, msg, 600), 0u);
  // One payload byte framed with a three-byte id needs 1 + 3 + 2 + 1 = 7 bytes, so 6 is too small.
  EXPECT_EQ(protocol::sysex_encode(BitOrder::LsbFirst, big.data(), 1, id3, 3, msg, 6), 0u);

  uint8_t body[600];
  const Bytes ok = {0xF0, 0x7D, 0x00, 0x05, 0xF7};
  // The 2 returned is the number of body bytes between the id and F7, still packed; the
  // reassembler below decodes the same body to the single byte 0x05.
  EXPECT_EQ(protocol::sysex_parse_payload(ok.data(), ok.size(), id1, 1, body, sizeof body), 2u);
  struct Bad {
    Bytes msg;
    const char* why;
  } bad[] = {
      {{0xF0, 0x7D, 0xF7}, "empty body"},
      {{0xF0, 0x7E, 0x00, 0x05, 0xF7}, "other id"},
      {{0xF1, 0x7D, 0x00, 0x05, 0xF7}, "no start byte"},
      {{0xF0, 0x7D, 0x00, 0x05}, "no end byte"},
      {{0xF0, 0xF7}, "shorter than id + 2"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(protocol::sysex_parse_payload(b.msg.data(), b.msg.size(), id1, 1, body, sizeof body),
              0u)
        << b.why;
  }
  // A capacity of 1 cannot hold the two-byte body.
  EXPECT_EQ(protocol::sysex_parse_payload(ok.data(), ok.size(), id1, 1, body, 1), 0u);
}

// Setting a one-byte id overwrites only the first stored byte, and get copies all three stored
// bytes while returning the id's length.
TEST(SysexMessage, ManufacturerIdKeepsUnusedBytes) {
  const uint8_t initial[] = {0x00, 0x22, 0x33};
  protocol::ManufacturerId id(initial, 3);
  uint8_t out[3];
  const uint8_t one[] = {0x7D};
  id.set(one, 1);
  EXPECT_EQ(id.get(out), 1u);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x7D, 0x22, 0x33}));
  const uint8_t two[] = {0x01, 0x02};
  id.set(two, 2);
  // A two-byte id and a null id are both refused, leaving the one-byte id from before.
  id.set(nullptr, 3);
  EXPECT_EQ(id.get(out), 1u);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x7D, 0x22, 0x33}));
}

// Feeds byte scripts through a reassembler and collects the payloads it delivers.
struct Reassembly {
  // The callback reaches this object through the `this` pointer handed to set_callback, so a
  // Reassembly must stay where it was built.
  explicit Reassembly(BitOrder order, Bytes id) : rx(order) {
    rx.set_id(id.data(), id.size());
    rx.set_callback([](const uint8_t* d, size_t n,
                       void* self) { static_cast<Reassembly*>(self)->got.emplace_back(d, d + n); },
                    this);
  }
  void feed(const Bytes& bytes) {
    for (uint8_t b : bytes) rx.feed(b);
  }
  protocol::SysexReassembler rx;
  std::vector<Bytes> got;
};

// Builds a whole framed message; a refused encode yields an empty script.
Bytes message(BitOrder order, const Bytes& id, const Bytes& payload) {
  Bytes out(protocol::kSysexBufferSize);
  out.resize(protocol::sysex_encode(order, payload.data(), payload.size(), id.data(), id.size(),
                                    out.data(), out.size()));
  return out;
}

TEST(SysexReassembler, ByteScripts) {
  const Bytes qs = {0x7D};
  const Bytes syx = {0x00, 0x22, 0x33};
  const Bytes a = message(BitOrder::MsbFirst, qs, {0x80, 0x01});
  const Bytes b = message(BitOrder::MsbFirst, qs, {0xFE});
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes script;
    std::vector<Bytes> expected;
  } cases[] = {
      {"noise before the start", concat({{0x01, 0x90, 0xF7, 0x40}, a}), {{0x80, 0x01}}},
      {"second F0 restarts", concat({{0xF0, 0x7D, 0x00}, a}), {{0x80, 0x01}}},
      {"two messages", concat({a, b}), {{0x80, 0x01}, {0xFE}}},
      {"shortest accepted", {0xF0, 0x7D, 0x00, 0x05, 0xF7}, {{0x05}}},
      {"empty body", {0xF0, 0x7D, 0xF7}, {}},
      {"header alone", {0xF0, 0x7D, 0x00, 0xF7}, {}},
      {"other id", message(BitOrder::LsbFirst, syx, {0x01}), {}},
      {"real-time byte inside is kept", {0xF0, 0x7D, 0x00, 0xF8, 0xF7}, {{0x78}}},
  };
  for (const auto& c : cases) {
    // A fresh reassembler for each script, so no state carries from one case into the next.
    Reassembly r(BitOrder::MsbFirst, qs);
    r.feed(c.script);
    EXPECT_EQ(r.got, c.expected) << c.name;
  }
}

TEST(SysexReassembler, BufferLimitOf594Bytes) {
  const Bytes id = {0x7D};
  // 594 bytes in all: F0, id, 591 body bytes of zero (73 groups and a 7-byte tail), F7.
  Bytes exact = {0xF0, 0x7D};
  exact.insert(exact.end(), 591, 0x00);
  exact.push_back(0xF7);
  ASSERT_EQ(exact.size(), 594u);
  Reassembly fits(BitOrder::MsbFirst, id);
  fits.feed(exact);
  // The body would unpack to 517 bytes, more than a payload holds, so nothing is delivered.
  EXPECT_TRUE(fits.got.empty());

  Bytes over = exact;
  // The extra body byte makes the message one byte too long for the reassembler's buffer, so it is
  // dropped.
  over.insert(over.end() - 1, 0x00);  // 595 bytes
  Reassembly dropped(BitOrder::MsbFirst, id);
  dropped.feed(over);
  dropped.feed({0x00, 0x05, 0xF7});  // bytes after the drop are ignored up to the next F0
  EXPECT_TRUE(dropped.got.empty());
  // After a drop, the next F0 starts a message that is delivered normally.
  dropped.feed(message(BitOrder::MsbFirst, id, {0x42}));
  EXPECT_EQ(dropped.got, std::vector<Bytes>{{0x42}});

  // The largest payload completes in both framings.
  for (auto [order, mid] : {std::pair{BitOrder::MsbFirst, Bytes{0x7D}},
                            std::pair{BitOrder::LsbFirst, Bytes{0x00, 0x22, 0x33}}}) {
    Reassembly r(order, mid);
    const Bytes payload = pattern(512);
    r.feed(message(order, mid, payload));
    EXPECT_EQ(r.got, std::vector<Bytes>{payload});
  }
}

}  // namespace
