/*
 * Pins the frame codec with worked frames: a frame is head, LEN, frame type, N, command, payload
 * and a CRC-8 over every byte before it, so it is LEN + 2 bytes long and LEN is N + 3. The
 * builders and encode_packet are checked byte for byte. parse_packet is checked on how it splits
 * device frames into head, type, command and payload, and on the message of the first check that
 * rejects a bad frame.
 */
#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_bytes.hpp"

namespace kuvra::protocol {
namespace {
using testing::hex;
using testing::to_hex;

// An empty input gives 0x00, and the one-byte inputs 0 to 7 are checked against the first eight
// entries the table must start with.
TEST(Crc8, CheckValueAndTableStart) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc8({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}), 0xA2);
  EXPECT_EQ(crc8({}), 0x00);
  const std::uint8_t first_entries[] = {0x00, 0x31, 0x62, 0x53, 0xC4, 0xF5, 0xA6, 0x97};
  for (std::uint8_t i = 0; i < 8; ++i) {
    const std::uint8_t one[] = {i};
    EXPECT_EQ(crc8(one), first_entries[i]) << int(i);
  }
}

// verify_checksum compares crc8 of all but the last byte with that last byte, so inputs under two
// bytes fail; "00 00" passes because the CRC of one zero byte is zero.
TEST(VerifyChecksum, NeedsTwoBytesAndCoversAllButTheLast) {
  EXPECT_FALSE(verify_checksum(hex("00")));
  EXPECT_FALSE(verify_checksum({}));
  EXPECT_TRUE(verify_checksum(hex("00 00")));
  EXPECT_TRUE(verify_checksum(hex("55 05 80 02 03 00 55")));
  EXPECT_FALSE(verify_checksum(hex("55 05 80 02 03 00 56")));
}

struct RequestCase {
  const char* name;
  Bytes encoded;
  const char* bytes;
};

// Each case must match its hex text and also pass verify_checksum, so a wrong LEN, N or CRC shows
// up in both checks.
TEST(RequestBuilders, EncodeTheWorkedFrames) {
  const RequestCase cases[] = {
      {"connection query", read_request(CMD_CONNECTION_QUERY), "AA 04 80 01 01 FC"},
      {"set timestamp 2025-01-01", write_request(CMD_SET_TIMESTAMP, hex("80 85 74 67")),
       "AA 08 81 05 02 80 85 74 67 6B"},
      {"realtime", read_request(CMD_REALTIME), "AA 04 80 01 03 9E"},
      {"device information", read_request(CMD_DEVICE_INFO), "AA 04 80 01 04 09"},
      {"exceptions", read_request(CMD_EXCEPTIONS), "AA 04 80 01 05 38"},
      {"challenge", auth_request(AUTH_CHALLENGE), "AA 04 FF 01 01 62"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.encoded), c.bytes) << c.name;
    EXPECT_TRUE(verify_checksum(c.encoded)) << c.name;
  }
}

// A 300-byte payload gives 306 bytes, but LEN and N are single bytes: LEN = 304 % 256 = 48 and N =
// 301 % 256 = 45, while the CRC still covers all 305 leading bytes.
TEST(RequestBuilders, LengthsWrapAtEightBits) {
  const Bytes frame = read_request(7, Bytes(300, 0x11));
  ASSERT_EQ(frame.size(), 306u);
  EXPECT_EQ(frame[1], (300 + 4) % 256);
  EXPECT_EQ(frame[3], (300 + 1) % 256);
  EXPECT_TRUE(verify_checksum(frame));
}

// build_packet computes the checksum (0x9E here), but encode_packet writes whatever is stored, so
// setting 0x42 changes only the last byte.
TEST(EncodePacket, WritesTheStoredChecksumUnchanged) {
  Packet packet = build_packet(FRAME_TYPE_READ, CMD_REALTIME, {});
  EXPECT_EQ(packet.checksum, 0x9E);
  packet.checksum = 0x42;
  EXPECT_EQ(to_hex(encode_packet(packet)), "AA 04 80 01 03 42");
}

struct ParseCase {
  const char* name;
  const char* bytes;
  std::uint8_t head, frame_type, command;
  const char* payload;
  std::uint8_t checksum;
};

