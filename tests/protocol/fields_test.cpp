/*
 * Tests read_tlv_string with its PartAssembler, which joins a string sent in index/count-prefixed
 * parts. It also tests decode_device_text, which picks UTF-8, UTF-16 by byte-order mark, or
 * GBK/GB18030 and yields valid UTF-8 for each input shown. The version, chemistry, BCD date and
 * timestamp formatters are covered too. The assembler is state carried across read_tlv_string
 * calls: it holds one tag's pending parts, returns nullopt until every index has arrived, and goes
 * idle once the item is returned.
 */
#include "protocol/ulvo/fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pinned_time_zone.hpp"
#include "protocol/ulvo/device_text.hpp"
#include "test_bytes.hpp"

namespace kuvra::protocol {
namespace {
using testing::hex;

// One payload arriving under a tag, written as spaced hex.
struct Arrival {
  std::uint8_t tag;
  const char* payload;
};

struct AssemblyCase {
  const char* name;
  std::vector<Arrival> arrivals;
  // What read_tlv_string gives for each arrival, nullopt while the item is incomplete.
  std::vector<std::optional<std::string>> results;
};

// A payload is a part only when it starts with an index below a count between two and ten.
// Otherwise, including payloads under two bytes, the whole payload is the string. A part under
// another tag, or a new count, discards the pending item. Parts join in index order before
// decoding, so a character split across parts survives.
TEST(ReadTlvString, AssemblesItemsByIndex) {
  const AssemblyCase cases[] = {
      {"two parts in order", {{0x21, "00 02 41 42"}, {0x21, "01 02 43"}}, {std::nullopt, "ABC"}},
      {"whole payload", {{0x21, "41 42"}}, {"AB"}},
      {"empty payload", {{0x21, ""}}, {""}},
      {"one byte", {{0x21, "41"}}, {"A"}},
      {"index not below count",
       {{0x21, "05 02 41"}},
       {"\x05\x02"
        "A"}},
      {"count above ten",
       {{0x21, "00 0B 41"}},
       {std::string("\x00\x0B"
                    "A",
                    3)}},
      {"count below two",
       {{0x21, "00 01 41"}},
       {std::string("\x00\x01"
                    "A",
                    3)}},
      {"a part of another tag drops the item",
       {{0x21, "00 02 41"}, {0x22, "00 02 42"}, {0x22, "01 02 43"}},
       {std::nullopt, std::nullopt, "BC"}},
      {"a new count restarts the item",
       {{0x21, "00 03 41"}, {0x21, "00 02 42"}, {0x21, "01 02 43"}},
       {std::nullopt, std::nullopt, "BC"}},
      {"multi-byte characters split across parts",
       {{0x21, "00 02 E4 B8"}, {0x21, "01 02 AD"}},
       {std::nullopt, "中"}},
      // Sound assembly: the item waits for every index and joins them in index order.
      {"last part first", {{0x21, "01 02 43"}, {0x21, "00 02 41 42"}}, {std::nullopt, "ABC"}},
      {"repeated part replaces, gap keeps waiting",
       {{0x21, "00 03 41"}, {0x21, "00 03 42"}, {0x21, "02 03 43"}, {0x21, "01 03 44"}},
       {std::nullopt, std::nullopt, std::nullopt, "BDC"}},
      {"retransmitted last part after completion starts afresh",
       {{0x21, "00 02 41"}, {0x21, "01 02 42"}, {0x21, "01 02 42"}},
       {std::nullopt, "AB", std::nullopt}},
  };
  // A fresh assembler per case keeps one case's pending parts out of the next.
  for (const auto& c : cases) {
    PartAssembler assembler;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      EXPECT_EQ(read_tlv_string(assembler, c.arrivals[i].tag, hex(c.arrivals[i].payload)),
                c.results[i])
          << c.name << ", arrival " << i;
    }
  }
}

// Once an item completes, the tag and part count reset to zero, and the assembler reports neither
// an item nor parts.
TEST(PartAssembler, IsIdleAfterAnItemCompletes) {
  PartAssembler assembler;
  read_tlv_string(assembler, 0x31, hex("00 02 41"));
  EXPECT_EQ(assembler.tag(), 0x31);
  EXPECT_EQ(assembler.part_count(), 2);
  read_tlv_string(assembler, 0x31, hex("01 02 42"));
  EXPECT_EQ(assembler.tag(), 0);
  EXPECT_EQ(assembler.part_count(), 0);
  EXPECT_FALSE(assembler.complete());
  EXPECT_TRUE(assembler.join_parts().empty());
}

struct TextCase {
  const char* name;
  const char* bytes;
  std::string text;
};

// Valid UTF-8 is kept as is, its mark included. Otherwise FF FE or FE FF selects UTF-16, EF BB BF
// selects UTF-8 with replacements, and anything else is read as GBK/GB18030. Broken input becomes
// U+FFFD, and an ASCII byte that breaks a multi-byte form is kept.
TEST(DecodeDeviceText, PicksTheEncoding) {
  const TextCase cases[] = {
      {"empty", "", ""},
      {"valid UTF-8", "E4 B8 AD", "中"},
      {"UTF-8 keeps its byte-order mark", "EF BB BF 41",
       "\uFEFF"
       "A"},
      {"GBK", "D6 D0", "中"},
      {"GBK with ASCII", "41 D6 D0 B9 FA 42", "A中国B"},
      {"UTF-16LE by mark", "FF FE 2D 4E", "中"},
      {"UTF-16BE by mark", "FE FF 4E 2D", "中"},
      {"UTF-16LE surrogate pair", "FF FE 3D D8 00 DE", "\U0001F600"},
      {"UTF-16LE odd length", "FF FE 41 00 42", "A\uFFFD"},
      {"UTF-16LE unpaired surrogate", "FF FE 3D D8 41 00",
       "\uFFFD"
       "A"},
      // A lead surrogate and a lone byte both left open at the end are one error, not two.
      {"UTF-16LE lead surrogate then a lone byte", "FF FE 41 00 3D D8 42", "A\uFFFD"},
      {"UTF-16BE lead surrogate at the end", "FE FF 00 41 D8 3D", "A\uFFFD"},
      {"UTF-8 by mark, bad rest", "EF BB BF FF", "\uFFFD"},
      {"UTF-8 by mark, truncated sequence", "EF BB BF 41 E4 B8", "A\uFFFD"},
      {"UTF-8 by mark, surrogate encoding", "EF BB BF ED A0 80", "\uFFFD\uFFFD\uFFFD"},
      {"GBK euro byte", "80 41",
       "\u20AC"
       "A"},
      {"GB18030 four-byte form", "81 30 81 30", "\u0080"},
      {"GB18030 supplementary plane", "90 30 81 30", "\U00010000"},
      {"GBK lead at the end", "41 D6", "A\uFFFD"},
      {"GBK broken by ASCII keeps the ASCII", "D6 20 41", "\uFFFD A"},
      {"GBK 0xFF", "FF 41",
       "\uFFFD"
       "A"},
      {"four-byte form cut short", "81 30 81", "\uFFFD"},
      {"four-byte form with a bad third byte", "81 30 41",
       "\uFFFD"
       "0A"},
  };
  // In the last case only the lead 81 is replaced, and 30 and 41 are read again as the ASCII '0'
  // and 'A'.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_device_text(hex(c.bytes)), c.text) << c.name;
  }
}

