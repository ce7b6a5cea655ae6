#pragma once
// Small helpers shared by the ULVO exchanges.
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "protocol/transport.hpp"

namespace kuvra::protocol {

// Every request starts from an empty receive buffer, so late frames of an earlier exchange are
// never taken for this one's answers.
inline Result<void> send_request(Transport& link, const Bytes& request) {
  if (auto cleared = link.clear_input(); !cleared) return cleared;
  return link.write_frame(request);
}

inline std::uint16_t u16_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

inline std::uint32_t u32_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

inline Bytes u32_le_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace kuvra::protocol
