// The port layer of both libraries receiving arbitrary MIDI traffic: long and short messages in
// any mix, with the port closed and reopened and the receiver dropped in between. Every payload
// handed on must be whole and fit the SysEx limit; nothing arrives while no receiver is set.
//
// Input: byte 0 picks the library (bit 0) and the manufacturer id length (bit 1: three bytes,
// taken from bytes 1-3); then records, each a control byte
//   0: a long message: length L, then L bytes     1: a short message of the next three bytes
//   2: close and reopen the port                  3: drop the receiver, or set it again
#include <cstdint>
#include <cstdlib>
#include <span>

#include "midi_port.hpp"
#include "one_port_backend.hpp"

namespace {

class Receiver : public midi_device::FrameHandler {
 public:
  bool active = true;
  void on_frame(const uint8_t*, uint32_t len) override {
    if (!active || len == 0 || len > protocol::kSysexMaxPayload) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool syxpipe = data[0] & 1;
  const uint8_t id[3] = {static_cast<uint8_t>(data[1] & 0x7F), static_cast<uint8_t>(data[2] & 0x7F),
                         static_cast<uint8_t>(data[3] & 0x7F)};
  protocol::ManufacturerId mfr_id(id, (data[0] & 2) ? 3 : 1);
  fuzz::BufferLog log;
  fuzz::OnePortBackend backend;
  midi_device::MidiPort port(syxpipe ? midi_device::Flavor::Syxpipe : midi_device::Flavor::Qs4410,
                             syxpipe ? protocol::BitOrder::LsbFirst : protocol::BitOrder::MsbFirst,
                             mfr_id, backend, log);
  Receiver receiver;
  if (port.open_device("Tamiro") != midi_device::kOk) std::abort();
  port.register_callback(&receiver);

  std::span<const uint8_t> input(data + 4, size - 4);
  while (!input.empty()) {
    const uint8_t control = input[0] % 4;
    input = input.subspan(1);
    if (control == 0 && !input.empty()) {
      const size_t length = std::min<size_t>(input[0], input.size() - 1);
      backend.sink->on_long_message(input.data() + 1, length);
      input = input.subspan(1 + length);
    } else if (control == 1 && input.size() >= 3) {
      backend.sink->on_short_message(uint32_t{input[0]} | uint32_t{input[1]} << 8 |
                                     uint32_t{input[2]} << 16);
      input = input.subspan(3);
    } else if (control == 2) {
      port.close_device();
      if (port.open_device("Tamiro") != midi_device::kOk) std::abort();
    } else if (control == 3) {
      receiver.active = !receiver.active;
      port.register_callback(receiver.active ? &receiver : nullptr);
    }
  }
  port.close_device();
  return 0;
}
