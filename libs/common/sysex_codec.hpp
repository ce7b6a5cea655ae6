// SysEx framing shared by both device libraries: 7-bit packing in either bit order, one payload
// per message (F0, manufacturer id, packed body, F7), and the receive state machine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace protocol {

inline constexpr size_t kSysexMaxPayload = 512;
inline constexpr size_t kSysexBufferSize = 594;

// Where the top bit of data byte k of a group goes in the group's header byte.
enum class BitOrder {
  MsbFirst,  // header bit 6 - k (libqs4410)
  LsbFirst,  // header bit k (libsyxpipe)
};

constexpr size_t packed_size(size_t n) { return n + (n + 6) / 7; }

size_t sysex_7bit_encode(BitOrder order, const uint8_t* in, size_t n, uint8_t* out, size_t cap);
size_t sysex_7bit_decode(BitOrder order, const uint8_t* in, size_t m, uint8_t* out, size_t cap);
size_t sysex_encode(BitOrder order, const uint8_t* payload, size_t n, const uint8_t* id,
                    size_t id_len, uint8_t* out, size_t cap);
size_t sysex_parse_payload(const uint8_t* msg, size_t len, const uint8_t* id, size_t id_len,
                           uint8_t* out, size_t cap);

// The library-wide manufacturer id. Set by an export on the caller's thread and read by sends
// and opens; the bytes are kept in one atomic word so a reader never sees a torn id.
class ManufacturerId {
 public:
  ManufacturerId(const uint8_t* initial, size_t len) { set(initial, len); }
  // 1 or 3 bytes, none with its top bit set: such a byte would end the SysEx message early.
  static bool valid(const uint8_t* bytes, size_t len) {
    if (bytes == nullptr || (len != 1 && len != 3)) return false;
    for (size_t i = 0; i < len; ++i) {
      if (bytes[i] >= 0x80) return false;
    }
    return true;
  }
  // Ignored unless len is 1 or 3; with length 1 the other stored bytes keep their values.
  void set(const uint8_t* bytes, size_t len);
  // Copies the 3 stored bytes into out and answers the current length.
  size_t get(uint8_t out[3]) const;

 private:
  std::atomic<uint32_t> word_{0};  // bytes 0..2 and the length in bits 24..31
};

class SysexReassembler {
 public:
  using Callback = void (*)(const uint8_t* data, size_t len, void* user);

  explicit SysexReassembler(BitOrder order) : order_(order) {}
  void set_id(const uint8_t* id, size_t len);
  void set_callback(Callback callback, void* user) {
    callback_ = callback;
    user_ = user;
  }
  void reset() {
    active_ = false;
    len_ = 0;
  }
  void feed(uint8_t byte);

 private:
  BitOrder order_;
  uint8_t id_[3] = {0, 0, 0};
  size_t id_len_ = 1;
  bool active_ = false;
  uint8_t buf_[kSysexBufferSize] = {};
  size_t len_ = 0;
  Callback callback_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace protocol
