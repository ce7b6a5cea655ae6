// Port lists and product-information fields come from outside: the MIDI system's port names and
// the device's own bytes. None of them may crash the link's text handling.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "device/miro/miro_candidates.hpp"
#include "device/miro/miro_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kuvra::device;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& name : miro_port_names(text)) {
    classify_miro_port(name);
    miro_candidate_label({name, false});
  }
  const std::span bytes(data, size);
  miro_decode_text(bytes, size);
  miro_text_field(bytes, size / 3, size / 2);
  miro_production_date(bytes);
  kuvra::trim_white_space(kuvra::utf8_lossy(text));
  return 0;
}
