/*
 * Encodes and decodes ULVO frames. build_packet fills a host Packet and stores its CRC-8, computed
 * over the same bytes frame_without_crc later lays out for encode_packet, so a packet is built
 * first and encoded second. The read, write and auth helpers chain those two steps. parse_packet
 * checks length, head, checksum and body size of a received frame before splitting it into a
 * Packet. crc8 runs off a table built at compile time.
 */
#include "protocol/frame.hpp"

#include <fmt/format.h>

#include <array>

namespace kuvra::protocol {
namespace {

// Entry i is the CRC of the single byte i: it shifts left eight times, XORing in 0x31 whenever the
// top bit falls out, so crc8 handles a whole byte per lookup.
constexpr std::array<std::uint8_t, 256> make_crc_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80) ? ((crc << 1) ^ 0x31) : (crc << 1);
    }
    table[i] = static_cast<std::uint8_t>(crc);
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

// Types 0x80 to 0xFF carry a command byte before the payload, except the end type 0x90, which,
// like the data tags below 0x80, carries only data.
bool has_command_byte(std::uint8_t frame_type) {
  return frame_type >= 0x80 && frame_type != FRAME_TYPE_END;
}

// The frame bytes up to, not including, the checksum.
Bytes frame_without_crc(const Packet& packet) {
  const std::size_t n = packet.payload.size();
  Bytes out;
  out.reserve(n + 6);
  out.push_back(packet.head);
  // LEN counts TYPE, N, the command, the payload and the CRC (n + 4); N counts the command and
  // payload (n + 1). An empty read of command 4 lays out AA 04 80 01 04 before the CRC, six bytes
  // in all.
  out.push_back(static_cast<std::uint8_t>(n + 4));
  out.push_back(packet.frame_type);
  out.push_back(static_cast<std::uint8_t>(n + 1));
  out.push_back(packet.command);
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : bytes) crc = kCrcTable[crc ^ b];
  return crc;
}

bool verify_checksum(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return false;
  return bytes.back() == crc8(bytes.first(bytes.size() - 1));
}

Result<Packet> parse_packet(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  // Six bytes is the shortest frame: head, LEN, type, N, one body byte and CRC.
  if (size <= 5) return fail(fmt::format("Packet too short: {}", size));
  if (bytes[0] != HEAD_RESPONSE && bytes[0] != HEAD_REQUEST) {
    return fail(fmt::format("Invalid head: 0x{:02X}", bytes[0]));
  }
  const std::size_t len = bytes[1];
  // LEN + 2 is the frame's full length, since LEN excludes the head and itself.
  if (size < len + 2) {
    return fail(fmt::format("Packet incomplete: got {} bytes, expected {}", size, len + 2));
  }
  if (!verify_checksum(bytes)) return fail("Checksum verification failed");

  const std::uint8_t frame_type = bytes[2];
  const std::size_t body = bytes[3];
  // N is bounded only by the buffer, never by LEN: a frame whose N overruns it is refused here.
  if (body + 4 > size) {
    return fail(fmt::format("Packet body exceeds buffer: N={}, got {} bytes", body, size));
  }
  Packet packet;
  packet.head = bytes[0];
  packet.frame_type = frame_type;
  packet.command = bytes[4];
  packet.checksum = bytes[len + 1];
  // With N = 1 the body is the command alone and the payload stays empty; for data tags the
  // payload starts at byte 4, the same byte stored as command.
  if (has_command_byte(frame_type)) {
    if (body > 1) packet.payload.assign(bytes.begin() + 5, bytes.begin() + 4 + body);
  } else {
    packet.payload.assign(bytes.begin() + 4, bytes.begin() + 4 + body);
  }
  return packet;
}

Packet build_packet(std::uint8_t frame_type, std::uint8_t command, Bytes payload) {
  Packet packet;
  packet.head = HEAD_REQUEST;
  packet.frame_type = frame_type;
  packet.command = command;
  packet.payload = std::move(payload);
  // The checksum is fixed here; encode_packet copies it unchanged, so fields edited after this
  // call keep the old checksum.
  packet.checksum = crc8(frame_without_crc(packet));
  return packet;
}

Bytes encode_packet(const Packet& packet) {
  Bytes out = frame_without_crc(packet);
  out.push_back(packet.checksum);
  return out;
}

Bytes read_request(std::uint8_t command, Bytes payload) {
  return encode_packet(build_packet(FRAME_TYPE_READ, command, std::move(payload)));
}

Bytes write_request(std::uint8_t command, Bytes payload) {
  return encode_packet(build_packet(FRAME_TYPE_WRITE, command, std::move(payload)));
}

Bytes auth_request(std::uint8_t command, Bytes payload) {
  return encode_packet(build_packet(FRAME_TYPE_AUTH, command, std::move(payload)));
}

}  // namespace kuvra::protocol