// For types 0x80 and up, the first body byte is the command and the rest is the payload. A data
// frame (type under 0x80) keeps its whole body as payload and copies the command from its first
// byte. The end frame 0x90 keeps its whole body, with command 0.
TEST(ParsePacket, SplitsTheWorkedFrames) {
  const ParseCase cases[] = {
      {"connection query", "AA 04 80 01 01 FC", 0xAA, 0x80, 1, "", 0xFC},
      {"set timestamp", "AA 08 81 05 02 80 85 74 67 6B", 0xAA, 0x81, 2, "80 85 74 67", 0x6B},
      {"challenge", "AA 04 FF 01 01 62", 0xAA, 0xFF, 1, "", 0x62},
      {"ack status 0", "55 05 80 02 03 00 55", 0x55, 0x80, 3, "00", 0x55},
      {"ack status 2", "55 05 80 02 03 02 37", 0x55, 0x80, 3, "02", 0x37},
      {"end marker keeps its whole body", "55 04 90 01 00 FA", 0x55, 0x90, 0, "00", 0xFA},
      {"data tag in the frame type", "55 08 01 05 02 74 0E 80 0E 30", 0x55, 0x01, 2,
       "02 74 0E 80 0E", 0x30},
      {"connection status", "55 06 80 03 01 00 01 54", 0x55, 0x80, 1, "00 01", 0x54},
      {"command only", "55 04 80 01 03 0D", 0x55, 0x80, 3, "", 0x0D},
      {"one-byte data body", "55 04 01 01 07 5A", 0x55, 0x01, 7, "07", 0x5A},
      // The CRC of a whole frame is 0, so a trailing 00 still verifies; CRC stays at LEN + 1.
      {"trailing zero byte", "55 05 80 02 03 00 55 00", 0x55, 0x80, 3, "00", 0x55},
  };
  for (const auto& c : cases) {
    const auto packet = parse_packet(hex(c.bytes));
    ASSERT_TRUE(packet.has_value()) << c.name << ": " << packet.error();
    EXPECT_EQ(packet->head, c.head) << c.name;
    EXPECT_EQ(packet->frame_type, c.frame_type) << c.name;
    EXPECT_EQ(packet->command, c.command) << c.name;
    EXPECT_EQ(to_hex(packet->payload), c.payload) << c.name;
    EXPECT_EQ(packet->checksum, c.checksum) << c.name;
  }
}

// A data frame yields its frame type as the tag (1), and a 0x80 frame yields its command (3).
TEST(ParsePacket, ReplyTagIsTheDataTagOrTheCommand) {
  EXPECT_EQ(reply_tag(*parse_packet(hex("55 08 01 05 02 74 0E 80 0E 30"))), 1);
  EXPECT_EQ(reply_tag(*parse_packet(hex("55 05 80 02 03 00 55"))), 3);
}

TEST(ParsePacket, BodyLongerThanLenRunsIntoTheCrc) {
  // LEN says 4 but N says 2: the payload takes the CRC byte, and the frame is accepted.
  Bytes frame = hex("55 04 80 02 03");
  // The CRC is added so the frame gets past the checksum check; N = 2 from offset 4 ends exactly
  // at the sixth and last byte.
  frame.push_back(crc8(frame));
  const auto packet = parse_packet(frame);
  ASSERT_TRUE(packet.has_value()) << packet.error();
  EXPECT_EQ(packet->payload, Bytes{frame.back()});
}

struct ErrorCase {
  const char* name;
  Bytes bytes;
  const char* error;
};

// Adds the right CRC so the case passes the checksum check and fails at the later check it
// targets.
Bytes with_crc(Bytes frame) {
  frame.push_back(crc8(frame));
  return frame;
}

// Checks run in this order: at least 6 bytes, head, LEN + 2 bytes present, checksum over the whole
// buffer, then 4 + N within the buffer; N = 4 in 7 bytes needs 8 and fails.
TEST(ParsePacket, RejectsWithTheFirstFailingCheck) {
  const ErrorCase cases[] = {
      {"empty", {}, "Packet too short: 0"},
      {"five bytes", hex("55 03 80 00 D2"), "Packet too short: 5"},
      {"bad head", hex("5A 04 80 01 03 0D"), "Invalid head: 0x5A"},
      {"missing crc", hex("55 05 80 02 03 00"), "Packet incomplete: got 6 bytes, expected 7"},
      {"trailing byte breaks the crc", hex("55 05 80 02 03 00 55 01"),
       "Checksum verification failed"},
      {"N past the buffer", with_crc(hex("55 04 80 FF 03")),
       "Packet body exceeds buffer: N=255, got 6 bytes"},
      {"N one past the buffer", with_crc(hex("55 05 01 04 07 08")),
       "Packet body exceeds buffer: N=4, got 7 bytes"},
  };
  for (const auto& c : cases) {
    const auto packet = parse_packet(c.bytes);
    ASSERT_FALSE(packet.has_value()) << c.name;
    EXPECT_EQ(packet.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kuvra::protocol
