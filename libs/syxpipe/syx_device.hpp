// libsyxpipe's tunnel: opens the port pair and hands every decoded payload to the host callback.
#pragma once

#include <atomic>

#include "midi_port.hpp"
#include "syxpipe.h"

namespace syxpipe {

class SyxDevice : public midi_device::FrameHandler {
 public:
  explicit SyxDevice(midi_device::MidiPort& port) : port_(port) {}

  int32_t open(const char* name);
  int32_t open_by_id(uint32_t out_id, uint32_t in_id);
  int32_t close();
  int32_t read_data(SXReceiveCallback callback);
  int32_t write(const uint8_t* data, uint32_t len, uint32_t timeout_ms);

  void on_frame(const uint8_t* data, uint32_t len) override;

 private:
  midi_device::MidiPort& port_;
  std::atomic<SXReceiveCallback> host_callback_{nullptr};
};

}  // namespace syxpipe
