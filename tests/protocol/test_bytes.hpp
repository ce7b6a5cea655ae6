#pragma once
// Byte literals for the protocol tests: frames are written as in a trace, "55 05 80 02 03 00 55".
#include <fmt/format.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "common/result.hpp"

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

}  // namespace kuvra::protocol::testing
