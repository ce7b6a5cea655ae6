#include "device/miro/miro_candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <utility>

#include "device/miro/miro_text.hpp"
#include "device/port_list.hpp"

#ifndef _WIN32
#include <locale.h>
#include <wctype.h>
#endif

namespace kuvra::device {
namespace {

// The "other number" class (Unicode 14): superscripts, fractions, circled and parenthesised
// numbers and the like. They are numeric, but the C library's classes leave them out.
constexpr std::pair<char32_t, char32_t> kOtherNumbers[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x9F4, 0x9F9},
    {0xB72, 0xB77},     {0xBF0, 0xBF2},     {0xC78, 0xC7E},     {0xD58, 0xD5E},
    {0xD70, 0xD78},     {0xF2A, 0xF33},     {0x1369, 0x137C},   {0x17F0, 0x17F9},
    {0x19DA, 0x19DA},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
    {0x2150, 0x215F},   {0x2189, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
    {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3192, 0x3195},   {0x3220, 0x3229},
    {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},
    {0xA830, 0xA835},   {0x10107, 0x10133}, {0x10175, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10858, 0x1085F}, {0x10879, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x109BC, 0x109BD},
    {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E},
    {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x11065}, {0x111E1, 0x111F4},
    {0x1173A, 0x1173B}, {0x118EA, 0x118F2}, {0x11C5A, 0x11C6C}, {0x11FC0, 0x11FD4},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378},
    {0x1E8C7, 0x1E8CF}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
};

bool is_other_number(char32_t c) {
  return std::any_of(std::begin(kOtherNumbers), std::end(kOtherNumbers),
                     [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// Letters and numbers of every script count as parts of a piece, as they do for a user reading
// the name; the C library's wide classification answers for the other non-ASCII code points.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (is_other_number(c)) return true;
#ifdef _WIN32
  return c <= 0xFFFF ? std::iswalnum(static_cast<wint_t>(c)) != 0 : true;
#else
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 ? iswalnum_l(static_cast<wint_t>(c), utf8) != 0 : true;
#endif
}

// Splits UTF-8 text into code points; ill-formed bytes were replaced before.
std::vector<std::pair<char32_t, std::string>> code_points(std::string_view text) {
  std::vector<std::pair<char32_t, std::string>> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view unit = text.substr(i, len);
    char32_t c = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < unit.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(unit[k]) & 0x3F);
    }
    out.emplace_back(c, std::string(unit));
    i += len;
  }
  return out;
}

bool has_piece_pb(std::string_view lower) {
  constexpr char32_t kCapitalDottedI = 0x130;
  std::string piece;
  for (const auto& [c, unit] : code_points(lower)) {
    // The one letter whose lower case is two characters: i and a combining dot, which is neither
    // letter nor number. The piece it ends holds that i, so it is not "pb".
    if (c == kCapitalDottedI) {
      piece.clear();
      continue;
    }
    if (is_alphanumeric(c)) {
      piece += unit;
      continue;
    }
    if (piece == "pb") return true;
    piece.clear();
  }
  return piece == "pb";
}

}  // namespace

MiroMatch classify_miro_port(std::string_view name) {
  // Only ASCII letters occur in the keywords, so folding ASCII case is enough to compare.
  const std::string lower = ascii_lower(utf8_lossy(name));
  for (std::string_view key : {"mobile power", "miro", "tamiro"}) {
    if (lower.find(key) != std::string::npos) return MiroMatch::Strong;
  }
  return has_piece_pb(lower) ? MiroMatch::Weak : MiroMatch::None;
}

std::vector<std::string> miro_port_names(std::string_view list_text) {
  list_text = list_text.substr(0, list_text.find('\0'));
  std::vector<std::string> names;
  for (auto& line : port_list_lines(utf8_lossy(list_text))) {
    if (std::find(names.begin(), names.end(), line.name) == names.end()) {
      names.push_back(std::move(line.name));
    }
  }
  return names;
}

std::string miro_candidate_label(const MiroCandidate& candidate) {
  return fmt::format("{}({})", candidate.name, candidate.strong ? "强匹配" : "弱匹配待确认");
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(items[i]);
  }
  return out + "]";
}

}  // namespace kuvra::device
