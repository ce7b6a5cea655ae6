/*
 * Builds host reports and device frames, checks frame CRCs, and turns status, exception-log and
 * product-info payloads into the qs4410.h records. Multi-byte fields are little-endian throughout.
 * Text in the product block is GBK and is converted to UTF-8 through kGbkToUnicode. Exception
 * times are device calendar fields read in the host's local zone, and time-sync reports are built
 * from the host's local calendar, so both directions use one zone.
 */
#include "miro_protocol.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib_log.hpp"

namespace protocol {
namespace {

// Little-endian reads: the bytes 34 12 give 0x1234.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Writes one to three bytes, which covers every 16-bit table value; the caller must leave room for
// three bytes.
size_t put_utf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (cp >> 12));
  out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

int trail_column(uint8_t trail) {
  if (trail >= 0x40 && trail <= 0x7E) return trail - 0x40;
  if (trail >= 0x80 && trail <= 0xFE) return trail - 0x80 + 63;
  return -1;
}

// The record's calendar fields are device time, and the device clock is set from the host's local
// time, so they are read back in the host's local zone.
int64_t record_time_ms(const uint8_t* r) {
  int year = u16(r);
  int month = r[2];
  int day = r[3];
  // Out-of-range year, month and day are replaced by fixed values rather than rejected, so every
  // record gets a time; hour, minute and second pass through unchecked and mktime normalises them.
  if (year < 2020 || year > 2099) year = 2026;
  if (month < 1 || month > 12) month = 1;
  if (day < 1 || day > 31) day = 1;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = r[4];
  tm.tm_min = r[5];
  tm.tm_sec = r[6];
  // With -1, mktime decides whether daylight saving applies; a failed or pre-1970 result gives 0.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || t < 0) return 0;
  return static_cast<int64_t>(t) * 1000;
}

void put_text(char* field, const char* fmt, ...) SYSEX_PRINTF(2, 3);
// Writes at most 32 bytes including the NUL, so each target field must hold at least 32 bytes;
// longer text is cut.
void put_text(char* field, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(field, 32, fmt, args);
  va_end(args);
}

// Code 1 shows v in thousandths as volts (4200 gives "4.20V"). Codes 2 and 3 read v as signed
// tenths of a degree (-55 gives "-5.5°C"), and code 2 picks its name by state 1, 2 or any other.
// Every other code sets only the category.
void exception_texts(uint8_t code, uint8_t state, uint16_t v, QSDeviceException& e) {
  switch (code) {
    case 1:
      put_text(e.name, "过充");
      put_text(e.category, "过压异常");
      put_text(e.value_text, "%.2fV", v / 1000.0);
      break;
    case 2:
      put_text(e.name, "%s过温", state == 1 ? "充电" : state == 2 ? "放电" : "待机");
      put_text(e.category, "过温异常");
      put_text(e.value_text, "%.1f°C", static_cast<int16_t>(v) / 10.0);
      break;
    case 3:
      put_text(e.name, "欠温");
      put_text(e.category, "欠温异常");
      put_text(e.value_text, "%.1f°C", static_cast<int16_t>(v) / 10.0);
      break;
    default:
      put_text(e.category, "无异常");
      break;
  }
}

}  // namespace

