// The MIRO readers over a libqs4410 whose every answer comes from the fuzzer: status records
// (with any double), device-information records and pages, the reported exception count, batches
// of exception records into the link's cache, and the clock setting. A virtual clock runs the
// readers' waits and caps at once.
//
// Input: byte 0 picks up to four reader calls (two bits each); the rest is the script the fake
// library reads its answers from, in call order. Every export takes one control byte: an odd
// byte fails the call with that code; an even one succeeds, and the records it fills are copied
// from the script. A written report is answered by (control byte >> 1) % 4 frames, each a length
// byte and that many bytes (the frame type, then the payload).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>

#include "common/utf8_text.hpp"
#include "device/miro/miro_link.hpp"
#include "device/miro/miro_readers.hpp"
#include "fake_clock.hpp"

namespace {

using namespace kuvra::device;

std::span<const std::uint8_t> script;

std::uint8_t take_byte() {
  if (script.empty()) return 0;
  const std::uint8_t byte = script[0];
  script = script.subspan(1);
  return byte;
}

// Copies the next bytes of the script over the record; missing bytes read as zero.
void take_record(void* record, std::size_t size) {
  const std::size_t n = std::min(size, script.size());
  std::memset(record, 0, size);
  std::memcpy(record, script.data(), n);
  script = script.subspan(n);
}

// The code an export answers: 0 for an even control byte.
std::int32_t take_result() {
  const std::uint8_t control = take_byte();
  return (control & 1) ? control : 0;
}

QSReceiveCallback receive = nullptr;

std::int32_t read_status(QSDeviceStatus* status) {
  const std::int32_t result = take_result();
  if (result == 0) take_record(status, sizeof *status);
  return result;
}

std::int32_t read_device_info(QSDeviceInfo* info) {
  const std::int32_t result = take_result();
  if (result == 0) take_record(info, sizeof *info);
  return result;
}

// The count may claim more records than the batch holds; only the batch is filled.
std::int32_t read_exceptions(QSDeviceException* records, std::uint32_t capacity,
                             std::uint32_t* count) {
  *count = 0;
  const std::int32_t result = take_result();
  if (result != 0) return result;
  *count = take_byte();
  for (std::uint32_t i = 0; i < std::min(*count, capacity); ++i) {
    take_record(&records[i], sizeof records[i]);
  }
  return 0;
}

std::int32_t sync_time(std::uint64_t, QSTimeSyncResult* result) {
  const std::int32_t code = take_result();
  if (code == 0) take_record(result, sizeof *result);
  return code;
}

std::int32_t set_manufacturer_id(const std::uint8_t*, std::uint32_t) { return 0; }

std::int32_t read_data(QSReceiveCallback callback) {
  const std::int32_t result = take_result();
  if (result == 0) receive = callback;
  return result;
}

// Mostly the report's true length; now and then none or one beyond the buffer.
std::uint32_t build_report(std::uint8_t command, const std::uint8_t* args, std::uint32_t length,
                           std::uint8_t* buffer, std::uint32_t capacity) {
  const std::uint8_t control = take_byte();
  if (control == 0xFF) return 0;
  if (control == 0xFE) return capacity + 1;
  const std::uint32_t n = std::min(length, capacity - 1);
  buffer[0] = command;
  if (n > 0) std::memcpy(buffer + 1, args, n);
  return n + 1;
}

std::int32_t write_data(const std::uint8_t*, std::uint32_t, std::uint32_t) {
  const std::uint8_t control = take_byte();
  if (control & 1) return control;
  for (int frame = 0; frame < (control >> 1) % 4; ++frame) {
    const std::size_t length = std::min<std::size_t>(take_byte(), script.size());
    if (receive != nullptr) receive(script.data(), static_cast<std::uint32_t>(length));
    script = script.subspan(length);
  }
  return 0;
}

// Frames are the type byte and the payload; a lone type byte has no payload.
std::int32_t parse_frame(const std::uint8_t* frame, std::uint32_t length, std::uint8_t* type,
                         std::uint16_t* header_word, const std::uint8_t** payload,
                         std::uint32_t* payload_length) {
  if (frame == nullptr || length == 0) return -1;
  *type = frame[0];
  *header_word = 0;
  *payload = length > 1 ? frame + 1 : nullptr;
  *payload_length = length - 1;
  return 0;
}

Qs4410Library scripted_library() {
  Qs4410Library library;
  library.read_status = &read_status;
  library.read_device_info = &read_device_info;
  library.read_exceptions = &read_exceptions;
  library.sync_time = &sync_time;
  library.set_manufacturer_id = &set_manufacturer_id;
  library.build_report = &build_report;
  library.write_data = &write_data;
  library.read_data = &read_data;
  library.parse_frame = &parse_frame;
  return library;
}

bool valid_text(const std::string& text) { return kuvra::is_valid_utf8(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  script = std::span(data + 1, size - 1);
  receive = nullptr;
  test::FakeClock clock;
  MiroLink link(clock);
  link.library = scripted_library();
  link.read_budget = 6;
  for (int call = 0; call < 4; ++call) {
    switch ((data[0] >> (2 * call)) & 3) {
      case 0:
        if (const auto status = miro_read_status(link)) {
          if (status->cell_voltages.size() > 2 || status->temperatures.size() > 1) std::abort();
        }
        break;
      case 1:
        if (const auto rows = miro_read_device_info(link)) {
          for (const auto& row : *rows) {
            if (!valid_text(row.param) || !valid_text(row.value)) std::abort();
          }
        }
        break;
      case 2: {
        // Only records with new keys are cached; the alarms come out ordered by time.
        (void)miro_read_exceptions(link);
        std::set<std::string> keys;
        for (const auto& cached : link.alarm_cache) {
          if (!keys.insert(cached.dedup_key).second) std::abort();
        }
        miro_needs_exception_read(link);
        if (const auto alarms = miro_alarms(link)) {
          if (!std::is_sorted(alarms->begin(), alarms->end(), [](const auto& a, const auto& b) {
                return a.timestamp < b.timestamp;
              })) {
            std::abort();
          }
        }
        break;
      }
      default:
        (void)miro_sync_time(link);
        break;
    }
  }
  return 0;
}
