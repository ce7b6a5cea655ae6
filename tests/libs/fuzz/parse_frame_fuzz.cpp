// Device frames as QSParseFrame and the readers see them: parse, then convert by type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "miro_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t type = 0;
  uint16_t word = 0;
  const uint8_t* payload = nullptr;
  size_t len = 0;
  if (protocol::qs_parse_frame(data, size, &type, &word, &payload, &len) != 0) return 0;
  if (payload + len > data + size) std::abort();
  QSDeviceStatus status;
  protocol::qs_parse_telemetry(payload, len, &status);
  QSDeviceException records[4];
  if (protocol::qs_parse_exception_log(payload, len, records, 4) > 4) std::abort();
  protocol::ProductInfoAssembler pages;
  pages.feed_page(payload, len);
  QSDeviceInfo info;
  protocol::qs_parse_product_info(pages.data, &info);
  return 0;
}
