#include "device/miro/miro_candidates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cwctype>

#include "device/miro/miro_text.hpp"

#ifndef _WIN32
#include <locale.h>
#include <wctype.h>
#endif

namespace kuvra::device {
namespace {

// Letters and digits of every script count as parts of a piece, as they do for a user reading
// the name; the C library's wide classification answers for non-ASCII code points.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

bool has_piece_pb(std::string_view lower) {
  std::string piece;
  for (const auto& [c, unit] : code_points(lower)) {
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
  const std::string text = utf8_lossy(list_text);
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    const std::size_t bracket = line.find(']');
    if (line.empty() || bracket == std::string_view::npos) continue;
    const std::string name(trim_white_space(line.substr(bracket + 1)));
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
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
