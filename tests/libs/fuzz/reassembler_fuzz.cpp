// Received MIDI bytes through both libraries' reassemblers; every delivered payload must fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sysex_codec.hpp"

namespace {

// Takes every payload a reassembler delivers; an empty one, or one longer than kSysexMaxPayload,
// aborts so the fuzzer reports it.
void check(const uint8_t*, size_t len, void*) {
  if (len == 0 || len > protocol::kSysexMaxPayload) std::abort();
}

}  // namespace

// Each byte goes to both reassemblers, one for each bit order, with a one-byte and a three-byte
// id, so both see the same stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t qs_id[1] = {0x7D};
  static const uint8_t syx_id[3] = {0x00, 0x22, 0x33};
  protocol::SysexReassembler qs(protocol::BitOrder::MsbFirst);
  protocol::SysexReassembler syx(protocol::BitOrder::LsbFirst);
  qs.set_id(qs_id, 1);
  syx.set_id(syx_id, 3);
  qs.set_callback(&check, nullptr);
  syx.set_callback(&check, nullptr);
  for (size_t i = 0; i < size; ++i) {
    qs.feed(data[i]);
    syx.feed(data[i]);
  }
  return 0;
}
