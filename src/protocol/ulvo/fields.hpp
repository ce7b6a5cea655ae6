#pragma once
// Decoders for the compact fields of device-information replies: multi-part text items, versions,
// Unix times, battery chemistry codes and BCD dates.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kuvra::protocol {

// A payload is one part of a multi-part item when it reads as (index, count, bytes...) with a
// count of 2..10 and an index below the count; any other payload is a whole item.
bool is_item_part(std::span<const std::uint8_t> payload);

// Collects the parts of one multi-part item. Parts are kept by index, so a retransmitted part
// replaces its earlier copy; the item is complete once every index below the count is present,
// and it is joined in index order whatever order the parts came in.
class PartAssembler {
 public:
  void reset();
  // Drops what was collected and starts an item of `tag` announced with `count` parts.
  void reset_for(std::uint8_t tag, std::uint8_t count);
  // `payload` includes its two-byte header. Indices at or above the count are ignored.
  void push_part(std::uint8_t index, std::span<const std::uint8_t> payload);
  bool complete() const;
  Bytes join_parts() const;

  std::uint8_t tag() const { return tag_; }
  std::uint8_t part_count() const { return part_count_; }

 private:
  std::uint8_t tag_ = 0;
  std::uint8_t part_count_ = 0;
  std::vector<std::optional<Bytes>> parts_;
};

// The bytes of an item once they are all there: a whole payload at once, a multi-part item when
// its last missing part arrives (the assembler is then reset). A part of another tag or count
// than the item being collected drops that item and starts a new one.
std::optional<Bytes> collect_item(PartAssembler& assembler, std::uint8_t tag,
                                  std::span<const std::uint8_t> payload);

// collect_item, decoded as device text.
std::optional<std::string> read_tlv_string(PartAssembler& assembler, std::uint8_t tag,
                                           std::span<const std::uint8_t> payload);

// "a.b.c.d" from the most significant byte down; 0 gives the empty text.
std::string format_version(std::uint32_t value);

// Unix seconds in the computer's local time zone, "%Y-%m-%d %H:%M:%S".
std::string format_timestamp(std::uint32_t seconds);

std::string battery_type_name(std::uint8_t code);

// The two nibbles as decimal numbers side by side; nibbles above 9 print as two digits.
std::string format_bcd_pair(std::uint8_t value);
std::string format_bcd_date(std::uint8_t year, std::uint8_t month, std::uint8_t day);

}  // namespace kuvra::protocol
