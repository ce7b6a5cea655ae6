/*
 * Answers host reports as a device would. It builds a 240-byte information block once from fixed
 * texts, and derives the clock from a base value plus the seconds elapsed on an injectable source.
 * Payloads are wrapped by the protocol's frame builder, with the configured faults applied last.
 * handle holds the mutex for one report and dispatches on its first byte, and the private helpers
 * assume that lock is held. Between reports, exception reads keep a record cursor and clock
 * setting keeps a pending time.
 */
#include "miro_model.hpp"

#include <chrono>
#include <cstring>

#include "miro_protocol.hpp"

namespace miro_sim {
namespace {

constexpr uint16_t kHeaderWord = 0x0001;
constexpr size_t kRecordSize = 20;

// A text field of the block: size bytes at offset, filled from a NUL-terminated string.
struct Text {
  size_t offset;
  size_t size;
  const char* gbk;
};

// GBK bytes as the device stores them; unused field bytes are 0xFF as in erased flash.
constexpr Text kTexts[] = {
    {0, 40,
     "\xC9\xEE\xDB\xDA\xCA\xD0\xC3\xD7\xC2\xDE\xBF\xC6\xBC\xBC\xD3\xD0\xCF\xDE\xB9\xAB\xCB\xBE"},
    {40, 20, "MR-4410"},
    {60, 32, "MR4410A2026000123"},
    {92, 32, "\xC4\xFE\xB5\xC2\xD0\xC2\xC4\xDC\xD4\xB4"},
    {124, 20, "ICR18650-26J"},
    {144, 20, "20260315"},
    {164, 24, "C1-26A0001234"},
    {188, 24, "C2-26A0005678"},
};

// Little-endian writes into bytes the caller has already sized.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls last; days_from_civil(1970, 1, 1) traces to era
  // 4, doe 135080 and a result of 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

uint64_t steady_seconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

MiroModel::MiroModel(Config config, std::function<uint64_t()> now_s)
    : config_(config), now_s_(now_s ? std::move(now_s) : steady_seconds) {
  // Bytes that no text covers stay 0xFF; a text is NUL-terminated only when it is shorter than its
  // field.
  std::memset(block_, 0xFF, sizeof block_);
  for (const Text& text : kTexts) {
    const size_t len = std::strlen(text.gbk);
    std::memcpy(block_ + text.offset, text.gbk, len);
    if (len < text.size) block_[text.offset + len] = 0x00;
  }
  clock_base_ = config_.initial_clock;
  clock_set_at_ = now_s_();
}

uint32_t MiroModel::clock() const {
  std::lock_guard lock(mutex_);
  return clock_locked();
}

uint32_t MiroModel::clock_locked() const {
  if (config_.faults.clock_stuck) return 0;
  // Elapsed seconds are truncated to 32 bits and added with wrap-around.
  return clock_base_ + static_cast<uint32_t>(now_s_() - clock_set_at_);
}

std::vector<Bytes> MiroModel::handle(const Bytes& report) {
  if (report.empty()) return {};
  std::lock_guard lock(mutex_);
  switch (report[0]) {
    case protocol::kStatusRequest:
      return {frame(protocol::kTypeStatus, status_payload())};
    case protocol::kInfoPageRequest: {
      // A request without an index asks for page 0; the default unanswered_page of -1 matches no
      // page.
      const int page = report.size() > 1 ? report[1] : 0;
      if (page == config_.faults.unanswered_page || page >= 6) return {};
      return {frame(protocol::kTypeInfoPage, info_page(static_cast<uint8_t>(page)))};
    }
    case protocol::kExceptionLogRequest:
      return {frame(protocol::kTypeExceptionLog, exception_batch())};
    case protocol::kClockReport:
      apply_clock_report(report);
      return {};
    default:
      return {};
  }
}

Bytes MiroModel::frame(uint8_t type, const Bytes& payload) const {
  // Shifts the type within 1..3: type 1 becomes 2, and type 3 becomes 1.
  if (config_.faults.wrong_frame_type) type = static_cast<uint8_t>(type % 3 + 1);
  Bytes out(payload.size() + protocol::kFrameOverhead);
  protocol::qs_build_frame(type, kHeaderWord, payload.data(), payload.size(), out.data(),
                           out.size());
  if (config_.faults.bad_crc) out[out.size() - 1] ^= 0x5A;
  return out;
}

Bytes MiroModel::status_payload() const {
  Bytes p(38, 0);
  p[0] = 87;                                  // soc %
  put32(p, 1, 20000);                         // mAh
  put16(p, 5, 7600);                          // mV
  // Stored as two's complement, 0xFB2E.
  put16(p, 7, static_cast<uint16_t>(-1234));  // raw current
  p[11] = 0x5A;
  put16(p, 12, 42);   // cycles
  put16(p, 14, 253);  // 25.3 degC
  p[18] = 2;
  put16(p, 19, 3800);
  put16(p, 21, 3801);
  put16(p, 25, 9850);  // soh 98.50 %
  p[33] = static_cast<uint8_t>(config_.exception_records);
  // clock() would lock mutex_ again, and handle already holds it.
  put32(p, 34, clock_locked());
  // Cutting to 34 bytes drops the clock at offsets 34..37.
  if (config_.faults.short_status) p.resize(34);
  return p;
}

Bytes MiroModel::info_page(uint8_t index) const {
  Bytes p(1 + protocol::kInfoPageSize);
  p[0] = index;
  std::memcpy(p.data() + 1, block_ + index * protocol::kInfoPageSize, protocol::kInfoPageSize);
  return p;
}

// Batches run through the held records; an empty batch ends a read and the next read restarts.
Bytes MiroModel::exception_batch() {
  // The cursor never passes the held count: with 7 records and batches of 5, reads give 5, then 2,
  // then 0, and the 0 resets the cursor.
  uint32_t count = config_.exception_records - next_record_;
  if (count > config_.batch_size) count = config_.batch_size;
  // Two header bytes with the count in the second, then 20 bytes per record.
  Bytes p(2 + kRecordSize * count, 0);
  p[1] = static_cast<uint8_t>(count);
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = next_record_ + k;
    const size_t at = 2 + kRecordSize * k;
    // Dated after the production date (2026-03-15): a device records nothing before it is made.
    put16(p, at, 2026);
    p[at + 2] = 4;
    p[at + 3] = static_cast<uint8_t>(1 + i % 28);
    p[at + 4] = 10;
    p[at + 5] = static_cast<uint8_t>(i % 60);
    // In turn: over-voltage of cell 1 or 2 (the highest cell and the pack's total, in mV),
    // over-temperature while discharging and under-temperature while charging (whole degC).
    const uint8_t code = static_cast<uint8_t>(i % 3 + 1);
    p[at + 8] = code;
    if (code == 1) {
      // The cell alternates between 1 and 2 with the record index.
      p[at + 9] = static_cast<uint8_t>(1 + i % 2);
      put16(p, at + 10, 4250);
      put16(p, at + 12, 8460);
    } else {
      // Code 2 stores 58 with 2, and code 3 stores -3 with 1.
      p[at + 9] = code == 2 ? 2 : 1;
      put16(p, at + 10, static_cast<uint16_t>(code == 2 ? 58 : -3));
    }
    put32(p, at + 16, 1000 + i);
  }
  next_record_ = count == 0 ? 0 : next_record_ + count;
  return p;
}

void MiroModel::apply_clock_report(const Bytes& report) {
  // A time report is only held; the clock changes on the commit that follows it.
  if (report.size() == 10 && report[1] == 0x60 && report[2] == 0x07) {
    pending_time_ = report;
    return;
  }
  const bool commit = report.size() == 4 && report[1] == 0x51 && report[2] == 0x01 &&
                      report[3] == protocol::kClockCommitConfirm;
  if (!commit || pending_time_.empty()) return;
  const Bytes& t = pending_time_;
  // The year is little-endian in t[3..4], then come month, day, hour, minute and second;
  // 2026-01-02 00:00:10 gives 1 day, so 86410 s.
  const int64_t days =
      days_from_civil(t[3] | (t[4] << 8), t[5], t[6]) - days_from_civil(2026, 1, 1);
  const int64_t seconds = days * 86400 + t[7] * 3600 + t[8] * 60 + t[9];
  // Times before 2026-01-01 clamp the clock to 0.
  clock_base_ = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
  clock_set_at_ = now_s_();
  // Cleared so that a second commit without a new time does nothing.
  pending_time_.clear();
}

}  // namespace miro_sim
