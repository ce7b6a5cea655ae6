/*
 * Splits comma-separated text into cell serials and decodes each serial's three-character
 * production code into a YYYY-MM-DD string. for_each_piece drives both public functions, and
 * date_code finds the code inside each serial. production_date maps the code's characters through
 * CELL_SN_YEAR_CODES, month_from_code and day_from_code.
 */
#include "protocol/cell_serial.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf8_text.hpp"

namespace kuvra::protocol {

// Holds only uppercase letters and digits and is searched linearly by year_from_code; lowercase
// input is folded by production_date.
const std::pair<char, std::uint32_t> CELL_SN_YEAR_CODES[30] = {
    {'F', 2025}, {'G', 2026}, {'H', 2027}, {'J', 2028}, {'K', 2029}, {'L', 2030},
    {'M', 2031}, {'N', 2032}, {'P', 2033}, {'R', 2034}, {'S', 2035}, {'T', 2036},
    {'V', 2037}, {'W', 2038}, {'X', 2039}, {'Y', 2040}, {'1', 2041}, {'2', 2042},
    {'3', 2043}, {'4', 2044}, {'5', 2045}, {'6', 2046}, {'7', 2047}, {'8', 2048},
    {'9', 2049}, {'A', 2050}, {'B', 2051}, {'C', 2052}, {'D', 2053}, {'E', 2054},
};

namespace {

// Day codes 10..31 in order; '1'..'9' are days 1..9.
constexpr std::string_view kDayLetters = "ABCDEFGHJKLMNPRSTVWXY0";

// Months 1 to 9 are digits and 10 to 12 are 'A' to 'C'; lowercase codes are not accepted.
std::optional<std::uint32_t> month_from_code(char c) {
  if (c >= '1' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'C') return 10 + (c - 'A');
  return std::nullopt;
}

// A letter gives 10 plus its index in kDayLetters, e.g. 'K' at index 9 gives day 19 and '0' at
// index 21 gives day 31.
std::optional<std::uint32_t> day_from_code(char c) {
  if (c >= '1' && c <= '9') return c - '0';
  const auto at = kDayLetters.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint32_t>(10 + at);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

template <typename Visit>
void for_each_piece(std::string_view text, Visit&& visit) {
  while (true) {
    const auto comma = text.find(',');
    // Pieces that are empty after trim_white_space are dropped, so "a,,b" yields two pieces.
    const auto piece = trim_white_space(text.substr(0, comma));
    if (!piece.empty()) visit(piece);
    // On the last piece find returns npos, and substr(0, npos) has already taken the whole rest.
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// The three code characters of a serial, or nothing. A code must be three whole characters, so
// any byte of a multi-byte character inside the range rules it out.
std::optional<std::string_view> date_code(std::string_view piece) {
  const auto dash = piece.find('-');
  std::string_view code;
  // With a dash at index 3 or later, the code is the three characters just before the first dash;
  // a dash nearer the start falls through to the fixed position.
  if (dash != std::string_view::npos && dash >= 3) {
    code = piece.substr(dash - 3, 3);
  } else {
    // Without a usable dash, the code sits at indexes 6 to 8 and must contain at least one ASCII
    // letter to count.
    if (piece.size() < 9) return std::nullopt;
    code = piece.substr(6, 3);
    if (std::none_of(code.begin(), code.end(), is_ascii_letter)) return std::nullopt;
  }
  // Bytes with the high bit set belong to multi-byte UTF-8 characters, so the code is refused
  // rather than decoded from part of a character.
  if (std::any_of(code.begin(), code.end(), [](char c) { return (c & 0x80) != 0; })) {
    return std::nullopt;
  }
  return code;
}

std::optional<std::string> production_date(std::string_view piece) {
  const auto code = date_code(piece);
  if (!code) return std::nullopt;
  auto year = year_from_code((*code)[0]);
  // A lowercase year letter is retried in uppercase by subtracting 32, the ASCII case offset.
  if (!year && (*code)[0] >= 'a' && (*code)[0] <= 'z') year = year_from_code((*code)[0] - 32);
  const auto month = month_from_code((*code)[1]);
  const auto day = day_from_code((*code)[2]);
  // Any unknown character drops the serial. No calendar check is made, so day 31 is accepted with
  // every month.
  if (!year || !month || !day) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", *year, *month, *day);
}

}  // namespace

std::optional<std::uint32_t> year_from_code(char code) {
  for (const auto& [c, year] : CELL_SN_YEAR_CODES) {
    if (c == code) return year;
  }
  return std::nullopt;
}

std::vector<std::string> split_cell_serials(std::string_view text) {
  std::vector<std::string> pieces;
  for_each_piece(text, [&](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

std::vector<std::string> cell_production_dates(std::string_view text) {
  std::vector<std::string> dates;
  for_each_piece(text, [&](std::string_view piece) {
    // Serials without a readable code are skipped, so the result can be shorter than
    // split_cell_serials' and need not line up with it index by index.
    if (auto date = production_date(piece)) dates.push_back(std::move(*date));
  });
  return dates;
}

}  // namespace kuvra::protocol
