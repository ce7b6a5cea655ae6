// The release manifest and the signature inside it come from the network: any bytes must give a
// release or a text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "main/update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kuvra::app::update::parse_manifest(text, "linux-x86_64");
  (void)kuvra::app::update::parse_signature(text);
  (void)kuvra::app::update::parse_public_key_setting(text);
  (void)kuvra::app::update::parse_semver(text);
  return 0;
}
