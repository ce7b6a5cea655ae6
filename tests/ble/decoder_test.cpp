/*
 * Tests the notification decoder through its one entry point: each feed hands a notification's
 * bytes to ble_parse_notification under a characteristic key, and the decoder keeps a reassembly
 * buffer per key. It applies each complete record to raw_realtime, device_info or alarm_list at
 * once and raises info_changed, alarms_changed or cycle_end. The cases cover prefix bytes, an
 * optional two-byte trailer, records cut across notifications, the buffer limit, list caps, info
 * items and alarm rules.
 */
#include <gtest/gtest.h>

#include "../protocol/test_bytes.hpp"
#include "device/ble/ble_decoder.hpp"
#include "device/ble/ble_frame.hpp"

namespace kuvra::device::ble {
namespace {

using protocol::testing::hex;
using Cells = std::vector<std::uint32_t>;

const std::string kKey = "0000fff1-0000-1000-8000-00805f9b34fb";

void feed(BleDecoder& d, const Bytes& bytes, const std::string& key = kKey) {
  ble_parse_notification(d, key, bytes);
}

Bytes& buffer(BleDecoder& d, const std::string& key = kKey) { return d.reassembly_buffers[key]; }

// The request builders end with the 16-bit little-endian sum of the bytes before it: 80+01+02
// gives 83 00, and 91+04+80+85+74+67 is 0x275, written 75 02.
TEST(BleFrame, RequestsCarryTheirSumTrailer) {
  EXPECT_EQ(ble_request_open(), hex("80 01 02 83 00"));
  EXPECT_EQ(ble_request_device_info(), hex("80 01 04 85 00"));
  EXPECT_EQ(ble_request_time_sync(0x67748580), hex("91 04 80 85 74 67 75 02"));
  // The sum wraps rather than saturating: 300 × 0xFF is 76500, which keeps 10964; 258 × 0xFF is
  // 65790, just past 65535, which keeps 254.
  const Bytes many(300, 0xFF);
  EXPECT_EQ(ble_checksum16(many), (300 * 0xFF) & 0xFFFF);
  EXPECT_EQ(ble_checksum16(Bytes(258, 0xFF)), (258 * 0xFF) % 65536);
}

// Each notification alone in a fresh decoder, with the cell voltages or soc/power it must yield.
TEST(BleDecoderFraming, FramingsPrefixesTrailersAndStrayBytes) {
  // A record is a type byte, a length byte and that many value bytes. In the first case
  // 01+05+02+74+0E+80+0E is 280, 0x118, so the trailer 18 01 is the sum. A trailer 12 34 that is
  // neither sum nor zeros leaves soc unapplied and one byte dropped, five left. A length of 0xC9,
  // 201, drops all three bytes.
  const struct {
    const char* name;
    const char* bytes;
    Cells cells;
    std::uint8_t soc;
    std::uint32_t power;
    std::size_t left;  // bytes that stay buffered
  } cases[] = {
      {"trailer is the sum", "01 05 02 74 0E 80 0E 18 01", {3700, 3712}, 0, 0, 0},
      {"zero trailer", "01 05 02 74 0E 80 0E 00 00", {3700, 3712}, 0, 0, 0},
      {"no trailer at buffer end", "01 05 02 74 0E 80 0E", {3700, 3712}, 0, 0, 0},
      {"cut inside the value waits", "01 05 02 74", {}, 0, 0, 4},
      {"two foreign bytes before", "AA 55 07 01 50 58 00", {}, 80, 0, 0},
      {"stray byte before", "FF 05 04 E8 03 00 00 F4 00", {}, 0, 1000, 0},
      {"two records, trailers", "07 01 50 58 00 05 04 E8 03 00 00 F4 00", {}, 80, 1000, 0},
      {"two records, none", "07 01 50 05 04 E8 03 00 00", {}, 80, 1000, 0},
      {"misframed after a bad trailer", "07 01 50 12 34 EE", {}, 0, 0, 5},
      {"lone known type byte waits", "07", {}, 0, 0, 1},
      {"lone unknown byte dropped", "EE", {}, 0, 0, 0},
      {"length over 200 is no record", "01 C9 00", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleDecoder d;
    feed(d, hex(c.bytes));
    EXPECT_EQ(d.raw_realtime.cell_voltages, c.cells);
    EXPECT_EQ(d.raw_realtime.soc, c.soc);
    EXPECT_EQ(d.raw_realtime.power, c.power);
    EXPECT_EQ(buffer(d).size(), c.left);
  }
}

// Chosen so that no cut makes a prefixed framing fit by chance: the alarm's cell index 12 reads as
// a length reaching past the record.
const Bytes kStream =
    hex("01 05 02 74 0E 80 0E 18 01 "         // cells, sum trailer
        "A0 55 07 01 50 58 00 "               // soc with a prefix and trailer
        "05 04 E8 03 00 00 "                  // power, no trailer
        "60 09 02 0C 05 00 80 85 74 67 01");  // alarm, no trailer

void expect_whole_stream(const BleDecoder& d) {
  EXPECT_EQ(d.raw_realtime.cell_voltages, (Cells{3700, 3712}));
  EXPECT_EQ(d.raw_realtime.soc, 80);
  EXPECT_EQ(d.raw_realtime.power, 1000u);
  ASSERT_EQ(d.alarm_list.size(), 1u);
  EXPECT_EQ(d.alarm_list[0], (protocol::AlarmItem{2, 12, 5, 0, 0x67748580, 1}));
}

// Cuts run from 0 to the full size, so one of the two notifications is empty at each end; the
// empty buffer afterwards shows nothing was left waiting.
TEST(BleDecoderFraming, AStreamSplitAtEveryByteDecodesTheSame) {
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    SCOPED_TRACE(cut);
    BleDecoder d;
    feed(d, Bytes(kStream.begin(), kStream.begin() + cut));
    feed(d, Bytes(kStream.begin() + cut, kStream.end()));
    expect_whole_stream(d);
    EXPECT_TRUE(buffer(d).empty());
  }
}

// A record split right after its type byte waits for the rest, and a trailer that arrives in the
// next notification is taken as the trailer of the record before it, so even one byte per
// notification decodes the whole stream.
TEST(BleDecoderFraming, OneBytePerNotificationDecodesTheStream) {
  BleDecoder d;
  for (std::uint8_t b : kStream) feed(d, Bytes{b});
  expect_whole_stream(d);
  EXPECT_TRUE(buffer(d).empty());
}

// The cells record ends its notification without a trailer, so it is applied at once; a sum or
// zeros opening the next notification must then be consumed as its trailer, never read as a
// record.
TEST(BleDecoderFraming, TrailerInTheNextNotification) {
  const struct {
    const char* name;
    const char* second;
    std::uint8_t soc;
    std::uint32_t power;
  } cases[] = {
      {"its sum", "18 01 07 01 50 58 00", 80, 0},
      {"zeros", "00 00 07 01 50", 80, 0},
      {"no trailer at all", "07 01 50", 80, 0},
      {"sum alone, then the next record", "18 01", 0, 0},
      {"prefixed next record", "AA 55 05 04 E8 03 00 00", 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleDecoder d;
    feed(d, hex("01 05 02 74 0E 80 0E"));
    EXPECT_EQ(d.raw_realtime.cell_voltages, (Cells{3700, 3712}));  // applied at once
    feed(d, hex(c.second));
    EXPECT_EQ(d.raw_realtime.cell_voltages, (Cells{3700, 3712}));
    EXPECT_EQ(d.raw_realtime.soc, c.soc);
    EXPECT_EQ(d.raw_realtime.power, c.power);
    EXPECT_TRUE(buffer(d).empty());
  }
}

// The halves of a cells record and a soc record are interleaved across two keys, and each
// completes only because each key keeps its own buffer.
TEST(BleDecoderFraming, EachCharacteristicReassemblesOnItsOwn) {
  BleDecoder d;
  const std::string other = "0000fff2-0000-1000-8000-00805f9b34fb";
  feed(d, hex("01 05 02 74"), kKey);
  feed(d, hex("07 01"), other);
  feed(d, hex("0E 80 0E 18 01"), kKey);
  feed(d, hex("50 58 00"), other);
  EXPECT_EQ(d.raw_realtime.cell_voltages, (Cells{3700, 3712}));
  EXPECT_EQ(d.raw_realtime.soc, 80);
}

Bytes repeated(const char* record, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) {
    const Bytes one = hex(record);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

Bytes cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The edges of the framing rules, each alone in a fresh decoder.
TEST(BleDecoderFraming, EdgesOfTheFramingRules) {
  // 1023 four-byte soc records plus one more make exactly 4096 bytes, and the last, soc 0x50,
  // wins. 1024 plus a lone 07 make 4097, so the buffer is discarded undecoded and soc stays 0. In
  // 07 01 88 90 00 the sum 07+01+88 is 0x90, so 90 00 is the trailer and cycle_end stays false.
  const struct {
    const char* name;
    Bytes bytes;
    std::uint8_t soc;
    bool cycle_end;
    std::size_t alarms;
    std::size_t left;  // bytes that stay buffered
  } cases[] = {
      {"a buffer of exactly 4096 bytes is decoded",
       cat(repeated("07 02 51 00", 1023), hex("07 02 50 00")), 80, false, 0, 0},
      {"one byte more and it is emptied whole", cat(repeated("07 02 51 00", 1024), hex("07")), 0,
       false, 0, 0},
      {"the longest value, 200 bytes", cat(hex("07 C8 50"), Bytes(199, 0x00)), 80, false, 0, 0},
      // Without a trailer an alarm of 9 value bytes needs no known type after it.
      {"alarm of 9 bytes before a stray byte", hex("60 09 02 0C 05 00 80 85 74 67 01 FF"), 0, false,
       1, 0},
      {"alarm of 8 bytes before a stray byte waits", hex("60 08 02 0C 05 00 80 85 74 67 FF"), 0,
       false, 0, 11},
      // EE 00 is no record: the bytes wait for the prefixed A0 record they may start.
      {"length 0 of an unknown type", hex("EE 00 A0 55 07 01 50"), 0, false, 0, 7},
      // With a trailer first, 90 00 is this record's sum, not a cycle end after it.
      {"a trailer before no trailer", hex("07 01 88 90 00"), 0x88, false, 0, 0},
      {"0x91 is a known type", hex("07 01 50 91"), 80, false, 0, 1},
      {"0x63 is a known type", hex("07 01 50 63"), 80, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BleDecoder d;
    feed(d, c.bytes);
    EXPECT_EQ(d.raw_realtime.soc, c.soc);
    EXPECT_EQ(d.cycle_end, c.cycle_end);
    EXPECT_EQ(d.alarm_list.size(), c.alarms);
    EXPECT_EQ(buffer(d).size(), c.left);
  }
}

// The two header bytes and 4095 zeros reach 4097, one past the 4096 shown decoded above, so the
// buffer is emptied; the soc record after it shows decoding resumes cleanly.
TEST(BleDecoderFraming, OversizedBufferIsEmptied) {
  BleDecoder d;
  feed(d, hex("01 C8"));  // waits for 200 value bytes
  feed(d, Bytes(4095, 0x00));
  EXPECT_TRUE(buffer(d).empty());
  feed(d, hex("07 01 50"));
  EXPECT_EQ(d.raw_realtime.soc, 80);
}

// Counts can exceed what is kept: eight cells keep six, four temperatures three, three inputs two,
// five outputs four. Entries are little-endian with temperatures and currents signed, so FB FF is
// -5 and 00 80 is -32768.
TEST(BleDecoderRealtime, ListsAreCappedAndReplacedWhole) {
  BleDecoder d;
  feed(d, hex("01 11 08 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00"));
  EXPECT_EQ(d.raw_realtime.cell_voltages, (Cells{1, 2, 3, 4, 5, 6}));
  feed(d, hex("02 09 04 FB FF 02 00 03 00 04 00"));
  EXPECT_EQ(d.raw_realtime.temperatures, (std::vector<std::int16_t>{-5, 2, 3}));
  feed(d, hex("03 10 03 01 88 13 00 80 02 10 27 FF FF 03 01 00 02 00"));
  EXPECT_EQ(d.raw_realtime.in_types, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(d.raw_realtime.in_voltages, (std::vector<std::uint32_t>{5000, 10000}));
  EXPECT_EQ(d.raw_realtime.in_currents, (std::vector<std::int16_t>{-32768, -1}));
  Bytes out = hex("04 1A 05");
  for (int i = 0; i < 5; ++i) {
    for (std::uint8_t b : hex("01 10 00 20 00")) out.push_back(b);
  }
  feed(d, out);
  EXPECT_EQ(d.raw_realtime.out_types.size(), 4u);
  EXPECT_EQ(d.raw_realtime.out_currents, (std::vector<std::int16_t>(4, 32)));
  feed(d, hex("01 05 02 74 0E 80 0E"));
  EXPECT_EQ(d.raw_realtime.cell_voltages, (Cells{3700, 3712}));  // replaced, not appended
  EXPECT_EQ(d.raw_realtime.temperatures.size(), 3u);             // untouched
  // A count of zero with no entries empties the list instead of being ignored.
  feed(d, hex("01 01 00"));
  EXPECT_TRUE(d.raw_realtime.cell_voltages.empty());
  feed(d, hex("06 04 10 27 00 00 08 01 63"));
  EXPECT_EQ(d.raw_realtime.energy, 10000u);
  EXPECT_EQ(d.raw_realtime.soh, 99);
  // 90 00 that is not the sum trailer of a record before it marks the end of a cycle.
  feed(d, hex("90 00"));
  EXPECT_TRUE(d.cycle_end);
}

// Each item writes one text field and sets info_changed. The six- and three-byte date forms give
// the same text while a two-byte one leaves it empty, numbers become decimal text, padding zeros
// and spaces are dropped, and FF FE or FE FF select little- or big-endian UTF-16.
TEST(BleDecoderInfo, ItemsSetTheirFields) {
  const struct {
    const char* bytes;
    std::string protocol::DeviceInfo::*field;
    std::string expected;
  } texts[] = {
      {"24 06 02 05 00 01 01 05", &protocol::DeviceInfo::production_date, "20250115"},
      {"24 03 25 01 15", &protocol::DeviceInfo::production_date, "20250115"},
      {"24 02 25 01", &protocol::DeviceInfo::production_date, ""},
      {"41 04 03 01 00 00", &protocol::DeviceInfo::protocol_chip_version, "259"},
      {"47 01 07", &protocol::DeviceInfo::firmware_version, "7"},
      {"43 03 10 27 01", &protocol::DeviceInfo::mcu_chip_version, "10000"},
      {"21 06 00 00 41 42 20 00", &protocol::DeviceInfo::manufacturer, "AB"},
      {"22 03 E5 9E 8B", &protocol::DeviceInfo::model, "型"},
      // UTF-16 texts are decoded whole: a last ASCII character keeps its zero byte.
      {"23 09 00 FF FE 41 00 42 00 00 00", &protocol::DeviceInfo::serial_number, "AB"},
      {"31 06 FE FF 00 41 00 5A", &protocol::DeviceInfo::battery_maker, "AZ"},
      {"33 08 FF FE 31 00 2C 00 00 00", &protocol::DeviceInfo::cell_serial_text, "1,"},
      {"32 04 FE FF 4E 00", &protocol::DeviceInfo::battery_model, "一"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.bytes);
    BleDecoder d;
    feed(d, hex(c.bytes));
    EXPECT_EQ(d.device_info.*c.field, c.expected);
    EXPECT_TRUE(d.info_changed);
  }
}

// Numbers are little-endian: 10 27 00 00 is 10000 and 2C 01 00 00 is 300.
TEST(BleDecoderInfo, NumbersSerialsAndFlags) {
  BleDecoder d;
  feed(d, hex("25 04 10 27 00 00 26 01 05 28 04 2C 01 00 00 40 04 80 85 74 67"));
  EXPECT_EQ(d.device_info.rated_energy, 10000u);
  EXPECT_EQ(d.device_info.safety_years, 5);
  EXPECT_EQ(d.device_info.cycle_count, 300u);
  EXPECT_EQ(d.device_info.device_timestamp, 0x67748580u);

  // 34 sets the serial list to ABC, 3A replaces it with DE, and 36 grows it to three entries with
  // the one between empty.
  feed(d, hex("34 04 01 41 42 43"));
  EXPECT_EQ(d.device_info.cell_serials, (std::vector<std::string>{"ABC"}));
  feed(d, hex("3A 03 02 44 45"));
  EXPECT_EQ(d.device_info.cell_serials, (std::vector<std::string>{"DE"}));
  feed(d, hex("36 01 5A"));
  EXPECT_EQ(d.device_info.cell_serials, (std::vector<std::string>{"DE", "", "Z"}));

  // Each only sets info_changed and leaves every field default, including 25 with one value byte
  // where rated energy takes four.
  for (const char* bytes : {"29 02 01 02", "25 01 05", "30 00"}) {
    SCOPED_TRACE(bytes);
    BleDecoder flags;
    feed(flags, hex(bytes));
    EXPECT_TRUE(flags.info_changed);
    EXPECT_EQ(flags.device_info, protocol::DeviceInfo{});
  }
  // Records that carry no device info are consumed whole and leave info_changed false.
  BleDecoder other;
  feed(other, hex("63 01 00 80 00 A0 01 01"));
  EXPECT_FALSE(other.info_changed);
  EXPECT_TRUE(buffer(other).empty());
}

// Type 20 wraps items with their own code, length and value: 01 03 AB1 sets the model, and 03 with
// 10 27 00 00 sets the rated energy.
TEST(BleDecoderInfo, NestedList) {
  BleDecoder d;
  feed(d, hex("20 0B 01 03 41 42 31 03 04 10 27 00 00"));
  EXPECT_EQ(d.device_info.model, "AB1");
  EXPECT_EQ(d.device_info.rated_energy, 10000u);
  EXPECT_TRUE(d.info_changed);

  BleDecoder more;
  // manufacturer, an info code passed on (cycle count), a too-long last item that ends the list
  feed(more, hex("20 0E 02 01 58 28 04 05 00 00 00 22 09 41 42 43"));
  EXPECT_EQ(more.device_info.manufacturer, "X");
  EXPECT_EQ(more.device_info.cycle_count, 5u);
  EXPECT_EQ(more.device_info.model, "");
  BleDecoder empty;
  feed(empty, hex("20 00"));
  EXPECT_TRUE(empty.info_changed);
}

// The cases reject type 61 with a zero timestamp, types 60 and 62 with a zero value, and type 62
// with eight value bytes; F6 FF reads as -10 under 61 but FF FF as 65535 under 60.
TEST(BleDecoderAlarms, RulesOfTheThreeTypes) {
  const struct {
    const char* bytes;
    bool accepted;
    protocol::AlarmItem alarm;
  } cases[] = {
      {"61 09 05 02 F6 FF 80 85 74 67 01", true, {4, 2, -10, 0, 0x67748580, 1}},
      {"61 09 05 02 00 00 80 85 74 67 01", true, {3, 2, 0, 0, 0x67748580, 1}},
      {"61 09 05 02 F6 FF 00 00 00 00 01", false, {}},
      {"60 09 02 01 FF FF 01 00 00 00 00", true, {2, 1, 65535, 0, 1, 0}},
      {"60 09 05 01 10 00 01 00 00 00 00", true, {1, 1, 16, 0, 1, 0}},
      {"60 09 02 01 00 00 01 00 00 00 00", false, {}},
      {"62 09 02 04 07 00 01 00 00 00 03", true, {1, 4, 7, 0, 1, 3}},
      {"62 09 02 04 00 00 01 00 00 00 03", false, {}},
      {"62 08 02 04 07 00 01 00 00 00", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    BleDecoder d;
    feed(d, hex(c.bytes));
    EXPECT_EQ(d.alarms_changed, c.accepted);
    if (c.accepted) {
      ASSERT_EQ(d.alarm_list.size(), 1u);
      EXPECT_EQ(d.alarm_list[0], c.alarm);
    } else {
      EXPECT_TRUE(d.alarm_list.empty());
    }
  }
}

// A type 62 alarm with the nonzero value 7 and t little-endian, so alarms differing only in t are
// distinct.
Bytes alarm_with_time(std::uint32_t t) {
  return Bytes{0x62,
               0x09,
               0x00,
               0x01,
               0x07,
               0x00,
               static_cast<std::uint8_t>(t),
               static_cast<std::uint8_t>(t >> 8),
               static_cast<std::uint8_t>(t >> 16),
               static_cast<std::uint8_t>(t >> 24),
               0x01};
}

// Repeats are checked against the whole list; alarms_changed is cleared by hand so the last feed
// shows a repeat leaves it unset.
TEST(BleDecoderAlarms, RepeatsOfAnyListedAlarmAreDropped) {
  BleDecoder d;
  feed(d, alarm_with_time(1));
  feed(d, alarm_with_time(1));
  EXPECT_EQ(d.alarm_list.size(), 1u);
  feed(d, alarm_with_time(2));
  d.alarms_changed = false;
  feed(d, alarm_with_time(1));  // equal to the first, not the last: still a repeat
  EXPECT_EQ(d.alarm_list.size(), 2u);
  EXPECT_FALSE(d.alarms_changed);
}

// Of 501 distinct alarms the oldest, timestamp 1, is dropped from the front; the rest stay in
// arrival order.
TEST(BleDecoderAlarms, ListKeepsTheNewest500) {
  BleDecoder d;
  for (std::uint32_t t = 1; t <= 501; ++t) feed(d, alarm_with_time(t));
  ASSERT_EQ(d.alarm_list.size(), BLE_ALARM_LIMIT);
  EXPECT_EQ(d.alarm_list.front().timestamp, 2u);
  EXPECT_EQ(d.alarm_list.back().timestamp, 501u);
}

}  // namespace
}  // namespace kuvra::device::ble
