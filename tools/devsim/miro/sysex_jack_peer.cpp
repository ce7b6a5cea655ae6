/*
 * Carries SysEx between two virtual ports and a handler. MIDI bytes arrive in on_message, and the
 * reassembler hands each complete payload to on_frame, whose answers go out through send. The
 * output port opens before the input so that callbacks which send find out_ ready, and the
 * destructor closes the two in reverse order.
 */
#include "sysex_jack_peer.hpp"

#include <stdexcept>

#include "tools/devsim/virtual_port.hpp"

namespace miro_sim {

SysexJackPeer::SysexJackPeer(const std::string& port_name, protocol::BitOrder order,
                             std::vector<uint8_t> id, Handler handler)
    : order_(order), id_(std::move(id)), handler_(std::move(handler)), rx_(order) {
  rx_.set_id(id_.data(), id_.size());
  rx_.set_callback(&SysexJackPeer::on_frame, this);
  try {
    // Separate clients for the two directions, as a USB device's driver shows them.
    std::string error;
    out_ = kuvra::devsim::open_virtual_port<RtMidiOut>("sim " + port_name + " out", port_name,
                                                       nullptr, nullptr, error);
    if (!out_) throw std::runtime_error("no output port \"" + port_name + "\": " + error);
    in_ = kuvra::devsim::open_virtual_port<RtMidiIn>(
        "sim " + port_name + " in", port_name,
        [this](RtMidiIn& in) {
          in.setCallback(&SysexJackPeer::on_message, this);
          // Keeps SysEx and drops timing and active-sensing messages.
          in.ignoreTypes(false, true, true);
        },
        nullptr, error);
    if (!in_) throw std::runtime_error("no input port \"" + port_name + "\": " + error);
  } catch (const RtMidiError& e) {
    throw std::runtime_error(e.getMessage());
  }
}

SysexJackPeer::~SysexJackPeer() {
  in_.reset();  // stops the callbacks before the output goes
  out_.reset();
}

void SysexJackPeer::send(const Payload& payload) {
  uint8_t message[protocol::kSysexBufferSize];
  const size_t n = protocol::sysex_encode(order_, payload.data(), payload.size(), id_.data(),
                                          id_.size(), message, sizeof message);
  // A zero length from the encoder sends nothing.
  if (n > 0) out_->sendMessage(message, n);
}

void SysexJackPeer::on_message(double, std::vector<unsigned char>* message, void* self) {
  auto* peer = static_cast<SysexJackPeer*>(self);
  // Bytes go in one at a time, and on_frame runs from inside feed on this same JACK thread.
  for (unsigned char byte : *message) peer->rx_.feed(byte);
}

void SysexJackPeer::on_frame(const uint8_t* data, size_t len, void* self) {
  auto* peer = static_cast<SysexJackPeer*>(self);
  for (const Payload& answer : peer->handler_(Payload(data, data + len))) peer->send(answer);
}

}  // namespace miro_sim
