#pragma once
// ULVO frames: HEAD, LEN, TYPE, N, BODY (N bytes), CRC-8 over everything before it.
#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace kuvra::protocol {

inline constexpr std::uint8_t HEAD_REQUEST = 0xAA;
inline constexpr std::uint8_t HEAD_RESPONSE = 0x55;

inline constexpr std::uint8_t FRAME_TYPE_READ = 0x80;
inline constexpr std::uint8_t FRAME_TYPE_WRITE = 0x81;
inline constexpr std::uint8_t FRAME_TYPE_END = 0x90;
inline constexpr std::uint8_t FRAME_TYPE_AUTH = 0xFF;

inline constexpr std::uint8_t CMD_CONNECTION_QUERY = 1;
inline constexpr std::uint8_t CMD_SET_TIMESTAMP = 2;
inline constexpr std::uint8_t CMD_REALTIME = 3;
inline constexpr std::uint8_t CMD_DEVICE_INFO = 4;
inline constexpr std::uint8_t CMD_EXCEPTIONS = 5;
inline constexpr std::uint8_t AUTH_CHALLENGE = 1;
inline constexpr std::uint8_t AUTH_RESPONSE = 2;

// One frame in memory. For frame types 0x80..0xFF except 0x90 the payload is the body after the
// command byte; for the data tags below 0x80 and for 0x90 it is the whole body, so `command`
// then repeats the first payload byte.
struct Packet {
  Bytes payload;
  std::uint8_t head = 0;
  std::uint8_t frame_type = 0;
  std::uint8_t command = 0;
  std::uint8_t checksum = 0;
};

// CRC-8, polynomial 0x31, initial 0, MSB first, no final XOR.
std::uint8_t crc8(std::span<const std::uint8_t> bytes);

// True when the last byte is the CRC-8 of all bytes before it (false below 2 bytes).
bool verify_checksum(std::span<const std::uint8_t> bytes);

Result<Packet> parse_packet(std::span<const std::uint8_t> bytes);

// A host frame (head 0xAA) with its checksum computed; LEN and N wrap at 8 bits.
Packet build_packet(std::uint8_t frame_type, std::uint8_t command, Bytes payload);

// Writes the stored head and checksum as they are, without recomputing anything.
Bytes encode_packet(const Packet& packet);

Bytes read_request(std::uint8_t command, Bytes payload = {});
Bytes write_request(std::uint8_t command, Bytes payload = {});
Bytes auth_request(std::uint8_t command, Bytes payload = {});

// The tag a data frame carries: a data tag travels as the frame type, otherwise as the command.
inline std::uint8_t reply_tag(const Packet& packet) {
  return packet.frame_type < 0x80 ? packet.frame_type : packet.command;
}

}  // namespace kuvra::protocol