// MSB-first CRC-16 with polynomial 0x1021, initial value 0xFFFF and no final XOR; empty input
// returns 0xFFFF.
uint16_t qs_crc16(const uint8_t* data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; ++i) {
    crc ^= static_cast<uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// A report is the command byte followed by the arguments. Null args count as none, and arguments
// are cut to 63 bytes so the report fits kMaxReport: 100 argument bytes give a 64-byte report.
// Returns 0 and writes nothing when the buffer is null or too small.
size_t qs_build_report(uint8_t command, const uint8_t* args, size_t args_len, uint8_t* buffer,
                       size_t buffer_len) {
  if (args == nullptr) args_len = 0;
  if (args_len > kMaxReport - 1) args_len = kMaxReport - 1;
  const size_t len = 1 + args_len;
  if (buffer == nullptr || buffer_len == 0 || buffer_len < len) return 0;
  buffer[0] = command;
  if (args_len > 0) std::memcpy(buffer + 1, args, args_len);
  return len;
}

// Frame layout: three fixed start bytes, a byte at 3, type at 4, header word at 5-6, payload
// length n at 7-8, payload from 9, then the CRC of bytes 3 through 8+n. With n = 4 a frame is 15
// bytes and the CRC sits at 13-14. Bytes past the CRC are allowed and ignored.
int qs_parse_frame(const uint8_t* data, size_t len, uint8_t* out_type, uint16_t* out_header_word,
                   const uint8_t** out_payload, size_t* out_payload_len) {
  if (data == nullptr || len <= 8) return -1;
  if (data[0] != 0x05 || data[1] != 0xA5 || data[2] != 0x5A) return -1;
  const size_t n = u16(data + 7);
  if (len < n + kFrameOverhead) return -1;
  if (qs_crc16(data + 3, 6 + n) != u16(data + 9 + n)) return -1;
  if (out_type) *out_type = data[4];
  if (out_header_word) *out_header_word = u16(data + 5);
  if (out_payload) *out_payload = data + 9;
  if (out_payload_len) *out_payload_len = n;
  return 0;
}

size_t qs_build_frame(uint8_t type, uint16_t header_word, const uint8_t* payload, size_t len,
                      uint8_t* out, size_t cap) {
  if (cap < len + kFrameOverhead || len > 0xFFFF) return 0;
  out[0] = 0x05;
  out[1] = 0xA5;
  out[2] = 0x5A;
  out[3] = 0x00;
  out[4] = type;
  out[5] = static_cast<uint8_t>(header_word);
  out[6] = static_cast<uint8_t>(header_word >> 8);
  out[7] = static_cast<uint8_t>(len);
  out[8] = static_cast<uint8_t>(len >> 8);
  if (len > 0) std::memcpy(out + 9, payload, len);
  const uint16_t crc = qs_crc16(out + 3, 6 + len);
  out[9 + len] = static_cast<uint8_t>(crc);
  out[10 + len] = static_cast<uint8_t>(crc >> 8);
  return len + kFrameOverhead;
}

bool qs_parse_telemetry(const uint8_t* p, size_t len, QSDeviceStatus* out) {
  if (p == nullptr || len < kStatusMinPayload || out == nullptr) return false;
  std::memset(out, 0, sizeof *out);
  out->soc = p[0];
  out->soh = u16(p + 25);
  out->capacity = u32(p + 1);
  out->voltage = u16(p + 5);
  const int r = static_cast<int16_t>(u16(p + 7));
  // Only the magnitude is kept: -15 gives tenths -2 and current 20, while 15 gives 10, so negative
  // readings round up in size, positive ones round down, and the sign is dropped.
  const int tenths = r >= 0 ? r / 10 : -((-r + 9) / 10);  // rounded toward minus infinity
  out->current = (tenths < 0 ? -tenths : tenths) * 10;
  const int t = static_cast<int16_t>(u16(p + 14));
  // Values of 100 and above are read as tenths (253 gives 25.3); smaller ones, negatives included,
  // are whole degrees (25 gives 25.0).
  out->temperature = t >= 100 ? t / 10.0 : static_cast<double>(t);
  out->opaque_byte = p[11];
  out->cycle_count = u16(p + 12);
  out->cell_count = p[18];
  out->cell_voltage[0] = u16(p + 19);
  out->cell_voltage[1] = u16(p + 21);
  // The clock at bytes 34-37 is read only when 38 bytes are present; otherwise rtc stays 0.
  out->rtc = len >= kStatusRtcPayload ? u32(p + 34) : 0;
  return true;
}

// Byte 1 holds the record count, and 20-byte records follow from offset 2. Reading stops at that
// count, at the capacity, or at the first record cut short by len, and the number filled is
// returned. In a record: year at 0-1, month, day, hour, minute, second at 2-6, code at 8, state at
// 9, value at 10-13, id at 16-19.
size_t qs_parse_exception_log(const uint8_t* payload, size_t len, QSDeviceException* out,
                              size_t capacity) {
  if (payload == nullptr || len <= 1 || out == nullptr || capacity == 0) return 0;
  const size_t k = payload[1];
  size_t i = 0;
  for (; i < k && i < capacity; ++i) {
    const size_t offset = 2 + kExceptionRecordSize * i;
    if (len < offset + kExceptionRecordSize) break;
    const uint8_t* r = payload + offset;
    QSDeviceException& e = out[i];
    std::memset(&e, 0, sizeof e);
    e.record_id = u32(r + 16);
    e.code = r[8];
    e.state = r[9];
    e.raw_value = u32(r + 10);
    e.time_ms = record_time_ms(r);
    exception_texts(e.code, e.state, u16(r + 10), e);
  }
  return i;
}

// Byte 0 names the page, and the rest is copied to index * 40, cut at the block end. A repeated
// page overwrites its bytes. Once all six mask bits (0x3F) are set, this call and every later one
// return true. Empty payloads and out-of-range indexes return false with nothing changed.
bool ProductInfoAssembler::feed_page(const uint8_t* payload, size_t len) {
  if (payload == nullptr || len == 0) return false;
  const size_t index = payload[0];
  if (index >= kInfoPages) return false;
  const size_t offset = index * kInfoPageSize;
  size_t count = len - 1;
  if (count > kInfoBlockSize - offset) count = kInfoBlockSize - offset;
  if (count > 0) std::memcpy(data + offset, payload + 1, count);
  received_mask |= 1u << index;
  if ((received_mask & 0x3F) == 0x3F) {
    complete = true;
    return true;
  }
  return false;
}

void decode_gbk(const uint8_t* in, size_t len, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  size_t w = 0;
  // Below 4 bytes no character and its NUL are guaranteed to fit, so nothing is decoded.
  for (size_t i = 0; in != nullptr && i < len && capacity >= 4 && w < capacity - 4;) {
    const uint8_t b = in[i];
    // 0x00 and 0xFF end the field, control bytes and 0x80 are skipped, and other bytes below 0x80
    // are copied as ASCII.
    if (b == 0x00 || b == 0xFF) break;
    if (b < 0x20 || b == 0x80) {
      ++i;
    } else if (b < 0x80) {
      out[w++] = static_cast<char>(b);
      ++i;
    } else {
      // A lead byte 0x81..0xFE selects row b - 0x81 of 126. A lead byte at the very end is
      // dropped. An unmapped pair skips only the lead byte, so its trail byte is read again on its
      // own.
      if (i + 1 >= len) break;
      const int column = trail_column(in[i + 1]);
      const uint16_t cp = column < 0 ? 0 : kGbkToUnicode[(b - 0x81) * 190 + column];
      if (cp != 0) {
        w += put_utf8(cp, out + w);
        i += 2;
      } else {
        ++i;
      }
    }
  }
  out[w] = '\0';
}

// Field offsets and sizes in the 240-byte block: 0 (40), 40 (20), 60 (32), 92 (32), 124 (20), 144
// (20), 164 (24), 188 (24). The safety text is always the same fixed string.
void qs_parse_product_info(const uint8_t* block, QSDeviceInfo* out) {
  if (block == nullptr || out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  decode_gbk(block + 0, 40, out->manufacturer, sizeof out->manufacturer);
  decode_gbk(block + 40, 20, out->model, sizeof out->model);
  decode_gbk(block + 60, 32, out->serial_number, sizeof out->serial_number);
  decode_gbk(block + 92, 32, out->battery_maker, sizeof out->battery_maker);
  decode_gbk(block + 124, 20, out->battery_model, sizeof out->battery_model);
  decode_gbk(block + 144, 20, out->production_date, sizeof out->production_date);
  decode_gbk(block + 164, 24, out->cell1_serial, sizeof out->cell1_serial);
  decode_gbk(block + 188, 24, out->cell2_serial, sizeof out->cell2_serial);
  std::memcpy(out->safety_years_text, "5年", sizeof("5年"));
}

// Writes two reports and returns 2: a 10-byte set report carrying the local calendar time (year
// little-endian, then month 1-12, day, hour, minute, second) and a 4-byte commit report ending in
// kClockCommitConfirm. Milliseconds are dropped.
size_t qs_build_time_sync(uint64_t epoch_ms, uint8_t set_report[kMaxReport],
                          uint8_t commit_report[kMaxReport], size_t* out_lengths) {
  const std::tm local = midi_device::local_calendar(static_cast<std::time_t>(epoch_ms / 1000));
  const int year = local.tm_year + 1900;
  const uint8_t set[10] = {kClockReport,
                           0x60,
                           0x07,
                           static_cast<uint8_t>(year),
                           static_cast<uint8_t>(year >> 8),
                           static_cast<uint8_t>(local.tm_mon + 1),
                           static_cast<uint8_t>(local.tm_mday),
                           static_cast<uint8_t>(local.tm_hour),
                           static_cast<uint8_t>(local.tm_min),
                           static_cast<uint8_t>(local.tm_sec)};
  const uint8_t commit[4] = {kClockReport, 0x51, 0x01, kClockCommitConfirm};
  std::memcpy(set_report, set, sizeof set);
  std::memcpy(commit_report, commit, sizeof commit);
  if (out_lengths != nullptr) {
    out_lengths[0] = sizeof set;
    out_lengths[1] = sizeof commit;
  }
  return 2;
}

// The constant is kDeviceEpochMs in seconds, so an rtc of 60 gives kDeviceEpochMs + 60000.
int64_t qs_rtc_to_epoch_ms(uint32_t rtc_s) {
  return (1767225600ll + static_cast<int64_t>(rtc_s)) * 1000;
}

}  // namespace protocol
