#pragma once
// The device side of the ULVO protocol, for simulators and tests: it answers the host's request
// frames like a power bank would, with knobs for the faults a real link shows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "device/receive_buffer.hpp"

namespace kuvra::devsim {

// How a reply reaches the host: one piece per frame, 1- or 63-byte pieces, or all in one piece.
enum class Delivery { Frames, Bytes1, Bytes63, Coalesced };

struct UlvoModelConfig {
  std::array<std::uint8_t, 4> key{0x5A, 0xA5, 0x3C, 0xC3};  // the test key, never a real one
  std::array<std::uint8_t, 4> challenge{0x12, 0x34, 0x56, 0x78};
  std::string model = "ULVO-P20-SIM";
  std::string serial = "UV2026SIM0001";  // each simulated device of one run names its own
  std::uint8_t connection_status = 0;
  std::uint8_t realtime_status = 0;
  std::uint8_t device_info_status = 0;
  std::uint8_t alarm_status = 0;
  std::uint8_t timestamp_status = 0;
  int reject_responses = 0;     // the first k authentication responses are rejected
  bool silent = false;          // never answers
  bool bad_crc = false;         // every frame's CRC is wrong
  std::size_t noise_bytes = 0;  // bytes without a head byte before every reply
  bool no_end_frame = false;
  int die_after_requests = -1;  // goes silent after answering this many requests; -1: never
  Delivery delivery = Delivery::Frames;
  std::uint32_t clock = 0;  // the device's Unix time, set by the set-timestamp request
};

// "key=value" lines; '#' starts a comment. Keys the model does not know are kept for the caller.
std::map<std::string, std::string> parse_key_values(std::string_view text);
// The model's settings from those keys: key (8 hex digits), model, serial, connection_status,
// realtime_status, info_status, alarm_status, timestamp_status, reject, silent, bad_crc, noise,
// no_end, die_after, split (frame, 1, 63, coalesced), clock.
Result<UlvoModelConfig> model_config(const std::map<std::string, std::string>& values);

class UlvoDeviceModel {
 public:
  explicit UlvoDeviceModel(UlvoModelConfig config = {});

  // Takes bytes the host wrote (frames may arrive in pieces) and returns the pieces the device
  // sends back, in order.
  std::vector<Bytes> receive(const std::uint8_t* data, std::size_t length);

  const UlvoModelConfig& config() const { return config_; }
  bool authenticated() const { return authenticated_; }
  int requests_answered() const { return answered_; }

 private:
  std::vector<Bytes> answer(const Bytes& frame);
  std::vector<Bytes> deliver(const std::vector<Bytes>& frames) const;

  UlvoModelConfig config_;
  device::ReceiveBuffer host_bytes_;
  int rejections_left_;
  bool authenticated_ = false;
  int answered_ = 0;
};

// Builds one device frame (head 0x55) of the given type whose body is `body`; a data tag below
// 0x80 travels as the frame type.
Bytes device_frame(std::uint8_t frame_type, const Bytes& body);

}  // namespace kuvra::devsim
