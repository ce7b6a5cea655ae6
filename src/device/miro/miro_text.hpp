#pragma once
// Text handling of the MIRO family: port names as libqs4410 lists them and the fixed text fields
// of the product-information block and of QSDeviceInfo.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/utf8_text.hpp"

namespace kuvra::device {

// Device text of a product-information field: the first `n` bytes, cut at the first NUL, without
// trailing 0x00/0xFF padding, decoded as device text and trimmed.
std::string miro_decode_text(std::span<const std::uint8_t> bytes, std::size_t n);

// `miro_decode_text` of block[offset, offset + length); empty when the range leaves the block.
std::string miro_text_field(std::span<const std::uint8_t> block, std::size_t offset,
                            std::size_t length);

// Device text of a fixed NUL-terminated field of `size` bytes, neither trimmed nor stripped.
std::string miro_info_text(const char* field, std::size_t size);

// The production date field as "YYYY-MM-DD" from its first eight ASCII digits, or empty when
// there are fewer or they do not form a plausible date.
std::string miro_production_date(std::span<const std::uint8_t> field);

}  // namespace kuvra::device
