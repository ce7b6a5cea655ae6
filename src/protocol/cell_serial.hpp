#pragma once
// Cell serial numbers carry their production date as a three-character code: year, month, day.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvra::protocol {

// (code character, year), searched in this order.
extern const std::pair<char, std::uint32_t> CELL_SN_YEAR_CODES[30];

std::optional<std::uint32_t> year_from_code(char code);

// Split at every ',', each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> split_cell_serials(std::string_view text);

// "YYYY-MM-DD" for each comma-separated serial whose date code decodes, in order.
std::vector<std::string> cell_production_dates(std::string_view text);

}  // namespace kuvra::protocol
