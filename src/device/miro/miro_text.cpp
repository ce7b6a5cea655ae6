#include "device/miro/miro_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "protocol/ulvo/device_text.hpp"

namespace kuvra::device {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The sequence at the start of `s`: its length and whether it is well-formed UTF-8. An ill-formed
// one has the length of its maximal prefix, which one U+FFFD replaces.
struct Sequence {
  std::size_t length;
  bool valid;
};

Sequence next_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) return {i, false};
  }
  return {need + 1, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = next_sequence(bytes.substr(i));
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out.append(kReplacement);
    }
    i += seq.length;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const Sequence seq = next_sequence(text.substr(begin));
    if (!seq.valid || !is_white_space(decode_at(text, begin, seq.length))) break;
    begin += seq.length;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Sequence seq = next_sequence(text.substr(start, end - start));
    if (!seq.valid || seq.length != end - start ||
        !is_white_space(decode_at(text, start, seq.length)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string miro_decode_text(std::span<const std::uint8_t> bytes, std::size_t n) {
  auto text = bytes.first(std::min(n, bytes.size()));
  text =
      text.first(static_cast<std::size_t>(std::find(text.begin(), text.end(), 0) - text.begin()));
  while (!text.empty() && (text.back() == 0x00 || text.back() == 0xFF))
    text = text.first(text.size() - 1);
  if (text.empty()) return {};
  return std::string(trim_white_space(protocol::decode_device_text(text)));
}

std::string miro_text_field(std::span<const std::uint8_t> block, std::size_t offset,
                            std::size_t length) {
  if (offset + length > block.size()) return {};
  return miro_decode_text(block.subspan(offset, length), length);
}

std::string miro_info_text(const char* field, std::size_t size) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(field);
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
  return protocol::decode_device_text(std::span(begin, nul ? nul : begin + size));
}

std::string miro_production_date(std::span<const std::uint8_t> field) {
  std::string digits;
  for (const std::uint8_t b : field) {
    if (b >= '0' && b <= '9') digits.push_back(static_cast<char>(b));
  }
  if (digits.size() < 8) return {};
  const int year = std::stoi(digits.substr(0, 4));
  const int month = std::stoi(digits.substr(4, 2));
  const int day = std::stoi(digits.substr(6, 2));
  if (year < 1900 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31) return {};
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace kuvra::device
