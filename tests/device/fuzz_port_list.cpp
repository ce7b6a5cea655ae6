// The port list text as a device library writes it, from arbitrary bytes: every endpoint has a
// non-empty trimmed name and one of the two directions.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8_text.hpp"
#include "device/midi_transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text =
      kuvra::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!kuvra::is_valid_utf8(text)) std::abort();
  for (const auto& endpoint : kuvra::device::parse_port_list(text)) {
    if (endpoint.name.empty() || endpoint.name.front() == ' ' || endpoint.name.back() == ' ' ||
        (endpoint.direction != "MIDI IN" && endpoint.direction != "MIDI OUT")) {
      std::abort();
    }
  }
  return 0;
}
