// The calls both libraries pass straight to their port pair, and the hand-off of each received
// payload to the host's callback.
#pragma once

#include <atomic>
#include <cstdint>

#include "midi_port.hpp"

namespace midi_device {

class PortDevice : public FrameHandler {
 public:
  // The receive callback type of both C interfaces.
  using ReceiveCallback = void (*)(const uint8_t* data, uint32_t length);

  explicit PortDevice(MidiPort& port) : port_(port) {}

  int32_t open(const char* name);
  int32_t open_by_id(uint32_t out_id, uint32_t in_id);
  int32_t close();
  int32_t read_data(ReceiveCallback callback);
  int32_t write(const uint8_t* data, uint32_t len, uint32_t timeout_ms);

  void on_frame(const uint8_t* data, uint32_t len) override;

 protected:
  MidiPort& port_;

 private:
  std::atomic<ReceiveCallback> host_callback_{nullptr};
};

// Closes a library's open pair and its control client when the process exits (or the library is
// unloaded): its JACK clients would otherwise be left to the server, which then stalls a
// synchronous server for seconds per client and costs an ordinary one drop-outs. The device
// itself is never destroyed.
class CloseAtExit {
 public:
  constexpr CloseAtExit() = default;
  ~CloseAtExit();
  CloseAtExit(const CloseAtExit&) = delete;
  CloseAtExit& operator=(const CloseAtExit&) = delete;

  void watch(PortDevice& device) { device_.store(&device); }

 private:
  std::atomic<PortDevice*> device_{nullptr};
};

}  // namespace midi_device
