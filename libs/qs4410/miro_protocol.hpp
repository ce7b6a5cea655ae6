// The MIRO family's frame protocol: host reports, device frames with CRC-16, and the conversion of
// answers into the records libqs4410 hands to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qs4410.h"

namespace protocol {

inline constexpr uint8_t kStatusRequest = 0x01;
inline constexpr uint8_t kInfoPageRequest = 0x02;
inline constexpr uint8_t kExceptionLogRequest = 0x03;
inline constexpr uint8_t kClockReport = 0x0C;

inline constexpr uint8_t kTypeStatus = 1;
inline constexpr uint8_t kTypeExceptionLog = 2;
inline constexpr uint8_t kTypeInfoPage = 3;

inline constexpr size_t kMaxReport = 64;
inline constexpr size_t kFrameOverhead = 11;
inline constexpr size_t kStatusMinPayload = 35;
inline constexpr size_t kStatusRtcPayload = 38;
inline constexpr size_t kExceptionRecordSize = 20;
inline constexpr size_t kInfoPages = 6;
inline constexpr size_t kInfoPageSize = 40;
inline constexpr size_t kInfoBlockSize = kInfoPages * kInfoPageSize;

// The device family checks this byte at the end of the clock-commit report before it takes the
// time it was sent; the simulator checks the same constant.
inline constexpr uint8_t kClockCommitConfirm = 0xA5;

// 2026-01-01 00:00:00 UTC, the base of the device clock as the library reads it.
inline constexpr uint64_t kDeviceEpochMs = 1767225600000ull;

extern const uint16_t kGbkToUnicode[126 * 190];

uint16_t qs_crc16(const uint8_t* data, size_t len);
size_t qs_build_report(uint8_t command, const uint8_t* args, size_t args_len, uint8_t* buffer,
                       size_t buffer_len);
int qs_parse_frame(const uint8_t* data, size_t len, uint8_t* out_type, uint16_t* out_header_word,
                   const uint8_t** out_payload, size_t* out_payload_len);
bool qs_parse_telemetry(const uint8_t* payload, size_t len, QSDeviceStatus* out);
size_t qs_parse_exception_log(const uint8_t* payload, size_t len, QSDeviceException* out,
                              size_t capacity);
void qs_parse_product_info(const uint8_t* block, QSDeviceInfo* out);
void decode_gbk(const uint8_t* in, size_t len, char* out, size_t capacity);
size_t qs_build_time_sync(uint64_t epoch_ms, uint8_t set_report[kMaxReport],
                          uint8_t commit_report[kMaxReport], size_t* out_lengths);
int64_t qs_rtc_to_epoch_ms(uint32_t rtc_s);

class ProductInfoAssembler {
 public:
  bool feed_page(const uint8_t* payload, size_t len);

  uint8_t data[kInfoBlockSize] = {};
  bool complete = false;
  uint32_t received_mask = 0;
};

// Builds a device frame around a payload (used by the simulator and the tests).
size_t qs_build_frame(uint8_t type, uint16_t header_word, const uint8_t* payload, size_t len,
                      uint8_t* out, size_t cap);

}  // namespace protocol
