// Table tests of the MIRO link's pure rules: port names, candidate classes, device texts, dates,
// status and alarm conversions, the time sort and the missing-records test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "device/miro/miro_candidates.hpp"
#include "device/miro/miro_link.hpp"
#include "device/miro/miro_readers.hpp"
#include "device/miro/miro_records.hpp"
#include "device/miro/miro_text.hpp"

namespace kuvra::device {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Names are cut into pieces at characters that are neither letters nor numbers and compared
// case-insensitively. Per these cases, "pb" counts only as a whole piece, so "PBX" and "PB2" fail
// while "USB PB-2" and "pb" match weakly. "mobilepower" without its space does not match at all.
TEST(MiroCandidates, ClassifiesPortNames) {
  const struct {
    std::string_view name;
    MiroMatch match;
  } cases[] = {
      {"Tamiro Port", MiroMatch::Strong},
      {"Mobile Power X", MiroMatch::Strong},
      {"MIRO-1", MiroMatch::Strong},
      {"mobilepower", MiroMatch::None},
      {"USB PB-2", MiroMatch::Weak},
      {"pb", MiroMatch::Weak},
      {"\xEF\xBC\x88PB\xEF\xBC\x89", MiroMatch::Weak},  // full-width brackets separate pieces
      {"PBX 1", MiroMatch::None},
      {"\xE4\xB8\xADpb", MiroMatch::None},  // a CJK letter belongs to the piece
      {"PB\xC2\xB2", MiroMatch::None},      // so does a superscript two (other number)
      {"\xE2\x91\xA0PB", MiroMatch::None},  // and a circled one
      {"PB\xCC\x87", MiroMatch::Weak},      // a combining dot is neither letter nor number
      {"\xC4\xB0PB", MiroMatch::Weak},  // a capital dotted I lower-cases to i and a combining dot
      {"PB2", MiroMatch::None},
      {"ULVO MIDI", MiroMatch::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_miro_port(c.name), c.match) << c.name;
  }
}

// The cases expect each line to give the trimmed text after its first closing bracket. Lines
// without a bracket or with an empty name are skipped, and repeats are dropped in first-seen
// order. A NUL byte ends the list, and a stray 0xFF byte comes out as the UTF-8 replacement
// character.
TEST(MiroCandidates, ReadsDistinctPortNamesFromTheList) {
  using Names = std::vector<std::string>;
  const struct {
    std::string_view list;
    Names names;
  } cases[] = {
      {"[IN 0] Tamiro Port\n[OUT 0] Tamiro Port\n", {"Tamiro Port"}},
      {"no bracket\n[IN 1]\n[IN 2]   \n\n", {}},
      {"[IN 0]  A \r\n[OUT 1] B]x\n[OUT 2] A", {"A", "B]x"}},
      {std::string_view("[IN 0] A\n\0[IN 1] B\n", 20), {"A"}},
      {"[IN 0] A\xFF", {"A\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(miro_port_names(c.list), c.names) << c.list;
  }
}

// A candidate label adds the strong or pending-weak marker by its flag. Quoted lists and the
// model's debug text escape quotes and backslashes inside double quotes, and an empty list prints
// as [].
TEST(MiroCandidates, LogTexts) {
  EXPECT_EQ(miro_candidate_label({"Tamiro", true}), "Tamiro(强匹配)");
  EXPECT_EQ(miro_candidate_label({"USB PB", false}), "USB PB(弱匹配待确认)");
  EXPECT_EQ(quoted_list({"a\"b", "c\\d"}), R"(["a\"b", "c\\d"])");
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(ProbeOutcome::with_model("RX\"1").debug_text(), R"(Model("RX\"1"))");
  EXPECT_EQ(ProbeOutcome::port_busy().debug_text(), "PortBusy");
  EXPECT_EQ(ProbeOutcome::in_use().variant_name(), "InUse");
}

// Per these cases, decoding reads at most n bytes, capped at the vector's size, and stops at the
// first NUL. It drops trailing 0xFF filler, decodes GBK and trims blanks, including the GBK
// ideographic space. A field of all 0xFF gives an empty text.
TEST(MiroText, DecodesProductInformationFields) {
  const struct {
    Bytes bytes;
    std::size_t n;
    std::string text;
  } cases[] = {
      {{'A', 'B', 0xFF, 0xFF, 0, 0}, 6, "AB"},
      {{0xD6, 0xD0}, 2, "中"},  // GBK
      {bytes_of("  AB\t "), 6, "AB"},
      {{0xA1, 0xA1, 'A', 'B', 0xA1, 0xA1}, 6, "AB"},  // GBK ideographic spaces trimmed
      {bytes_of("ABCD"), 2, "AB"},
      {bytes_of("ABCD"), 9, "ABCD"},
      {{'A', 0, 'B'}, 3, "A"},
      {Bytes(40, 0xFF), 40, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(miro_decode_text(c.bytes, c.n), c.text);
  }
  const Bytes block = bytes_of("xxRX300\xFF\xFF");
  // Offset 2 and length 7 cover "RX300" plus the two 0xFF bytes, which decoding drops. Length 8
  // would reach one byte past the nine-byte block, so the field is refused rather than cut short.
  EXPECT_EQ(miro_text_field(block, 2, 7), "RX300");
  EXPECT_EQ(miro_text_field(block, 2, 8), "");  // past the block's end

  const char field[8] = {' ', 'A', ' ', 0, 'z', 'z', 'z', 'z'};
  // Unlike miro_decode_text, this keeps the blanks and stops at the first NUL, so the bytes after
  // it are ignored.
  EXPECT_EQ(miro_info_text(field, sizeof field), " A ");
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  // Without a NUL, the length bounds the text, so only three of the four characters are read.
  EXPECT_EQ(miro_info_text(unterminated, 3), "abc");
}

// Both the separated form and the digit run "20250307123" give 2025-03-07. A year outside 1900 to
// 2099, month 13, day 00, a field too short or an empty field gives an empty text.
TEST(MiroText, ProductionDateRule) {
  const struct {
    std::string_view field;
    std::string date;
  } cases[] = {
      {"2025/03/07", "2025-03-07"},
      {"20250307123", "2025-03-07"},
      {"2099-12-31", "2099-12-31"},
      {"2025/13/07", ""},
      {"2025/03/00", ""},
      {"1899/03/07", ""},
      {"2100/01/01", ""},
      {"2025/03/0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(miro_production_date(bytes_of(c.field)), c.date) << c.field;
  }
}

// Each case fills only the named fields of a zeroed status, then compares every field of the
// converted record.
TEST(MiroRecords, StatusConversion) {
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* what;
    QSDeviceStatus status;
    std::vector<std::uint32_t> cells;
    std::vector<std::int16_t> temperatures;
    std::uint32_t power, energy;
    std::uint8_t soc, soh;
  };
  // Takes a filler lambda so each case starts from an all-zero status and sets only what it tests.
  auto status = [](auto&& fill) {
    QSDeviceStatus s{};
    fill(s);
    return s;
  };
  // Zero voltages and cells beyond cell_count are left out. Temperatures come in tenths, rounded
  // half away from zero (−0.05 gives −1) and clamped to the int16 range (5000.0 gives 32767). A
  // negative current gives the same power as a positive one, and a zero soh falls back to soc.
  const Case cases[] = {
      {"three cells, second zero",
       status([](auto& s) { s.cell_count = 3, s.cell_voltage[0] = 3700, s.soc = 50; }),
       {3700},
       {},
       0,
       0,
       50,
       50},
      {"one cell counted",
       status(
           [](auto& s) { s.cell_count = 1, s.cell_voltage[0] = 3700, s.cell_voltage[1] = 3600; }),
       {3700},
       {},
       0,
       0,
       0,
       0},
      {"temperature rounds", status([](auto& s) { s.temperature = 25.04; }), {}, {250}, 0, 0, 0, 0},
      {"half away from zero", status([](auto& s) { s.temperature = -0.05; }), {}, {-1}, 0, 0, 0, 0},
      {"temperature clamps",
       status([](auto& s) { s.temperature = 5000.0; }),
       {},
       {32767},
       0,
       0,
       0,
       0},
      {"power and energy",
       status([](auto& s) {
         // Power is 3800 × 1500 / 1000 = 5700, and energy is 10000 × 55 / 100 × 3800 / 1000 =
         // 20900. An soh of 9949 hundredths rounds to 99.
         s.voltage = 3800, s.current = 1500, s.capacity = 10000, s.soc = 55, s.soh = 9949;
       }),
       {},
       {},
       5700,
       20900,
       55,
       99},
      {"power of a negative current",
       status([](auto& s) { s.voltage = 3800, s.current = -1500; }),
       {},
       {},
       5700,
       0,
       0,
       0},
      {"soh rounds up", status([](auto& s) { s.soh = 9950; }), {}, {}, 0, 0, 0, 100},
      {"soh absent takes soc",
       status([](auto& s) { s.soh = 0, s.soc = 80; }),
       {},
       {},
       0,
       0,
       80,
       80},
      {"saturates instead of wrapping",
       status([](auto& s) {
         // Every product here exceeds 32 bits, so power and energy are expected to stop at the
         // 32-bit maximum. An soh of 65535 would round to 655 but stops at 255, as does soc.
         s.soh = 65535, s.voltage = 65535, s.current = std::numeric_limits<std::int32_t>::max(),
         s.capacity = 4'000'000'000u, s.soc = 255;
       }),
       {},
       {},
       kMax32,
       kMax32,
       255,
       255},
  };
  for (const Case& c : cases) {
    const protocol::RawRealtime raw = miro_realtime_from_status(c.status);
    EXPECT_EQ(raw.cell_voltages, c.cells) << c.what;
    EXPECT_EQ(raw.temperatures, c.temperatures) << c.what;
    EXPECT_EQ(raw.power, c.power) << c.what;
    EXPECT_EQ(raw.energy, c.energy) << c.what;
    EXPECT_EQ(raw.soc, c.soc) << c.what;
    EXPECT_EQ(raw.soh, c.soh) << c.what;
    // The status conversion fills neither input types nor output voltages, so both lists stay
    // empty in every case.
    EXPECT_TRUE(raw.in_types.empty() && raw.out_voltages.empty()) << c.what;
  }
}

// Builds a zeroed exception record carrying only the five fields the alarm tests vary.
QSDeviceException exception_record(std::uint32_t id, std::uint8_t code, std::uint8_t state,
                                   std::uint32_t raw, std::int64_t time_ms) {
  QSDeviceException record{};
  record.record_id = id;
  record.code = code;
  record.state = state;
  record.raw_value = raw;
  record.time_ms = time_ms;
  return record;
}

// In these cases, code 1 gives type 1, with the record's state as the cell index, the raw value's
// low 16 bits as the value, its high 16 bits as the high value, and state 255. Code 2 gives type 3
// with the low 16 bits read as signed and times ten (−10 gives −100, 250 gives 2500). Codes 3 and
// 7 give type 4 with raw × 10.
TEST(MiroRecords, AlarmMapping) {
  // The 16-bit pattern of −10, placed under a high half of 0xABCD, which the code-2 case expects
  // to be ignored.
  const auto minus_ten = static_cast<std::uint16_t>(-10);
  const struct {
    QSDeviceException record;
    protocol::AlarmItem alarm;  // type, cell, value, high, timestamp, state
  } cases[] = {
      {exception_record(1, 1, 3, (3850u << 16) | 4200, 5999), {1, 3, 4200, 3850, 5, 255}},
      {exception_record(1, 2, 0, 0xABCD0000u | minus_ten, -5), {3, 1, -100, 0, 0, 4}},
      {exception_record(1, 2, 1, 250, 0), {3, 1, 2500, 0, 0, 1}},
      {exception_record(1, 3, 2, 5, 1'767'225'600'000), {4, 1, 50, 0, 1'767'225'600, 2}},
      {exception_record(1, 3, 9, 5, 1000), {4, 1, 50, 0, 1, 0}},
      {exception_record(1, 7, 1, 5, 1000), {4, 1, 50, 0, 1, 1}},
  };
  // Milliseconds are expected to truncate to seconds (5999 gives 5), and a negative time gives 0.
  // In these cases state 0 maps to 4 and 9 to 0, while 1 and 2 stay as they are.
  for (const auto& c : cases) {
    const protocol::AlarmItem alarm = miro_alarm_from_exception(c.record);
    EXPECT_EQ(alarm.alarm_type, c.alarm.alarm_type);
    EXPECT_EQ(alarm.cell_index, c.alarm.cell_index);
    EXPECT_EQ(alarm.error_value, c.alarm.error_value);
    EXPECT_EQ(alarm.error_value_high, c.alarm.error_value_high);
    EXPECT_EQ(alarm.timestamp, c.alarm.timestamp);
    EXPECT_EQ(alarm.state, c.alarm.state);
  }
  // A nonzero record id alone forms the key. With id 0 the key falls back to code, time in
  // milliseconds, state and raw value.
  EXPECT_EQ(miro_dedup_key(exception_record(5, 2, 1, 42, 1000)), "r:5");
  EXPECT_EQ(miro_dedup_key(exception_record(0, 2, 1, 42, 1000)), "c:2:1000:1:42");
}

// Equal timestamps keep their arrival order, so tags 1 and 3, both at 30, stay in that order after
// 10 and 20.
TEST(MiroRecords, StableSortByTime) {
  std::vector<protocol::AlarmItem> alarms;
  for (const auto& [timestamp, tag] : {std::pair{30u, 1}, {10u, 2}, {30u, 3}, {20u, 4}}) {
    protocol::AlarmItem alarm{};
    alarm.timestamp = timestamp;
    alarm.error_value = tag;
    alarms.push_back(alarm);
  }
  sort_alarms_by_time(alarms);
  std::vector<int> order;
  for (const auto& alarm : alarms) order.push_back(alarm.error_value);
  EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3}));
}

// The device calendar follows the host's local time, so the epoch follows the host's zone.
TEST(MiroRecords, DeviceClockCountsFromLocalNewYear2026) {
  // TZ is saved here and restored at the end because setenv and tzset change the zone for the
  // whole process.
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Sets the zone and calls tzset so the C library's local-time conversions see it before the
  // epoch is computed.
  const auto epoch_in = [](const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
    return miro_device_epoch();
  };
  // In a zone eight hours ahead of UTC, local midnight falls 8 × 3600 = 28800 seconds before the
  // UTC value. In a zone five hours behind, it falls 5 × 3600 seconds after it.
  EXPECT_EQ(epoch_in("CST-8"), 1767196800);
  EXPECT_EQ(epoch_in("UTC0"), 1767225600);
  EXPECT_EQ(epoch_in("EST5"), 1767225600 + 5 * 3600);
  // A device clock of zero stays zero rather than mapping to the epoch. One second is counted from
  // the epoch of the zone still set, EST5.
  EXPECT_EQ(miro_clock_to_unix(0), 0u);
  EXPECT_EQ(miro_clock_to_unix(1), 1767225600u + 5 * 3600 + 1);
  if (old) {
    setenv("TZ", old->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// An expected count of zero needs a read only while the cache is empty. A nonzero count needs one
// while the cache holds fewer records, and a cache at or above the count needs none.
TEST(MiroReaders, NeedsExceptionRead) {
  const struct {
    std::uint32_t expected;
    std::size_t cached;
    bool needed;
  } cases[] = {{0, 0, true}, {0, 1, false}, {3, 2, true}, {3, 3, false}, {3, 4, false}};
  for (const auto& c : cases) {
    MiroLink link;
    link.expected_exception_count = c.expected;
    link.alarm_cache.resize(c.cached);
    EXPECT_EQ(miro_needs_exception_read(link), c.needed) << c.expected << "/" << c.cached;
  }
}

// A default link has no library loaded, so every reader fails with the same message.
TEST(MiroReaders, NoLibraryBeforeTheFirstOpen) {
  MiroLink link;
  EXPECT_EQ(miro_read_status(link).error(), "MIRO 库未加载");
  EXPECT_EQ(miro_read_device_info(link).error(), "MIRO 库未加载");
  EXPECT_EQ(miro_read_exceptions(link).error(), "MIRO 库未加载");
  EXPECT_EQ(miro_alarms(link).error(), "MIRO 库未加载");
  EXPECT_EQ(miro_sync_time(link).error(), "MIRO 库未加载");
  miro_close(link);  // closed link: nothing to do
  // Closing a link that was never opened leaves port_open false.
  EXPECT_FALSE(link.port_open);
}

}  // namespace
}  // namespace kuvra::device
