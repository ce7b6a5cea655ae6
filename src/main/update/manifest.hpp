#pragma once
// The release manifest published at the update endpoint:
//   {"version": "1.2.0", "notes": "..." | null,
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<.minisig text>"}, ...}}
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "main/update/minisign.hpp"
#include "main/update/semver.hpp"

namespace kuvra::app::update {

// The platform key of this build's packages in the manifest.
std::string_view this_platform();

struct Release {
  std::string version_text;
  SemVer version;
  std::optional<std::string> notes;
  std::string url;
  MinisignSignature signature;
};

// Reads the manifest and picks the entry of `platform`; every fault is a text.
Result<Release> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace kuvra::app::update