// Each decoded text must pass is_valid_utf8, whatever broken forms the input holds.
TEST(DecodeDeviceText, AlwaysGivesValidUtf8) {
  const char* inputs[] = {"D6", "FE 39 FE 39", "A1 7F", "84 31 A4 39", "C0 80 D6 D0 FF"};
  for (const char* input : inputs) {
    const std::string text = decode_device_text(hex(input));
    EXPECT_TRUE(is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}))
        << input;
  }
}

// Versions print one byte per field from high to low, and zero prints as empty. Chemistry codes
// outside 1 to 4 print with their number. BCD nibbles print as decimals, so 0x3A gives "310" and
// 0xFF gives "1515", and the year gets a leading 20.
TEST(Formatters, VersionsChemistryAndBcdDates) {
  EXPECT_EQ(format_version(0x01020304), "1.2.3.4");
  EXPECT_EQ(format_version(0), "");
  EXPECT_EQ(format_version(0xFFFFFFFF), "255.255.255.255");

  const std::pair<std::uint8_t, const char*> chemistries[] = {
      {0, ""}, {1, "锂离子"}, {2, "锂聚合物"}, {3, "磷酸铁锂"}, {4, "三元锂"}, {9, "未知(9)"}};
  for (const auto& [code, name] : chemistries) EXPECT_EQ(battery_type_name(code), name);

  EXPECT_EQ(format_bcd_date(0x24, 0x05, 0x17), "2024-05-17");
  EXPECT_EQ(format_bcd_date(0x25, 0x3A, 0x01), "2025-310-01");
  EXPECT_EQ(format_bcd_pair(0xFF), "1515");
}

using FormatTimestamp = testing::PinnedTimeZone;

// The pinned zone is eight hours ahead of UTC. 0xFFFFFFFF seconds formats without wrapping,
// reaching 2106.
TEST_F(FormatTimestamp, LocalTimeOfUnixSeconds) {
  EXPECT_EQ(format_timestamp(0), "1970-01-01 08:00:00");
  EXPECT_EQ(format_timestamp(1735689600), "2025-01-01 08:00:00");
  EXPECT_EQ(format_timestamp(0xFFFFFFFF), "2106-02-07 14:28:15");
}

}  // namespace
}  // namespace kuvra::protocol
