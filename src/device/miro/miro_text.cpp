/*
 * Decodes the fixed-size text fields of the product-information block and of QSDeviceInfo, and
 * normalises the production date. miro_text_field bounds-checks a block range before
 * miro_decode_text cuts, strips and decodes it.
 */
#include "device/miro/miro_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "protocol/ulvo/device_text.hpp"

namespace kuvra::device {

std::string miro_decode_text(std::span<const std::uint8_t> bytes, std::size_t n) {
  // Example: bytes "AB", NUL, "C" with n 4 give "AB"; "AB" followed by 0xFF 0xFF also gives "AB".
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
  // A range past the block end yields empty text rather than a partial field.
  if (offset + length > block.size()) return {};
  return miro_decode_text(block.subspan(offset, length), length);
}

std::string miro_info_text(const char* field, std::size_t size) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(field);
  // Without a NUL in the field, all `size` bytes are decoded.
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
  return protocol::decode_device_text(std::span(begin, nul ? nul : begin + size));
}

std::string miro_production_date(std::span<const std::uint8_t> field) {
  std::string digits;
  // Digits are gathered wherever they sit, so separators are ignored; only the first eight are
  // used.
  for (const std::uint8_t b : field) {
    if (b >= '0' && b <= '9') digits.push_back(static_cast<char>(b));
  }
  if (digits.size() < 8) return {};
  const int year = std::stoi(digits.substr(0, 4));
  const int month = std::stoi(digits.substr(4, 2));
  const int day = std::stoi(digits.substr(6, 2));
  // Day is checked against 1..31 regardless of month.
  if (year < 1900 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31) return {};
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace kuvra::device
