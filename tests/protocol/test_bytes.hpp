#pragma once
// Byte literals for the protocol tests: frames are written as in a trace, "55 05 80 02 03 00 55".
#include <fmt/format.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "protocol/frame.hpp"

namespace kuvra::protocol::testing {

inline Bytes hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string token;
  while (in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  return fmt::format("{:02X}", fmt::join(bytes, " "));
}

// A device frame around `body` (for frame types 0x80.. other than 0x90: command, then payload).
inline Bytes device_frame(std::uint8_t frame_type, const Bytes& body) {
  Bytes frame;
  frame.reserve(body.size() + 5);
  for (std::uint8_t b : {std::uint8_t{0x55}, static_cast<std::uint8_t>(body.size() + 3), frame_type,
                         static_cast<std::uint8_t>(body.size())}) {
    frame.push_back(b);
  }
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(crc8(frame));
  return frame;
}

// A data frame whose frame type is the tag itself.
inline Bytes data_frame(std::uint8_t tag, std::string_view payload) {
  return device_frame(tag, hex(payload));
}

// A data frame of type 0x80 whose command byte is the tag.
inline Bytes command_frame(std::uint8_t tag, std::string_view payload) {
  Bytes body = hex(payload);
  body.insert(body.begin(), tag);
  return device_frame(0x80, body);
}

inline const Bytes kAckOk = hex("55 05 80 02 03 00 55");
inline const Bytes kEnd = hex("55 04 90 01 00 FA");

}  // namespace kuvra::protocol::testing
