/*
 * Drives one device of the MIRO family over a MidiPort through request and answer exchanges. Each
 * request arms a single pending slot for one frame type, sends a report, and waits on a condition
 * variable until on_frame fills the slot or the timeout passes. read_status, read_device_info,
 * read_exceptions and sync_time are built on request_response and convert the payloads through the
 * protocol functions. The slot holds one answer at a time, so requests must not overlap.
 */
#include "qs_device.hpp"

#include <chrono>

#include "miro_protocol.hpp"

namespace qs4410 {

using midi_device::kInvalidArgument;
using midi_device::kOk;
using midi_device::kSendFailed;
// Status codes of this file, beside the shared ones: kNoAnswer when nothing came within the
// timeout, kBadAnswer when the answer would not parse.
constexpr int32_t kNoAnswer = 5;
constexpr int32_t kBadAnswer = 9;
// Most exception-log requests made per call.
constexpr int kExceptionRounds = 36;
// Most status polls made after a clock set.
constexpr int kConfirmRounds = 10;
// Byte of the status payload read as the exception count.
constexpr size_t kExceptionCountOffset = 33;

// Whole seconds from the device epoch to `host_ms`, signed so that a host clock before the epoch
// gives a sensible drift. The distance is taken on unsigned numbers, so no time value can
// overflow it, and any distance in seconds fits the signed result.
namespace {
// host_ms = kDeviceEpochMs + 10500 gives 10, and kDeviceEpochMs - 10500 gives -10: both branches
// truncate toward zero.
int64_t seconds_since_device_epoch(uint64_t host_ms) {
  if (host_ms >= protocol::kDeviceEpochMs) {
    return static_cast<int64_t>((host_ms - protocol::kDeviceEpochMs) / 1000);
  }
  return -static_cast<int64_t>((protocol::kDeviceEpochMs - host_ms) / 1000);
}
}  // namespace

QsDevice::QsDevice(midi_device::MidiPort& port, Timeouts timeouts, Clock now_ms)
    : PortDevice(port), timeouts_(timeouts), now_ms_(std::move(now_ms)) {}

// An injected clock wins. Otherwise system time is truncated to whole seconds, so 12.9 s reads as
// 12000 ms.
uint64_t QsDevice::now_ms() const {
  if (now_ms_) return now_ms_();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) *
         1000;
}

// Every frame first goes to the base class. A frame that passes its CRC and matches the armed type
// then fills the slot. A filled slot keeps its first answer, so duplicates and frames of other
// types are dropped until the next request arms the slot again. The waiter is notified after the
// lock is released.
void QsDevice::on_frame(const uint8_t* data, uint32_t len) {
  PortDevice::on_frame(data, len);
  uint8_t type = 0;
  const uint8_t* payload = nullptr;
  size_t payload_len = 0;
  if (protocol::qs_parse_frame(data, len, &type, nullptr, &payload, &payload_len) != 0) return;
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_ready_ || type != pending_type_) return;
    pending_payload_.assign(payload, payload + payload_len);
    pending_ready_ = true;
  }
  pending_cv_.notify_one();
}

// The same timeout bounds the send and then, separately, the wait. Returns false when the port is
// closed, the report can't be built or sent, or no answer comes in time; out is then left
// unchanged.
bool QsDevice::request_response(uint8_t command, const uint8_t* args, size_t args_len, uint8_t type,
                                std::vector<uint8_t>& out, uint32_t timeout_ms) {
  if (!port_.is_opened()) return false;
  {
    // Armed before the send, so an answer that arrives at once is not lost.
    std::lock_guard lock(pending_mutex_);
    pending_type_ = type;
    pending_ready_ = false;
  }
  uint8_t report[protocol::kMaxReport];
  const size_t n = protocol::qs_build_report(command, args, args_len, report, sizeof report);
  if (n == 0 || port_.send_data(report, static_cast<uint32_t>(n), timeout_ms) != kOk) return false;
  std::unique_lock lock(pending_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!pending_cv_.wait_until(lock, deadline, [this] { return pending_ready_; })) return false;
  out = pending_payload_;
  return true;
}

int32_t QsDevice::read_status(QSDeviceStatus* out) {
  if (out == nullptr) return kInvalidArgument;
  std::vector<uint8_t> payload;
  if (!request_response(protocol::kStatusRequest, nullptr, 0, protocol::kTypeStatus, payload,
                        timeouts_.request_ms)) {
    return kNoAnswer;
  }
  return protocol::qs_parse_telemetry(payload.data(), payload.size(), out) ? kOk : kBadAnswer;
}

