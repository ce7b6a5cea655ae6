// The MIRO frame protocol: CRC, reports, frames, status, exception log, product information,
// GBK text and the clock reports.
#include "miro_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds into a buffer of exactly payload size plus kFrameOverhead, with the fixed word 0x1234
// that the parse table checks for. The Table test's empty-payload frame of 11 bytes pins that
// overhead at 11.
Bytes frame(uint8_t type, const Bytes& payload) {
  Bytes out(payload.size() + protocol::kFrameOverhead);
  protocol::qs_build_frame(type, 0x1234, payload.data(), payload.size(), out.data(), out.size());
  return out;
}

// Runs a test body under a given TZ and restores the zone afterwards.
class ScopedTz {
 public:
  // The old TZ is saved before it is overwritten. tzset makes the C library re-read TZ, so
  // local-time conversions in this process use the new zone at once.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An empty saved value means TZ was not set, so it is unset again. tzset then reloads the
  // restored zone for the tests that follow.
  ~ScopedTz() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

TEST(MiroCrc, CheckValues) {
  const char* check = "123456789";
  // The nine-byte check string is the usual CRC test input. The empty input returns the initial
  // value 0xFFFF, because no byte updates it.
  EXPECT_EQ(protocol::qs_crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x29B1);
  EXPECT_EQ(protocol::qs_crc16(nullptr, 0), 0xFFFF);
  const uint8_t zero = 0;
  EXPECT_EQ(protocol::qs_crc16(&zero, 1), 0xE1F0);
}

// The report is the command byte followed by the arguments, cut to the buffer. For example, 100
// argument bytes into 64 give 64 bytes: the command plus 63 arguments. Null arguments with a count
// of 5 give the command byte alone, and a 1-byte buffer that cannot hold any arguments gives 0.
TEST(MiroReport, Lengths) {
  uint8_t buf[64];
  Bytes args(100, 0xAB);
  EXPECT_EQ(protocol::qs_build_report(0x02, args.data(), 100, buf, 64), 64u);
  EXPECT_EQ(buf[0], 0x02);
  EXPECT_EQ(buf[63], 0xAB);
  EXPECT_EQ(protocol::qs_build_report(0x01, nullptr, 5, buf, 64), 1u);
  EXPECT_EQ(protocol::qs_build_report(0x02, args.data(), 1, buf, 1), 0u);
  EXPECT_EQ(protocol::qs_build_report(0x02, args.data(), 1, nullptr, 64), 0u);
}

TEST(MiroFrame, Table) {
  const Bytes payload = {1, 2, 3};
  const Bytes good = frame(1, payload);
  Bytes extra = good;
  extra.push_back(0xEE);
  Bytes bad_crc = good;
  // Flipping the low bit of the last byte breaks the trailing CRC while the length stays valid.
  bad_crc[good.size() - 1] ^= 1;
  Bytes bad_sync = good;
  bad_sync[1] = 0xA6;
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
  } cases[] = {
      {"valid", good, 0},
      {"extra bytes after the CRC", extra, 0},
      {"empty payload", frame(3, {}), 0},
      {"cut after the payload", Bytes(good.begin(), good.end() - 2), -1},
      {"cut inside the CRC", Bytes(good.begin(), good.end() - 1), -1},
      {"bad CRC", bad_crc, -1},
      {"bad sync", bad_sync, -1},
      {"8 bytes", Bytes(good.begin(), good.begin() + 8), -1},
  };
  // Each case starts from sentinel outputs. A failed parse must leave them unchanged, so the
  // parser writes its outputs only on success.
  for (const auto& c : cases) {
    uint8_t type = 0xEE;
    uint16_t word = 0;
    const uint8_t* p = nullptr;
    size_t n = 99;
    EXPECT_EQ(protocol::qs_parse_frame(c.bytes.data(), c.bytes.size(), &type, &word, &p, &n),
              c.result)
        << c.name;
    if (c.result == 0) {
      EXPECT_EQ(word, 0x1234) << c.name;
      // The payload pointer points into the caller's buffer after a 9-byte header. A 3-byte
      // payload therefore makes a 14-byte frame: 9 header bytes, 3 payload bytes and 2 CRC bytes.
      // That is why cutting 2 bytes leaves no CRC at all.
      EXPECT_EQ(p, c.bytes.data() + 9) << c.name;
    } else {
      EXPECT_EQ(type, 0xEE) << c.name;  // outputs untouched
      EXPECT_EQ(n, 99u) << c.name;
    }
  }
  // Every output pointer may be null, and a valid frame still parses.
  EXPECT_EQ(protocol::qs_parse_frame(good.data(), good.size(), nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(frame(3, {}).size(), 11u);
}

// Multi-byte fields are little-endian at fixed offsets. For example, capacity 0x4E20 at bytes 1–2
// is 20000, voltage 0x1DB0 at 5–6 is 7600, cell voltage 0x0ED8 at 19–20 is 3800 and soh 0x267A at
// 25–26 is 9850. The clock byte at 34 exists only from 38 bytes on.
Bytes status(size_t len, int16_t current, int16_t temperature) {
  Bytes p(len, 0);
  p[0] = 55;
  p[1] = 0x20;
  p[2] = 0x4E;  // 20000 mAh
  p[5] = 0xB0;
  p[6] = 0x1D;  // 7600 mV
  p[7] = static_cast<uint8_t>(current);
  p[8] = static_cast<uint8_t>(current >> 8);
  p[11] = 0x99;
  p[12] = 7;
  p[14] = static_cast<uint8_t>(temperature);
  p[15] = static_cast<uint8_t>(temperature >> 8);
  p[18] = 2;
  p[19] = 0xD8;
  p[20] = 0x0E;  // 3800
  p[25] = 0x7A;
  p[26] = 0x26;  // 9850
  if (len >= 38) p[34] = 0x10;
  return p;
}

// 34 bytes are rejected and 35 are enough. The raw current and temperature pairs pin the
// conversion at its edges: temperature 99 stays 99.0 while 100 becomes 10.0, and the currents
// -1234 and 1234 give 1240 and 1230. The rtc stays 0 below 38 bytes.
TEST(MiroStatus, Conversion) {
  struct Case {
    size_t len;
    int16_t current;
    int16_t temperature;
    bool ok;
    int32_t current_ma;
    double celsius;
    uint32_t rtc;
  } cases[] = {
      {34, 0, 0, false, 0, 0, 0},           {35, -1234, 99, true, 1240, 99.0, 0},
      {37, 1234, 100, true, 1230, 10.0, 0}, {38, -5, -50, true, 10, -50.0, 0x10},
      {38, -10, 250, true, 10, 25.0, 0x10},
  };
  for (const auto& c : cases) {
    QSDeviceStatus out;
    // The 0xCC fill shows whether a rejected status wrote anything.
    std::memset(&out, 0xCC, sizeof out);
    const Bytes p = status(c.len, c.current, c.temperature);
    ASSERT_EQ(protocol::qs_parse_telemetry(p.data(), p.size(), &out), c.ok) << c.len;
    if (!c.ok) {
      EXPECT_EQ(out.soc, 0xCC);
      continue;
    }
    EXPECT_EQ(out.current, c.current_ma) << c.current;
    EXPECT_DOUBLE_EQ(out.temperature, c.celsius) << c.temperature;
    EXPECT_EQ(out.rtc, c.rtc);
    EXPECT_EQ(out.soc, 55);
    EXPECT_EQ(out.capacity, 20000u);
    EXPECT_EQ(out.voltage, 7600);
    EXPECT_EQ(out.opaque_byte, 0x99);
    EXPECT_EQ(out.cycle_count, 7);
    EXPECT_EQ(out.cell_count, 2);
    EXPECT_EQ(out.cell_voltage[0], 3800);
    EXPECT_EQ(out.soh, 9850);
  }
  // A null status buffer is rejected even with a long length.
  EXPECT_FALSE(protocol::qs_parse_telemetry(nullptr, 40, nullptr));
}

// Each record is 20 bytes: year at 0–1, month at 2, day at 3, code at 8, state at 9, value at
// 10–11, the constant 0x01 at 12 and the id at 16–19. Bytes 10–13 read little-endian make
// raw_value, so value 4250 (0x109A) gives 0x0001109A.
Bytes record(uint16_t year, uint8_t month, uint8_t day, uint8_t code, uint8_t state, uint16_t value,
             uint32_t id) {
  Bytes r(20, 0);
  r[0] = static_cast<uint8_t>(year);
  r[1] = static_cast<uint8_t>(year >> 8);
  r[2] = month;
  r[3] = day;
  r[8] = code;
  r[9] = state;
  r[10] = static_cast<uint8_t>(value);
  r[11] = static_cast<uint8_t>(value >> 8);
  r[12] = 0x01;
  for (int i = 0; i < 4; ++i) r[16 + i] = static_cast<uint8_t>(id >> (8 * i));
  return r;
}

TEST(MiroExceptions, BatchTexts) {
  // Under UTC the record's calendar fields map straight to epoch milliseconds.
  ScopedTz utc("UTC");
  Bytes batch = {0x00, 5};  // says 5, holds 4 whole records and a cut one
  const Bytes records[] = {record(2026, 3, 1, 1, 0, 4250, 7), record(2026, 3, 1, 2, 1, 551, 8),
                           record(2019, 13, 0, 3, 0, static_cast<uint16_t>(-105), 9),
                           record(2026, 3, 1, 9, 2, 0, 10)};
  for (const auto& r : records) batch.insert(batch.end(), r.begin(), r.end());
  // The header plus 4 records plus 10 bytes make 92 bytes. The fifth record that the header
  // promises is cut, so only whole records are returned.
  batch.insert(batch.end(), 10, 0);
  QSDeviceException out[8];
  ASSERT_EQ(protocol::qs_parse_exception_log(batch.data(), batch.size(), out, 8), 4u);
  EXPECT_EQ(out[0].record_id, 7u);
  EXPECT_EQ(out[0].raw_value, 0x0001109Au);
  EXPECT_STREQ(out[0].name, "过充");
  EXPECT_STREQ(out[0].category, "过压异常");
  // Code 1 shows its value as volts from millivolts: 4250 becomes "4.25V". Codes 2 and 3 show
  // tenths of a degree: 551 becomes "55.1°C" and -105 becomes "-10.5°C".
  EXPECT_STREQ(out[0].value_text, "4.25V");
  EXPECT_EQ(out[0].time_ms, 1772323200000);  // 2026-03-01 00:00:00 UTC
  EXPECT_STREQ(out[1].name, "充电过温");
  EXPECT_STREQ(out[1].category, "过温异常");
  EXPECT_STREQ(out[1].value_text, "55.1°C");
  EXPECT_STREQ(out[2].name, "欠温");
  EXPECT_STREQ(out[2].value_text, "-10.5°C");
  // This fallback time for month 13 and day 0 equals qs_rtc_to_epoch_ms(0) below.
  EXPECT_EQ(out[2].time_ms, 1767225600000);  // out-of-range fields fall back to 2026-01-01
  EXPECT_STREQ(out[3].name, "");
  EXPECT_STREQ(out[3].category, "无异常");
  EXPECT_STREQ(out[3].value_text, "");

  // The output capacity caps the count even when more whole records are present.
  EXPECT_EQ(protocol::qs_parse_exception_log(batch.data(), batch.size(), out, 2), 2u);
  const Bytes empty = {0x00, 0x00};
  EXPECT_EQ(protocol::qs_parse_exception_log(empty.data(), empty.size(), out, 8), 0u);
  // One byte cannot hold the 2-byte count header.
  EXPECT_EQ(protocol::qs_parse_exception_log(batch.data(), 1, out, 8), 0u);
}

TEST(MiroExceptions, TimesAreReadInTheHostZone) {
  // The device clock is set from local time, so its calendar fields are local time too.
  ScopedTz shanghai("CST-8");
  Bytes batch = {0x00, 1};
  const Bytes r = record(2026, 3, 1, 2, 2, 300, 1);
  batch.insert(batch.end(), r.begin(), r.end());
  QSDeviceException out[1];
  ASSERT_EQ(protocol::qs_parse_exception_log(batch.data(), batch.size(), out, 1), 1u);
  // At UTC+8 the same calendar fields fall 8 hours earlier in UTC milliseconds.
  EXPECT_EQ(out[0].time_ms, 1772323200000 - 8 * 3600 * 1000);
  // Code 2 with state 2 gets a different name from code 2 with state 1 in BatchTexts, so the state
  // chooses the name.
  EXPECT_STREQ(out[0].name, "放电过温");
}

TEST(MiroProductInfo, PageAssembly) {
  protocol::ProductInfoAssembler a;
  const Bytes page6 = {6, 1, 2};
  // Index 6 is outside the six pages, so the page is refused and received_mask does not change.
  EXPECT_FALSE(a.feed_page(page6.data(), page6.size()));
  EXPECT_EQ(a.received_mask, 0u);
  EXPECT_FALSE(a.feed_page(nullptr, 3));
  // The pages are fed in reverse order. Only the page that completes the set returns true,
  // whatever its position. Each page's index byte is dropped and its data lands at index × 40, so
  // data[40] is page 1's 'b'.
  for (int i = 5; i >= 0; --i) {
    Bytes page(41, static_cast<uint8_t>('a' + i));
    page[0] = static_cast<uint8_t>(i);
    if (i == 0) page.resize(1);  // a page of its index alone still counts
    EXPECT_EQ(a.feed_page(page.data(), page.size()), i == 0) << i;
  }
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.data[40], 'b');
  // Page 0 carried no data, so data[0] keeps its initial 0.
  EXPECT_EQ(a.data[0], 0);
  // A long page runs into the next page's area and stops at the block's end.
  protocol::ProductInfoAssembler b;
  Bytes long_page(100, 'z');
  long_page[0] = 5;
  b.feed_page(long_page.data(), long_page.size());
  // Page 5 starts at byte 200, and its 99 data bytes are cut at byte 239, the last of the 240-byte
  // block.
  EXPECT_EQ(b.data[239], 'z');
}

TEST(MiroProductInfo, RecordFromBlock) {
  uint8_t block[240];
  // The 0xFF fill stands for erased flash. Those fields come out as empty text and a capacity of
  // 0.
  std::memset(block, 0xFF, sizeof block);
  std::memcpy(block, "\xC9\xEE\xDB\xDA", 4);
  std::memcpy(block + 40, "MR-4410", 8);
  std::memcpy(block + 144, "20260315", 8);
  std::memcpy(block + 188, "C2", 2);
  QSDeviceInfo info;
  std::memset(&info, 0x55, sizeof info);
  protocol::qs_parse_product_info(block, &info);
  EXPECT_STREQ(info.manufacturer, "深圳");
  EXPECT_STREQ(info.model, "MR-4410");
  EXPECT_STREQ(info.serial_number, "");
  EXPECT_STREQ(info.production_date, "20260315");
  EXPECT_STREQ(info.cell2_serial, "C2");
  EXPECT_EQ(info.capacity, 0u);
  EXPECT_EQ(std::string(info.safety_years_text), "5年");
  // Byte 18 being 0 shows the bytes after the short text are cleared, not left at the 0x55 fill.
  EXPECT_EQ(info.safety_years_text[18], 0);
}

// Every text at its own offset and width: each field filled to its last byte with a letter of
// its own, so a field read from the wrong place or with the wrong width shows.
TEST(MiroProductInfo, EveryTextAtItsOffset) {
  uint8_t block[240];
  std::memset(block, 'Z', sizeof block);
  // The eight fields cover bytes 0–211, and the 'Z' fill after them must not leak into any field.
  // Each full-width field comes back at full width, so each text buffer holds at least its width
  // plus a terminator.
  const std::pair<size_t, size_t> fields[] = {{0, 40},   {40, 20},  {60, 32},  {92, 32},
                                              {124, 20}, {144, 20}, {164, 24}, {188, 24}};
  for (size_t i = 0; i < std::size(fields); ++i) {
    std::memset(block + fields[i].first, 'A' + static_cast<int>(i), fields[i].second);
  }
  QSDeviceInfo info;
  std::memset(&info, 0x55, sizeof info);
  protocol::qs_parse_product_info(block, &info);
  const char* texts[] = {info.manufacturer,  info.model,         info.serial_number,
                         info.battery_maker, info.battery_model, info.production_date,
                         info.cell1_serial,  info.cell2_serial};
  for (size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(std::string(texts[i]), std::string(fields[i].second, 'A' + static_cast<char>(i)))
        << "field at " << fields[i].first;
  }
}

std::string gbk(const Bytes& in, size_t capacity = 64) {
  std::vector<char> out(capacity + 1, 'X');
  // The decoder writes at most capacity bytes, including the terminator.
  protocol::decode_gbk(in.data(), in.size(), out.data(), capacity);
  return out.data();
}

TEST(MiroGbk, DecodingTable) {
  struct Case {
    Bytes in;
    std::string out;
    const char* name;
  } cases[] = {
      {{0x81, 0x7E}, "\xE4\xBA\x8A", "first row pair U+4E8A"},
      {{'A', 0xC9, 0xEE, 'B'}, "A深B", "mixed"},
      {{'A', 0xC9}, "A", "lone lead byte at the end"},
      {Bytes(40, 0xFF), "", "erased field"},
      {{'a', 0x00, 'b'}, "a", "NUL ends"},
      {{'a', 0x01, 0x1F, 0x80, 'b'}, "ab", "controls and 0x80 dropped"},
      {{0x81, 0x3F, 'c'}, "?c", "bad trail drops only the lead"},
      {{0xA1, 0xA1}, "\xE3\x80\x80", "ideographic space"},
  };
  // A bad trail byte drops only the lead byte, so the 0x3F trail comes out as "?". A lead byte at
  // the end with no trail is dropped.
  for (const auto& c : cases) EXPECT_EQ(gbk(c.in), c.out) << c.name;
}

TEST(MiroGbk, SmallCapacities) {
  const Bytes text = {'a', 'b', 'c', 'd', 'e', 'f'};
  // With capacity 6 the decoder stops after 2 bytes, keeping room for a 3-byte UTF-8 character and
  // a NUL. Capacities up to 4 therefore give empty text, and capacity 0 writes nothing.
  EXPECT_EQ(gbk(text, 6), "ab");  // stops once capacity - 4 bytes are written
  for (size_t cap : {1u, 2u, 3u, 4u}) EXPECT_EQ(gbk(text, cap), "") << cap;
  char untouched = 'X';
  protocol::decode_gbk(text.data(), text.size(), &untouched, 0);
  EXPECT_EQ(untouched, 'X');
}

TEST(MiroClock, TimeSyncReportsUseLocalTime) {
  ScopedTz zone("CST-8");
  uint8_t set[64];
  uint8_t commit[64];
  size_t lengths[2] = {};
  // 2026-03-01 00:00:05 UTC is 08:00:05 at UTC+8.
  EXPECT_EQ(protocol::qs_build_time_sync(1772323205999, set, commit, lengths), 2u);
  EXPECT_EQ(lengths[0], 10u);
  EXPECT_EQ(lengths[1], 4u);
  // The set report is 0x0C, 0x60, the year big-endian in bytes 2–3, then month, day, hour, minute
  // and second.
  EXPECT_EQ(Bytes(set, set + 10), (Bytes{0x0C, 0x60, 0x07, 0xEA, 0x07, 3, 1, 8, 0, 5}));
  EXPECT_EQ(Bytes(commit, commit + 4), (Bytes{0x0C, 0x51, 0x01, protocol::kClockCommitConfirm}));
  // Device clock seconds count from a fixed base, so 60 seconds add 60000 ms to the zero value.
  EXPECT_EQ(protocol::qs_rtc_to_epoch_ms(0), 1767225600000);
  EXPECT_EQ(protocol::qs_rtc_to_epoch_ms(60), 1767225660000);
}

}  // namespace
