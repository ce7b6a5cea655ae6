// A stream of text items as a device could send it: records of (tag, length, payload) fed through
// one assembler. Whatever the bytes, every text that comes out must be valid UTF-8.
#include <algorithm>
#include <cstdlib>
#include <span>

#include "protocol/ulvo/device_text.hpp"
#include "protocol/ulvo/fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvra::protocol;
  std::span<const std::uint8_t> input(data, size);
  PartAssembler assembler;
  while (input.size() >= 2) {
    const std::uint8_t tag = input[0];
    const std::size_t length = std::min<std::size_t>(input[1], input.size() - 2);
    const auto payload = input.subspan(2, length);
    input = input.subspan(2 + length);
    if (auto text = read_tlv_string(assembler, tag, payload)) {
      if (!is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()})) {
        std::abort();
      }
    }
  }
  return 0;
}
