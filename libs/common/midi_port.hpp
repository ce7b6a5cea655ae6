// One pair of MIDI ports per library: listing, opening by name fragment or by numbers, receiving
// SysEx payloads through the reassembler, sending one payload per message, closing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "lib_log.hpp"
#include "midi_backend.hpp"
#include "sysex_codec.hpp"

namespace midi_device {

// The two libraries carry the same layer with different log lines and one listing rule.
enum class Flavor { Syxpipe, Qs4410 };

enum Code : int32_t {
  kOk = 0,
  kNoMatchingPort = 1,
  kOpenFailed = 2,  // also: the MIDI system cannot be reached, so its ports cannot be listed
  kNotOpen = 3,
  kSendFailed = 4,
  kInvalidArgument = 6,
  kAlreadyOpen = 7,
};

// Receives each decoded payload on the driver's thread; the bytes live only during the call.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual void on_frame(const uint8_t* data, uint32_t len) = 0;
};

class MidiPort : private InputSink {
 public:
  MidiPort(Flavor flavor, protocol::BitOrder order, protocol::ManufacturerId& mfr_id,
           MidiBackend& backend, Logger& log);
  ~MidiPort() override;

  int32_t enum_devices(char* buffer, uint32_t length);
  int32_t open_device(const char* name);
  int32_t open_device_by_id(uint32_t out_id, uint32_t in_id);
  int32_t close_device();
  void register_callback(FrameHandler* handler) { frame_handler_.store(handler); }
  int32_t send_data(const uint8_t* payload, uint32_t len, uint32_t timeout_ms);
  bool is_opened() const { return opened_.load(); }
  // Lets go of what the backend keeps of the MIDI system; only while no pair is open.
  void release_system() {
    if (!opened_.load()) backend_.release_system();
  }

  // Lets tests run the bounded send wait without real sleeps.
  void set_sleep(std::function<void(uint32_t ms)> sleep) { sleep_ = std::move(sleep); }

 private:
  void on_short_message(uint32_t packed) override;
  void on_long_message(const uint8_t* data, size_t len) override;
  static void on_sysex_frame(const uint8_t* data, size_t len, void* self);

  void load_receiver_id();
  // The first port of one direction whose name contains name, or none.
  uint32_t find_port(bool input, const char* name, std::string& matched);
  bool open_input_side(uint32_t id, const std::string& name);
  bool open_output_side(uint32_t id, const std::string& name, bool by_id);
  int32_t finish_open();
  const char* tag() const { return flavor_ == Flavor::Syxpipe ? "MidiDevice" : "QsDevice"; }

  Flavor flavor_;
  protocol::BitOrder order_;
  protocol::ManufacturerId& mfr_id_;
  MidiBackend& backend_;
  Logger& log_;
  protocol::SysexReassembler rx_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> closing_{false};
  bool in_open_ = false;
  bool out_open_ = false;
  std::atomic<FrameHandler*> frame_handler_{nullptr};
  std::function<void(uint32_t)> sleep_;
};

}  // namespace midi_device
