/*
 * Implements PortDevice, which libsyxpipe uses directly as its device. Opening registers the
 * device for the port's frames only when the open succeeds, read_data installs the host's
 * callback, and on_frame hands each frame to whatever callback is installed at that moment. close
 * clears the callback before closing the port, so frames handled after that point reach none.
 */
#include "syx_device.hpp"

namespace syxpipe {

int32_t SyxDevice::open(const char* name) {
  const int32_t r = port_.open_device(name);
  if (r == midi_device::kOk) port_.register_callback(this);
  return r;
}

int32_t SyxDevice::open_by_id(uint32_t out_id, uint32_t in_id) {
  const int32_t r = port_.open_device_by_id(out_id, in_id);
  if (r == midi_device::kOk) port_.register_callback(this);
  return r;
}

int32_t SyxDevice::close() {
  host_callback_.store(nullptr);
  return port_.close_device();
}

int32_t SyxDevice::read_data(SXReceiveCallback callback) {
  if (!port_.is_opened()) return midi_device::kNotOpen;
  host_callback_.store(callback);
  return midi_device::kOk;
}

int32_t SyxDevice::write(const uint8_t* data, uint32_t len, uint32_t timeout_ms) {
  if (!port_.is_opened()) return midi_device::kNotOpen;
  // Empty writes and payloads longer than protocol::kSysexMaxPayload are refused before the port
  // is asked.
  if (data == nullptr || len == 0 || len > protocol::kSysexMaxPayload) {
    return midi_device::kInvalidArgument;
  }
  return port_.send_data(data, len, timeout_ms);
}

void SyxDevice::on_frame(const uint8_t* data, uint32_t len) {
  if (SXReceiveCallback callback = host_callback_.load()) callback(data, len);
}

}  // namespace syxpipe
