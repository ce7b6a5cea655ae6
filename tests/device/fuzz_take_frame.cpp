// The frame reader's search over arbitrary received bytes: every frame it hands out is whole,
// starts with the head asked for, is at most 130 bytes long and carries a good CRC.
#include <cstdint>
#include <cstdlib>

#include "device/receive_buffer.hpp"
#include "protocol/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kuvra::device::ReceiveBuffer buffer;
  // Delivered in two pieces, as a receive callback might.
  buffer.append(data, size / 2);
  buffer.append(data + size / 2, size - size / 2);
  while (auto frame = buffer.take_frame(0x55)) {
    if (frame->size() < 2 || (*frame)[0] != 0x55 || frame->size() != (*frame)[1] + 2u ||
        frame->size() > 130 || !kuvra::protocol::verify_checksum(*frame)) {
      std::abort();
    }
  }
  return 0;
}
