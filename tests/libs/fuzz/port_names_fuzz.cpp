// JACK's "client:port" names as the MIDI system reports them: the listed name is the part after
// the first ':', at most 31 bytes, and a cut never splits a UTF-8 character of a valid name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8_text.hpp"
#include "jack_port_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string full(reinterpret_cast<const char*>(data), size);
  midi_device::is_own_client(full);
  const std::string name = midi_device::short_port_name(full);
  const size_t colon = full.find(':');
  const std::string after = colon == std::string::npos ? full : full.substr(colon + 1);
  if (name.size() > midi_device::kMaxPortNameLen || after.compare(0, name.size(), name) != 0) {
    std::abort();
  }
  // A valid name is cut only when too long, and then by less than one character, never inside
  // one.
  if (kuvra::is_valid_utf8(after)) {
    const bool too_long = after.size() > midi_device::kMaxPortNameLen;
    if (!kuvra::is_valid_utf8(name) || (!too_long && name != after) ||
        (too_long && name.size() + 4 <= midi_device::kMaxPortNameLen)) {
      std::abort();
    }
  }
  return 0;
}
