// Device frames as QSParseFrame and the readers see them: parse, then convert by type. Most
// inputs are made into frames with a good CRC-16 by the target itself, so the telemetry,
// exception-log and product-information parsers behind the check see the fuzzer's payloads.
//
// Input: byte 0 is the mode. Bit 0: the rest is a frame as it is. Otherwise byte 1 is the type,
// bytes 2-3 the header word and the rest the payload of a frame built here; with bit 1 set, one
// byte of it (index from bits 2-7) is then flipped, and a frame left whole must parse back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "miro_protocol.hpp"

namespace {

// Each chunk starts with its own page index, as the six page answers of a device do.
void assemble_pages(const uint8_t* payload, size_t len) {
  protocol::ProductInfoAssembler pages;
  const size_t chunk = protocol::kInfoPageSize + 1;
  for (size_t at = 0; at < len; at += chunk) {
    pages.feed_page(payload + at, std::min(chunk, len - at));
  }
  QSDeviceInfo info;
  protocol::qs_parse_product_info(pages.data, &info);
  for (const char* field : {info.manufacturer, info.model, info.serial_number, info.battery_maker,
                            info.battery_model, info.cell1_serial, info.cell2_serial}) {
    if (std::memchr(field, '\0', 64) == nullptr) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> frame;
  bool whole = false;
  if ((mode & 1) || size < 4) {
    frame.assign(data + 1, data + size);
  } else {
    const size_t payload_len = size - 4;
    frame.resize(payload_len + protocol::kFrameOverhead);
    const size_t n =
        protocol::qs_build_frame(data[1], static_cast<uint16_t>(data[2] | data[3] << 8), data + 4,
                                 payload_len, frame.data(), frame.size());
    frame.resize(n);
    whole = n != 0;
    if ((mode & 2) && !frame.empty()) {
      frame[(mode >> 2) % frame.size()] ^= 0x5A;
      whole = false;
    }
  }

  uint8_t type = 0;
  uint16_t word = 0;
  const uint8_t* payload = nullptr;
  size_t len = 0;
  if (protocol::qs_parse_frame(frame.data(), frame.size(), &type, &word, &payload, &len) != 0) {
    if (whole) std::abort();
    return 0;
  }
  if (payload + len > frame.data() + frame.size()) std::abort();
  if (whole && (type != data[1] || len != size - 4 || std::memcmp(payload, data + 4, len) != 0)) {
    std::abort();
  }
  QSDeviceStatus status;
  protocol::qs_parse_telemetry(payload, len, &status);
  QSDeviceException records[4];
  const size_t count = protocol::qs_parse_exception_log(payload, len, records, mode % 5);
  if (count > mode % 5) std::abort();
  for (size_t i = 0; i < count; ++i) {
    if (std::memchr(records[i].name, '\0', sizeof records[i].name) == nullptr ||
        std::memchr(records[i].value_text, '\0', sizeof records[i].value_text) == nullptr) {
      std::abort();
    }
  }
  assemble_pages(payload, len);
  return 0;
}
