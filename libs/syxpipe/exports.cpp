// libsyxpipe's C interface. One port pair per process; callers serialise their calls.
#include <memory>

#include "syx_device.hpp"
#include "syx_log.hpp"
#include "syxpipe.h"

namespace {

// The manufacturer ID the port starts with, until SXSetManufacturerId replaces it.
constexpr uint8_t kInitialId[3] = {0x00, 0x22, 0x33};
constexpr const char* kTag = "syxpipe";

// Members are constructed in declaration order: the port is built from id, *backend and log, and
// the device from port, so this order must be kept.
struct Library {
  protocol::ManufacturerId id{kInitialId, 3};
  syxpipe::SyxLog log;
  std::unique_ptr<midi_device::MidiBackend> backend =
      midi_device::make_system_backend(log, "MidiDevice", "syxpipe", true);
  midi_device::MidiPort port{midi_device::Flavor::Syxpipe, protocol::BitOrder::LsbFirst, id,
                             *backend, log};
  syxpipe::SyxDevice device{port};
};

midi_device::CloseAtExit g_close_at_exit;

// Never destroyed: a driver thread may still call in while the process exits.
Library& lib() {
  // Created on the first call through any entry point; the static's initialisation runs once even
  // when threads race, and the device is handed to g_close_at_exit at that moment.
  static Library* library = [] {
    auto* created = new Library();
    g_close_at_exit.watch(created->device);
    return created;
  }();
  return *library;
}

}  // namespace

extern "C" {

int32_t SXEnumDevices(char* buffer, uint32_t length) {
  return lib().port.enum_devices(buffer, length);
}

int32_t SXOpenDevice(const char* name) { return lib().device.open(name); }

int32_t SXOpenDeviceById(uint32_t output_id, uint32_t input_id) {
  return lib().device.open_by_id(output_id, input_id);
}

// Opening by descriptor and opening a bridge are not offered here: both answer kOpenFailed without
// creating the library.
int32_t SXOpenDeviceByFd(int32_t) { return midi_device::kOpenFailed; }

int32_t SXOpenBridge(void) { return midi_device::kOpenFailed; }

// Nothing is buffered for writing, so once both pointers are checked it reports zero bytes; the
// length argument is ignored.
int32_t SXGetWriteBuffer(uint8_t* buffer, uint32_t, uint32_t* out_count) {
  if (buffer == nullptr || out_count == nullptr) return midi_device::kInvalidArgument;
  *out_count = 0;
  return midi_device::kOk;
}

int32_t SXCloseDevice(void) { return lib().device.close(); }

int32_t SXReadDataFromDevice(SXReceiveCallback callback) {
  return lib().device.read_data(callback);
}

int32_t SXWriteDataToDevice(const uint8_t* data, uint32_t length, uint32_t timeout_ms) {
  return lib().device.write(data, length, timeout_ms);
}

int32_t SXSetManufacturerId(const uint8_t* id, uint32_t length) {
  // An invalid ID is logged and leaves the current one in place.
  if (!protocol::ManufacturerId::valid(id, length)) {
    lib().log.log(midi_device::LogLevel::Error, kTag, "SXSetManufacturerId: invalid id/len");
    return midi_device::kInvalidArgument;
  }
  lib().id.set(id, length);
  lib().log.log(midi_device::LogLevel::Info, kTag, "SXSetManufacturerId set to %zu-byte ID",
                static_cast<size_t>(length));
  return midi_device::kOk;
}

void SXSetLogLevel(int32_t level) { lib().log.set_level(level); }

void SXSetLogFile(const char* path) { lib().log.set_file(path); }

}  // extern "C"
