#include "port_device.hpp"

namespace midi_device {

int32_t PortDevice::open(const char* name) {
  const int32_t r = port_.open_device(name);
  if (r == kOk) port_.register_callback(this);
  return r;
}

int32_t PortDevice::open_by_id(uint32_t out_id, uint32_t in_id) {
  const int32_t r = port_.open_device_by_id(out_id, in_id);
  if (r == kOk) port_.register_callback(this);
  return r;
}

int32_t PortDevice::close() {
  host_callback_.store(nullptr);
  const int32_t r = port_.close_device();
  // A close with nothing open is how the program ends its use of the library (it ends without
  // running destructors): the library's hold on the MIDI system goes too.
  if (r == kNotOpen) port_.release_system();
  return r;
}

int32_t PortDevice::read_data(ReceiveCallback callback) {
  if (!port_.is_opened()) return kNotOpen;
  host_callback_.store(callback);
  return kOk;
}

int32_t PortDevice::write(const uint8_t* data, uint32_t len, uint32_t timeout_ms) {
  if (!port_.is_opened()) return kNotOpen;
  if (data == nullptr || len == 0 || len > protocol::kSysexMaxPayload) return kInvalidArgument;
  return port_.send_data(data, len, timeout_ms);
}

void PortDevice::on_frame(const uint8_t* data, uint32_t len) {
  if (ReceiveCallback callback = host_callback_.load()) callback(data, len);
}

CloseAtExit::~CloseAtExit() {
  if (PortDevice* device = device_.load()) {
    if (device->close() == kOk) device->close();
  }
}

}  // namespace midi_device
