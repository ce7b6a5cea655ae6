/*
 * Parses strict semantic versions and orders them by precedence. parse_semver takes off build
 * metadata at the first '+', then the pre-release at the first '-' of what remains, and finally
 * requires exactly three numeric core fields. compare_semver orders versions by the core numbers,
 * then by pre-release identifiers through compare_identifier, and ignores build metadata.
 */
#include "main/update/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kuvra::app::update {

namespace {

// Empty text is not digits, so an empty identifier never counts as numeric.
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Identifiers allow ASCII letters, digits and '-'; rejecting empty text here is what makes
// "1.0.0-a..b" invalid.
bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // "01" is refused but "0" alone passes; values too large for 64 bits make from_chars report an
  // error, so the part is invalid.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
  return error == std::errc() && end == s.data() + s.size();
}

// Always returns at least one part; separators at either end or doubled give empty parts, e.g.
// "a..b" gives "a", "", "b", which callers reject.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(separator, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // Numeric identifiers have no leading zeros, so the longer one is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Equal lengths compare digit by digit: "10" beats "9" by length, "12" beats "11" by text.
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  // Alphanumeric identifiers compare by byte value, so uppercase letters sort before lowercase.
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto invalid = [&] { return fail(fmt::format("版本号无效: \"{}\"", text)); };
  SemVer version;
  std::string_view rest = text;
  // Build metadata is taken off first because it may contain '-', which must not be read as the
  // start of the pre-release.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (const auto part : split(build, '.')) {
      if (!is_identifier(part)) return invalid();
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first '-' starts the pre-release and later dashes stay inside its identifiers, e.g.
  // "1.0.0-rc-1" has the single identifier "rc-1".
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0'))
        return invalid();
      version.prerelease.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !parse_number(core[0], version.major) ||
      !parse_number(core[1], version.minor) || !parse_number(core[2], version.patch)) {
    return invalid();
  }
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // When either side has no pre-release, the side without one is greater (true <=> false): a
  // release ranks above 1.0.0-rc, and two releases are equal.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  const size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < common; ++i) {
    if (const auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list is greater, so alpha < alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace kuvra::app::update
