/*
 * Helpers for device reply fields. collect_item gathers multi-part items in a caller-owned
 * PartAssembler, which keeps one tag's parts across calls until all have arrived. The parts are
 * then joined and decoded as device text. Small formatters turn version words, Unix times, battery
 * codes and BCD dates into display text.
 */
#include "protocol/ulvo/fields.hpp"

#include <fmt/format.h>

#include <ctime>

#include "protocol/ulvo/device_text.hpp"

namespace kuvra::protocol {

bool is_item_part(std::span<const std::uint8_t> payload) {
  // Byte 0 is the part index and byte 1 the count, 2 to 10: 01 03 is the second of three parts.
  // Any payload whose first two bytes fit this is taken as a part.
  return payload.size() > 1 && payload[1] >= 2 && payload[1] <= 10 && payload[0] < payload[1];
}

void PartAssembler::reset() { reset_for(0, 0); }

void PartAssembler::reset_for(std::uint8_t tag, std::uint8_t count) {
  // A new tag or count discards every stored part and opens count empty slots.
  tag_ = tag;
  part_count_ = count;
  parts_.assign(count, std::nullopt);
}

void PartAssembler::push_part(std::uint8_t index, std::span<const std::uint8_t> payload) {
  if (index >= parts_.size()) return;
  // The two header bytes are dropped; a part of exactly two bytes stores an empty piece that still
  // counts as received, and a repeated index overwrites the earlier piece.
  const auto text = payload.size() > 2 ? payload.subspan(2) : std::span<const std::uint8_t>{};
  parts_[index] = Bytes(text.begin(), text.end());
}

bool PartAssembler::complete() const {
  // A reset assembler has no slots and is never complete.
  if (parts_.empty()) return false;
  for (const auto& part : parts_) {
    if (!part) return false;
  }
  return true;
}

Bytes PartAssembler::join_parts() const {
  Bytes joined;
  for (const auto& part : parts_) {
    // Parts are joined in index order, whatever order they arrived in.
    if (part) joined.insert(joined.end(), part->begin(), part->end());
  }
  return joined;
}

std::optional<Bytes> collect_item(PartAssembler& assembler, std::uint8_t tag,
                                  std::span<const std::uint8_t> payload) {
  // A payload that is not a part is a complete item by itself and leaves the assembler untouched.
  if (!is_item_part(payload)) return Bytes(payload.begin(), payload.end());
  const std::uint8_t index = payload[0], count = payload[1];
  if (assembler.tag() != tag || assembler.part_count() != count) assembler.reset_for(tag, count);
  assembler.push_part(index, payload);
  if (!assembler.complete()) return std::nullopt;
  Bytes joined = assembler.join_parts();
  // Cleared after completion so the next item of the same tag starts with empty slots.
  assembler.reset();
  return joined;
}

std::optional<std::string> read_tlv_string(PartAssembler& assembler, std::uint8_t tag,
                                           std::span<const std::uint8_t> payload) {
  auto item = collect_item(assembler, tag, payload);
  if (!item) return std::nullopt;
  return decode_device_text(*item);
}

std::string format_version(std::uint32_t value) {
  if (value == 0) return {};
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                     value & 0xFF);
}

std::string format_timestamp(std::uint32_t seconds) {
  // Converts in the local time zone; strftime returns 0 if the text did not fit, which gives an
  // empty string.
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

std::string battery_type_name(std::uint8_t code) {
  switch (code) {
    case 0:
      return {};
    case 1:
      return "锂离子";
    case 2:
      return "锂聚合物";
    case 3:
      return "磷酸铁锂";
    case 4:
      return "三元锂";
    default:
      // Codes above 4 keep their number visible: 7 gives "未知(7)".
      return fmt::format("未知({})", code);
  }
}

std::string format_bcd_pair(std::uint8_t value) {
  // Each nibble becomes one decimal digit, so 0x07 gives "07" and the leading zero is kept.
  return fmt::format("{}{}", value >> 4, value & 0x0F);
}

std::string format_bcd_date(std::uint8_t year, std::uint8_t month, std::uint8_t day) {
  // The century is fixed at 20, placed before the two BCD year digits.
  return fmt::format("20{}-{}-{}", format_bcd_pair(year), format_bcd_pair(month),
                     format_bcd_pair(day));
}

}  // namespace kuvra::protocol
