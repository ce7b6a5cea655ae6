// A simulated MIDI device on a JACK server: two RtMidi virtual ports with one short name for
// both directions, SysEx payloads in, SysEx payloads out.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sysex_codec.hpp"

class RtMidiIn;
class RtMidiOut;

namespace miro_sim {

class SysexJackPeer {
 public:
  using Payload = std::vector<uint8_t>;
  // Runs on the JACK thread for each received payload; the answers are sent back in order.
  using Handler = std::function<std::vector<Payload>(const Payload& payload)>;

  // Throws std::runtime_error when the JACK server cannot be reached.
  SysexJackPeer(const std::string& port_name, protocol::BitOrder order, std::vector<uint8_t> id,
                Handler handler);
  ~SysexJackPeer();

  // Sends a payload unasked (e.g. raw frames from a test).
  void send(const Payload& payload);

 private:
  static void on_message(double, std::vector<unsigned char>* message, void* self);
  static void on_frame(const uint8_t* data, size_t len, void* self);

  protocol::BitOrder order_;
  std::vector<uint8_t> id_;
  Handler handler_;
  protocol::SysexReassembler rx_;
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
};

// libqs4410's framing (MSB-first, id 7D) and libsyxpipe's (LSB-first, id 00 22 33).
inline constexpr protocol::BitOrder kMiroOrder = protocol::BitOrder::MsbFirst;
inline const std::vector<uint8_t> kMiroId = {0x7D};
inline constexpr protocol::BitOrder kTunnelOrder = protocol::BitOrder::LsbFirst;
inline const std::vector<uint8_t> kTunnelId = {0x00, 0x22, 0x33};

}  // namespace miro_sim
