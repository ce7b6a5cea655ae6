#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence: the update
// check offers a release only when it is strictly newer than the running program.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kuvra::app::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // empty for a release
  std::string build;                    // ignored by precedence
};

// Strict form: no leading "v", no leading zeros in numbers, no empty identifiers.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: a pre-release is older than its release; build metadata does not count.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace kuvra::app::update
