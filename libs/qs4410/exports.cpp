// libqs4410's C interface. One port pair per process; callers serialise their calls.
#include <memory>

#include "miro_protocol.hpp"
#include "qs4410.h"
#include "qs_device.hpp"
#include "qs_log.hpp"

namespace {

// The id in use until QSSetManufacturerId replaces it.
constexpr uint8_t kInitialId[1] = {0x7D};

// Members are built in declaration order, and each later member takes references to earlier ones.
// The backend logs through log, the port uses id, backend and log, and the device wraps the port,
// so this order must be kept.
struct Library {
  protocol::ManufacturerId id{kInitialId, 1};
  qs4410::QsLog log;
  std::unique_ptr<midi_device::MidiBackend> backend =
      midi_device::make_system_backend(log, "QsDevice", "qs4410", false);
  midi_device::MidiPort port{midi_device::Flavor::Qs4410, protocol::BitOrder::MsbFirst, id,
                             *backend, log};
  qs4410::QsDevice device{port};
};

// Given the device once the library is created, so the device is closed at process exit.
midi_device::CloseAtExit g_close_at_exit;

// Never destroyed: a driver thread may still call in while the process exits.
Library& lib() {
  // A function-local static is initialised once, even when first calls come at the same time; the
  // Library is created on the first export used.
  static Library* library = [] {
    auto* created = new Library();
    g_close_at_exit.watch(created->device);
    return created;
  }();
  return *library;
}

}  // namespace

extern "C" {

int32_t QSEnumDevices(char* buffer, uint32_t length) {
  return lib().port.enum_devices(buffer, length);
}

int32_t QSOpenDevice(const char* name) { return lib().device.open(name); }

int32_t QSOpenDeviceById(uint32_t output_id, uint32_t input_id) {
  return lib().device.open_by_id(output_id, input_id);
}

// Always answers kOpenFailed.
int32_t QSOpenBridge(void) { return midi_device::kOpenFailed; }

// Reports an empty write buffer: after the pointer checks it sets the count to zero and returns
// kOk without touching buffer.
int32_t QSGetWriteBuffer(uint8_t* buffer, uint32_t, uint32_t* out_count) {
  if (buffer == nullptr || out_count == nullptr) return midi_device::kInvalidArgument;
  *out_count = 0;
  return midi_device::kOk;
}

int32_t QSCloseDevice(void) { return lib().device.close(); }

int32_t QSReadData(QSReceiveCallback callback) { return lib().device.read_data(callback); }

int32_t QSWriteData(const uint8_t* data, uint32_t length, uint32_t timeout_ms) {
  return lib().device.write(data, length, timeout_ms);
}

// Bad lengths and bytes with the top bit set are refused here with kInvalidArgument. Without this
// check set would ignore a bad length silently. Later sends and opens read the new id.
int32_t QSSetManufacturerId(const uint8_t* id, uint32_t length) {
  if (!protocol::ManufacturerId::valid(id, length)) return midi_device::kInvalidArgument;
  lib().id.set(id, length);
  lib().log.log(midi_device::LogLevel::Info, "qs4410", "ManufacturerId set (%u bytes)", length);
  return midi_device::kOk;
}

// A null pointer is treated as empty input, which gives the CRC's initial value 0xFFFF.
uint16_t QSCrc16(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return protocol::qs_crc16(nullptr, 0);
  return protocol::qs_crc16(data, length);
}

uint32_t QSBuildReport(uint8_t command, const uint8_t* args, uint32_t args_length, uint8_t* buffer,
                       uint32_t buffer_length) {
  return static_cast<uint32_t>(
      protocol::qs_build_report(command, args, args_length, buffer, buffer_length));
}

// Returns -1 for any malformed frame and leaves the outputs unchanged. The payload pointer points
// into the caller's frame, so it is valid only while that buffer is. Null output pointers are
// skipped.
int32_t QSParseFrame(const uint8_t* frame, uint32_t length, uint8_t* out_type,
                     uint16_t* out_header_word, const uint8_t** out_payload,
                     uint32_t* out_payload_length) {
  size_t payload_len = 0;
  if (protocol::qs_parse_frame(frame, length, out_type, out_header_word, out_payload,
                               &payload_len) != 0) {
    return -1;
  }
  if (out_payload_length) *out_payload_length = static_cast<uint32_t>(payload_len);
  return 0;
}

int32_t QSSyncTime(uint64_t epoch_ms, QSTimeSyncResult* result) {
  return lib().device.sync_time(epoch_ms, result);
}

int32_t QSReadExceptions(QSDeviceException* records, uint32_t capacity, uint32_t* out_count) {
  return lib().device.read_exceptions(records, capacity, out_count);
}

int32_t QSReadDeviceInfo(QSDeviceInfo* info) { return lib().device.read_device_info(info); }

int32_t QSReadStatus(QSDeviceStatus* status) { return lib().device.read_status(status); }

void QSSetLogLevel(int32_t level) { lib().log.set_level(level); }

void QSSetLogFile(const char* path) { lib().log.set_file(path); }

}  // extern "C"
