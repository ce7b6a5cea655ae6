/*
 * Turns payloads into SysEx messages and back. Encoding splits a payload into groups of up to
 * seven bytes, each led by a header byte holding their top bits, then frames it with 0xF0, the
 * manufacturer id and 0xF7. The reassembler collects bytes into one frame; on 0xF7 it checks
 * framing and id, decodes the body and passes the payload to its callback. ManufacturerId keeps id
 * bytes and length in one atomic word.
 */
#include "sysex_codec.hpp"

#include <cstring>

namespace protocol {
namespace {

// With MsbFirst the top bit of group byte 0 lands in header bit 6 (0x40), otherwise in bit 0.
int header_bit(BitOrder order, size_t k) {
  return order == BitOrder::MsbFirst ? 6 - static_cast<int>(k) : static_cast<int>(k);
}

// Each full 8-byte group gives 7 bytes and a shorter tail gives one less than its size, so m = 12
// gives 7 + 3 = 10.
size_t unpacked_size(size_t m) { return 7 * (m / 8) + (m % 8 != 0 ? m % 8 - 1 : 0); }

}  // namespace

size_t sysex_7bit_encode(BitOrder order, const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  if (in == nullptr || out == nullptr || n == 0 || cap < packed_size(n)) return 0;
  size_t w = 0;
  // Adds one header per started group of seven: 10 bytes become 8 + 4 = 12.
  for (size_t start = 0; start < n; start += 7) {
    const size_t count = n - start < 7 ? n - start : 7;
    uint8_t header = 0;
    for (size_t k = 0; k < count; ++k) {
      if (in[start + k] & 0x80) header |= static_cast<uint8_t>(1u << header_bit(order, k));
    }
    out[w++] = header;
    for (size_t k = 0; k < count; ++k) out[w++] = in[start + k] & 0x7F;
  }
  return w;
}

size_t sysex_7bit_decode(BitOrder order, const uint8_t* in, size_t m, uint8_t* out, size_t cap) {
  if (out == nullptr || m == 0 || in == nullptr || cap < unpacked_size(m)) return 0;
  size_t w = 0;
  size_t p = 0;
  while (p < m) {
    const size_t remaining = m - p;
    const size_t count = remaining >= 8 ? 7 : remaining - 1;
    if (count == 0) break;
    const uint8_t header = in[p];
    for (size_t k = 0; k < count; ++k) {
      const uint8_t top = (header >> header_bit(order, k)) & 1;
      out[w++] = static_cast<uint8_t>((in[p + 1 + k] & 0x7F) | (top << 7));
    }
    p += 1 + count;
  }
  return w;
}

size_t sysex_encode(BitOrder order, const uint8_t* payload, size_t n, const uint8_t* id,
                    size_t id_len, uint8_t* out, size_t cap) {
  if (payload == nullptr || out == nullptr || id == nullptr) return 0;
  if (n == 0 || n > kSysexMaxPayload || (id_len != 1 && id_len != 3)) return 0;
  // A 10-byte payload with a 1-byte id takes 12 + 1 + 2 = 15 bytes.
  const size_t total = packed_size(n) + id_len + 2;
  if (cap < total) return 0;
  out[0] = 0xF0;
  std::memcpy(out + 1, id, id_len);
  const size_t body = sysex_7bit_encode(order, payload, n, out + 1 + id_len, cap - 2 - id_len);
  if (body == 0) return 0;
  out[1 + id_len + body] = 0xF7;
  return total;
}

size_t sysex_parse_payload(const uint8_t* msg, size_t len, const uint8_t* id, size_t id_len,
                           uint8_t* out, size_t cap) {
  if (msg == nullptr || out == nullptr || id == nullptr) return 0;
  if ((id_len != 1 && id_len != 3) || len < id_len + 2) return 0;
  if (msg[0] != 0xF0 || msg[len - 1] != 0xF7) return 0;
  if (std::memcmp(msg + 1, id, id_len) != 0) return 0;
  // The body stays packed. A frame of only F0, id and F7 yields 0, like a rejected one.
  const size_t body = len - id_len - 2;
  if (body == 0 || body > cap) return 0;
  std::memcpy(out, msg + 1 + id_len, body);
  return body;
}

void ManufacturerId::set(const uint8_t* bytes, size_t len) {
  if (bytes == nullptr || (len != 1 && len != 3)) return;
  uint32_t word = word_.load();
  for (size_t i = 0; i < len; ++i) {
    // Only the first len bytes are replaced, so a 1-byte id keeps the old second and third bytes.
    word = (word & ~(0xFFu << (8 * i))) | (static_cast<uint32_t>(bytes[i]) << (8 * i));
  }
  word = (word & 0x00FFFFFFu) | (static_cast<uint32_t>(len) << 24);
  word_.store(word);
}

size_t ManufacturerId::get(uint8_t out[3]) const {
  const uint32_t word = word_.load();
  for (size_t i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
  return word >> 24;
}

void SysexReassembler::set_id(const uint8_t* id, size_t len) {
  id_len_ = len;
  std::memcpy(id_, id, len <= 3 ? len : 3);
}

void SysexReassembler::feed(uint8_t byte) {
  // 0xF0 always restarts, dropping any partial frame; bytes before it are ignored.
  if (byte == 0xF0) {
    buf_[0] = 0xF0;
    len_ = 1;
    active_ = true;
    return;
  }
  if (!active_) return;
  // An overlong frame is dropped whole; reception waits for the next 0xF0.
  if (len_ >= kSysexBufferSize) {
    reset();
    return;
  }
  buf_[len_++] = byte;
  if (byte != 0xF7) return;
  uint8_t body[kSysexBufferSize];
  uint8_t decoded[kSysexMaxPayload];
  const size_t body_len = sysex_parse_payload(buf_, len_, id_, id_len_, body, sizeof body);
  const size_t n =
      body_len ? sysex_7bit_decode(order_, body, body_len, decoded, sizeof decoded) : 0;
  // Reset before the callback; the payload lives on this stack only during the call.
  reset();
  if (n > 0 && callback_ != nullptr) callback_(decoded, n, user_);
}

}  // namespace protocol
