// parse_packet sees raw device bytes: it must never read outside them, and a frame it accepts with
// a command byte must encode back to the same bytes when its lengths agree.
#include <algorithm>
#include <cstdlib>

#include "protocol/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvra::protocol;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto packet = parse_packet(bytes);
  if (!packet) return 0;
  const bool consistent = size == std::size_t{data[1]} + 2 && data[3] + 3 == data[1];
  if (consistent && packet->frame_type >= 0x80 && packet->frame_type != FRAME_TYPE_END) {
    const kuvra::Bytes again = encode_packet(*packet);
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  }
  return 0;
}
