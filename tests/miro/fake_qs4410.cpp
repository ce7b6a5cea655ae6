/*
 * Implements the scripted libqs4410 exports over one process-wide FakeQs4410: each export except
 * QSParseFrame appends its name to `calls`, then answers from the script or a fixed default.
 * QSReadData stores the receive callback, QSWriteData records the report and feeds the scripted
 * answer frames back through that callback, and QSCloseDevice clears it. So a report gets answers
 * only after QSReadData and before the next close. QSParseFrame reads the frames fake_frame
 * builds.
 */
#include "fake_qs4410.hpp"

#include <algorithm>
#include <cstring>

namespace kuvra::device::test {

// Assigning a fresh object restores every script default and also empties the record, including
// `calls`, `reports` and the stored callback.
void FakeQs4410::reset() { *this = FakeQs4410{}; }

int FakeQs4410::count(std::string_view call) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

FakeQs4410& fake_qs4410() {
  // A function-local static, built on first use, so every caller in the loaded module shares one
  // script.
  static FakeQs4410 fake;
  return fake;
}

// The vector starts filled with `type` and the payload then overwrites from index 1: type 0x10
// with payload {1,2} gives {0x10,1,2}.
Frame fake_frame(std::uint8_t type, const Frame& payload) {
  Frame frame(1 + payload.size(), type);
  std::copy(payload.begin(), payload.end(), frame.begin() + 1);
  return frame;
}

}  // namespace kuvra::device::test

using kuvra::device::test::fake_qs4410;
using kuvra::device::test::Frame;

extern "C" {

SYSEX_API int32_t QSEnumDevices(char* buffer, uint32_t length) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSEnumDevices");
  if (fake.enum_result != 0) return fake.enum_result;
  // Copies at most `length` bytes of the list and adds no terminator; the rest of the buffer is
  // left as it was.
  std::memcpy(buffer, fake.port_list.data(), std::min<std::size_t>(fake.port_list.size(), length));
  return 0;
}

SYSEX_API int32_t QSOpenDevice(const char* name) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSOpenDevice");
  fake.opened_names.emplace_back(name);
  // Without a scripted `open`, a second open before any close answers 7 and leaves the port open.
  const int32_t result = fake.open ? fake.open(name) : (fake.port_open ? 7 : 0);
  if (result == 0) fake.port_open = true;
  return result;
}

SYSEX_API int32_t QSCloseDevice(void) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSCloseDevice");
  fake.callback = nullptr;
  const bool was_open = fake.port_open;
  fake.port_open = false;
  // Closing an already closed port answers 3, but the callback is cleared either way.
  return was_open ? 0 : 3;
}

SYSEX_API int32_t QSReadStatus(QSDeviceStatus* status) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSReadStatus");
  return fake.read_status ? fake.read_status(*status) : 5;
}

SYSEX_API int32_t QSReadDeviceInfo(QSDeviceInfo* info) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSReadDeviceInfo");
  return fake.read_device_info ? fake.read_device_info(*info) : 5;
}

SYSEX_API int32_t QSReadExceptions(QSDeviceException* records, uint32_t capacity,
                                   uint32_t* out_count) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSReadExceptions");
  *out_count = 0;
  // The count is zeroed first, so an unscripted read reports no records along with its 5.
  return fake.read_exceptions ? fake.read_exceptions(records, capacity, *out_count) : 5;
}

SYSEX_API int32_t QSSyncTime(uint64_t epoch_ms, QSTimeSyncResult* /*result*/) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSSyncTime");
  return fake.sync_time ? fake.sync_time(epoch_ms) : 0;
}

SYSEX_API int32_t QSSetManufacturerId(const uint8_t* id, uint32_t length) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSSetManufacturerId");
  fake.manufacturer_id.assign(id, id + length);
  return fake.set_id_result;
}

SYSEX_API uint32_t QSBuildReport(uint8_t command, const uint8_t* args, uint32_t args_length,
                                 uint8_t* buffer, uint32_t buffer_length) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSBuildReport");
  // Arguments are capped at 63 bytes: args_length 100 gives length 64, and a buffer shorter than
  // that yields 0. `report_length` changes only the returned size, not the bytes written.
  const uint32_t length = 1 + std::min<uint32_t>(args_length, 63);
  if (buffer_length < length) return 0;
  buffer[0] = command;
  if (args_length > 0) std::memcpy(buffer + 1, args, length - 1);
  return fake.report_length.value_or(length);
}

SYSEX_API int32_t QSWriteData(const uint8_t* data, uint32_t length, uint32_t /*timeout_ms*/) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSWriteData");
  if (fake.write_result != 0) return fake.write_result;
  const Frame report(data, data + length);
  fake.reports.push_back(report);
  // Answer frames reach the callback on the writing thread before QSWriteData returns.
  if (fake.answer && fake.callback) {
    for (const Frame& frame : fake.answer(report)) {
      fake.callback(frame.data(), static_cast<uint32_t>(frame.size()));
    }
  }
  return 0;
}

SYSEX_API int32_t QSReadData(QSReceiveCallback callback) {
  auto& fake = fake_qs4410();
  fake.calls.emplace_back("QSReadData");
  if (fake.read_data_result != 0) return fake.read_data_result;
  fake.callback = callback;
  return 0;
}

SYSEX_API int32_t QSParseFrame(const uint8_t* frame, uint32_t length, uint8_t* out_type,
                               uint16_t* out_header_word, const uint8_t** out_payload,
                               uint32_t* out_payload_length) {
  // The header word is always 0 and the payload aliases the caller's frame.
  if (frame == nullptr || length == 0 || frame[0] == kuvra::device::test::kBadFrame) return -1;
  if (out_type) *out_type = frame[0];
  if (out_header_word) *out_header_word = 0;
  if (out_payload) *out_payload = frame + 1;
  if (out_payload_length) *out_payload_length = length - 1;
  return 0;
}

}  // extern "C"