// All six page requests must succeed, or the result is kNoAnswer; pages that don't complete the
// block give kBadAnswer. A status request then fills the live fields. If that request fails, kOk
// is returned with the product text alone.
int32_t QsDevice::read_device_info(QSDeviceInfo* out) {
  if (out == nullptr) return kInvalidArgument;
  protocol::ProductInfoAssembler pages;
  std::vector<uint8_t> payload;
  for (uint8_t page = 0; page < protocol::kInfoPages; ++page) {
    if (!request_response(protocol::kInfoPageRequest, &page, 1, protocol::kTypeInfoPage, payload,
                          timeouts_.request_ms)) {
      return kNoAnswer;
    }
    pages.feed_page(payload.data(), payload.size());
  }
  if (!pages.complete) return kBadAnswer;
  protocol::qs_parse_product_info(pages.data, out);
  if (!request_response(protocol::kStatusRequest, nullptr, 0, protocol::kTypeStatus, payload,
                        timeouts_.request_ms)) {
    return kOk;
  }
  QSDeviceStatus status{};
  if (protocol::qs_parse_telemetry(payload.data(), payload.size(), &status)) {
    out->cell_count = status.cell_count;
    out->capacity = status.capacity;
    out->current = status.current;
    out->temperature = status.temperature;
    out->opaque_byte = status.opaque_byte;
    out->cell_voltage[0] = status.cell_voltage[0];
    out->cell_voltage[1] = status.cell_voltage[1];
    out->soc = status.soc;
    out->cycle_count = status.cycle_count;
    out->voltage = status.voltage;
  }
  // Read from the raw status payload even when the telemetry parse failed.
  if (payload.size() > kExceptionCountOffset) out->exception_count = payload[kExceptionCountOffset];
  return kOk;
}

// Requests the log repeatedly and appends each answer after the records already held. This stops
// when a round gives no records, the capacity is full, or 36 rounds have run. A timeout after some
// records still returns kOk with what was read. With capacity 0 no request is sent.
int32_t QsDevice::read_exceptions(QSDeviceException* out, uint32_t capacity, uint32_t* count) {
  if (out == nullptr || count == nullptr) return kInvalidArgument;
  *count = 0;
  std::vector<uint8_t> payload;
  for (int round = 0; round < kExceptionRounds && *count < capacity; ++round) {
    if (!request_response(protocol::kExceptionLogRequest, nullptr, 0, protocol::kTypeExceptionLog,
                          payload, timeouts_.request_ms)) {
      return *count == 0 ? kNoAnswer : kOk;
    }
    const size_t n = protocol::qs_parse_exception_log(payload.data(), payload.size(), out + *count,
                                                      capacity - *count);
    if (n == 0) return kOk;
    *count += static_cast<uint32_t>(n);
  }
  return kOk;
}

// Reads the current clock first, sends the set and commit reports, then polls status up to ten
// times until the clock is nonzero and differs from the first reading. With epoch_ms 0 the host
// clock is read twice, once for the reports and once for the result.
int32_t QsDevice::sync_time(uint64_t epoch_ms, QSTimeSyncResult* out) {
  if (out == nullptr) return kInvalidArgument;
  std::vector<uint8_t> payload;
  QSDeviceStatus status{};
  uint32_t old_clock = 0;
  if (request_response(protocol::kStatusRequest, nullptr, 0, protocol::kTypeStatus, payload,
                       timeouts_.request_ms) &&
      protocol::qs_parse_telemetry(payload.data(), payload.size(), &status)) {
    old_clock = status.rtc;
  }
  uint8_t set_report[protocol::kMaxReport];
  uint8_t commit_report[protocol::kMaxReport];
  size_t lengths[2];
  protocol::qs_build_time_sync(epoch_ms != 0 ? epoch_ms : now_ms(), set_report, commit_report,
                               lengths);
  if (port_.send_data(set_report, static_cast<uint32_t>(lengths[0]), timeouts_.clock_report_ms) !=
          kOk ||
      port_.send_data(commit_report, static_cast<uint32_t>(lengths[1]),
                      timeouts_.clock_report_ms) != kOk) {
    return kSendFailed;
  }
  for (int round = 0; round < kConfirmRounds; ++round) {
    if (!request_response(protocol::kStatusRequest, nullptr, 0, protocol::kTypeStatus, payload,
                          timeouts_.confirm_ms) ||
        !protocol::qs_parse_telemetry(payload.data(), payload.size(), &status) || status.rtc == 0 ||
        status.rtc == old_clock) {
      continue;
    }
    const uint64_t host_ms = epoch_ms != 0 ? epoch_ms : now_ms();
    out->host_epoch_ms = host_ms;
    out->device_rtc_s = status.rtc;
    // Drift is device seconds minus host seconds since the device epoch: an rtc of 12 with a host
    // 10 s past the epoch gives 2.
    out->drift_s = static_cast<int64_t>(status.rtc) - seconds_since_device_epoch(host_ms);
    return kOk;
  }
  return kNoAnswer;
}

}  // namespace qs4410
