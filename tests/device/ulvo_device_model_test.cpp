// The simulated device in process: its answers and each fault knob, checked frame by frame with
// the protocol layer's codec.
#include "tools/devsim/ulvo/ulvo_device_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/frame.hpp"

namespace kuvra::devsim {
namespace {

using protocol::parse_packet;

// model.receive returns the reply in the pieces it would be delivered in, so the tests join them
// before splitting the result into frames.
Bytes flatten(const std::vector<Bytes>& pieces) {
  Bytes out;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Splits a reply byte stream into its frames (every frame here has a good CRC unless asked).
std::vector<protocol::Packet> frames_of(const Bytes& stream) {
  std::vector<protocol::Packet> out;
  for (std::size_t at = 0; at + 1 < stream.size();) {
    // A frame is LEN + 2 bytes long, with LEN at index 1. LEN 5 gives 7 bytes. The loop stops when
    // fewer than 2 bytes remain, so a lone trailing byte is ignored.
    const std::size_t size = stream[at + 1] + 2u;
    auto packet = parse_packet(std::span(stream.data() + at, size));
    EXPECT_TRUE(packet) << packet.error();
    if (packet) out.push_back(*packet);
    at += size;
  }
  return out;
}

std::vector<Bytes> ask(UlvoDeviceModel& model, const Bytes& request) {
  return model.receive(request.data(), request.size());
}

UlvoModelConfig config_of(const char* scenario) {
  auto config = model_config(parse_key_values(scenario));
  EXPECT_TRUE(config) << config.error();
  // An invalid scenario is recorded as a failure, and the test then runs on the default config.
  return config.value_or(UlvoModelConfig{});
}

TEST(UlvoDeviceModel, ChallengeResponseWithTheConfiguredKey) {
  UlvoDeviceModel model(config_of("key=01020304\nreject=1"));
  auto challenge = frames_of(flatten(ask(model, protocol::auth_request(protocol::AUTH_CHALLENGE))));
  ASSERT_EQ(challenge.size(), 1u);
  const Bytes c = challenge[0].payload;
  ASSERT_EQ(c.size(), 4u);
  // With key 01020304, the accepted response is each challenge byte XORed with the matching key
  // byte.
  const Bytes right{std::uint8_t(c[0] ^ 1), std::uint8_t(c[1] ^ 2), std::uint8_t(c[2] ^ 3),
                    std::uint8_t(c[3] ^ 4)};
  const auto verdict = [&](const Bytes& response) {
    auto f =
        frames_of(flatten(ask(model, protocol::auth_request(protocol::AUTH_RESPONSE, response))));
    return f.at(0).payload.at(0);
  };
  // A verdict of 0 accepts and 1 refuses. reject=1 refuses the first response even when it is
  // right. A wrong response is refused too, and only the next right one authenticates.
  EXPECT_EQ(verdict(right), 1) << "the first response is rejected by the knob";
  EXPECT_EQ(verdict(Bytes{0, 0, 0, 0}), 1);
  EXPECT_FALSE(model.authenticated());
  EXPECT_EQ(verdict(right), 0);
  EXPECT_TRUE(model.authenticated());
}

TEST(UlvoDeviceModel, ReadRepliesAreAcknowledgeDataEnd) {
  UlvoDeviceModel model;
  for (std::uint8_t command :
       {protocol::CMD_REALTIME, protocol::CMD_DEVICE_INFO, protocol::CMD_EXCEPTIONS}) {
    auto frames = frames_of(flatten(ask(model, protocol::read_request(command))));
    // At least three frames are expected: the acknowledge (type 0x80, payload 0), one or more data
    // frames, and the END frame.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front().frame_type, 0x80);
    EXPECT_EQ(frames.front().payload, Bytes{0});
    EXPECT_EQ(frames.back().frame_type, protocol::FRAME_TYPE_END);
  }
  auto status =
      frames_of(flatten(ask(model, protocol::read_request(protocol::CMD_CONNECTION_QUERY))));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload, (Bytes{0x00, 0x01}));
}

// A device records alarms only once it has been made: each is dated after the end of its
// production day (2026-03-15) in any time zone.
TEST(UlvoDeviceModel, AlarmsAreDatedAfterTheProductionDate) {
  UlvoDeviceModel model;
  const auto info = frames_of(flatten(ask(model, protocol::read_request(protocol::CMD_DEVICE_INFO))));
  const auto production = std::find_if(info.begin(), info.end(),
                                       [](const protocol::Packet& p) { return p.frame_type == 0x24; });
  ASSERT_NE(production, info.end());
  EXPECT_EQ(production->payload, (Bytes{0x26, 0x03, 0x15}));
  constexpr std::uint32_t kProductionDayEndsEverywhere = 1773662400;  // 2026-03-16 12:00 UTC
  int alarms = 0;
  for (const auto& p : frames_of(flatten(ask(model, protocol::read_request(protocol::CMD_EXCEPTIONS))))) {
    if (p.frame_type < 0x60 || p.frame_type > 0x6F) continue;
    ++alarms;
    // Type, cell, a 16-bit value, then the time in seconds, little-endian.
    ASSERT_GE(p.payload.size(), 8u);
    // Byte 7 is widened before the shift by 24. Shifting the promoted int would overflow once that
    // byte is 0x80 or more. Bytes 4 to 6 stay within int. For example, bytes 00 01 00 00 give 256.
    const std::uint32_t at = p.payload[4] | (p.payload[5] << 8) | (p.payload[6] << 16) |
                             (static_cast<std::uint32_t>(p.payload[7]) << 24);
    EXPECT_GT(at, kProductionDayEndsEverywhere) << "alarm frame " << int(p.frame_type);
  }
  // Only frames of types 0x60 to 0x6F count as alarms, and the default model carries three of
  // them.
  EXPECT_EQ(alarms, 3);
}

TEST(UlvoDeviceModel, StatusCodesEndTheStreamAfterTheAcknowledge) {
  // A nonzero realtime status makes the reply just the acknowledge carrying that code, then END:
  // two frames. The status value is also accepted in 0x hex form.
  UlvoDeviceModel model(config_of("realtime_status=2\ntimestamp_status=0x1F\nconnection_status=2"));
  auto frames = frames_of(flatten(ask(model, protocol::read_request(protocol::CMD_REALTIME))));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, Bytes{2});
  auto ts = frames_of(
      flatten(ask(model, protocol::write_request(protocol::CMD_SET_TIMESTAMP, {1, 0, 0, 0}))));
  EXPECT_EQ(ts.at(0).payload, Bytes{0x1F});
  // A refused set-timestamp leaves the model's clock at its default of 0.
  EXPECT_EQ(model.config().clock, 0u) << "a refused set-timestamp keeps the clock";
  auto status =
      frames_of(flatten(ask(model, protocol::read_request(protocol::CMD_CONNECTION_QUERY))));
  EXPECT_EQ(status.at(0).payload.at(0), 2);
}

TEST(UlvoDeviceModel, SetTimestampSetsTheClockTheDeviceReports) {
  UlvoDeviceModel model;
  ask(model, protocol::write_request(protocol::CMD_SET_TIMESTAMP, {0x80, 0x85, 0x74, 0x67}));
  // The four bytes are little-endian, so 80 85 74 67 becomes 0x67748580. Device info reports them
  // back unchanged under reply tag 0x40.
  EXPECT_EQ(model.config().clock, 0x67748580u);
  bool seen = false;
  for (const auto& f :
       frames_of(flatten(ask(model, protocol::read_request(protocol::CMD_DEVICE_INFO))))) {
    if (protocol::reply_tag(f) == 0x40) {
      EXPECT_EQ(f.payload, (Bytes{0x80, 0x85, 0x74, 0x67}));
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(UlvoDeviceModel, DeliveryKnobsCutTheSameBytes) {
  const Bytes request = protocol::read_request(protocol::CMD_DEVICE_INFO);
  UlvoDeviceModel whole;
  const auto frames = ask(whole, request);
  const Bytes stream = flatten(frames);
  struct Case {
    const char* scenario;
    std::size_t piece;  // 0: one piece for everything
  };
  // split=N cuts the same byte stream into N-byte pieces, and split=coalesced delivers the whole
  // stream as one piece.
  for (const Case& c : {Case{"split=1", 1}, Case{"split=63", 63}, Case{"split=coalesced", 0}}) {
    SCOPED_TRACE(c.scenario);
    UlvoDeviceModel model(config_of(c.scenario));
    const auto pieces = ask(model, request);
    EXPECT_EQ(flatten(pieces), stream);
    if (c.piece == 0) {
      EXPECT_EQ(pieces.size(), 1u);
    }
    // The last piece is not checked, since it holds whatever is left over and may be shorter than
    // the rest.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].size(), c.piece);
    }
  }
}

TEST(UlvoDeviceModel, FaultKnobs) {
  const Bytes request = protocol::read_request(protocol::CMD_REALTIME);
  {
    UlvoDeviceModel model(config_of("noise=7"));
    const Bytes stream = flatten(ask(model, request));
    const Bytes noise(stream.begin(), stream.begin() + 7);
    // noise=7 puts 7 bytes ahead of the reply, none of them 0x55, so the first head byte is at
    // index 7.
    EXPECT_EQ(std::count(noise.begin(), noise.end(), 0x55), 0);
    EXPECT_EQ(stream[7], 0x55);
  }
  {
    UlvoDeviceModel model(config_of("bad_crc=1"));
    // With bad_crc=1, every delivered piece fails its checksum.
    for (const auto& frame : ask(model, request)) EXPECT_FALSE(protocol::verify_checksum(frame));
  }
  {
    UlvoDeviceModel model(config_of("no_end=1"));
    for (const auto& f : frames_of(flatten(ask(model, request)))) {
      EXPECT_NE(f.frame_type, protocol::FRAME_TYPE_END);
    }
  }
  {
    UlvoDeviceModel model(config_of("die_after=1"));
    EXPECT_FALSE(ask(model, request).empty());
    // die_after=1 answers the first request, then nothing.
    EXPECT_TRUE(ask(model, request).empty());
  }
  {
    UlvoDeviceModel model(config_of("silent=1"));
    // silent=1 gives no reply, even to the authentication challenge.
    EXPECT_TRUE(ask(model, protocol::auth_request(protocol::AUTH_CHALLENGE)).empty());
  }
}

TEST(UlvoDeviceModel, RequestsArriveInPieces) {
  UlvoDeviceModel model;
  const Bytes request = protocol::read_request(protocol::CMD_CONNECTION_QUERY);
  // A request cut after 3 bytes gets no reply until its remaining bytes complete it.
  EXPECT_TRUE(model.receive(request.data(), 3).empty());
  EXPECT_FALSE(model.receive(request.data() + 3, request.size() - 3).empty());
}

TEST(ModelConfig, RejectsMalformedSettings) {
  // A key needs eight hex digits: five digits fail, and so does a non-hex G. noise must be a
  // number, and split=7 is refused.
  EXPECT_FALSE(model_config(parse_key_values("key=12345")));
  EXPECT_FALSE(model_config(parse_key_values("key=1234567G")));
  EXPECT_FALSE(model_config(parse_key_values("noise=lots")));
  EXPECT_FALSE(model_config(parse_key_values("split=7")));
  // Spaces around keys and values are trimmed, while the inner space in "P 30" is kept. A '#'
  // starts a comment that runs to the end of the line. The line mode=3 does not make the config
  // fail.
  auto config = model_config(parse_key_values(" model = P 30 # name\nmode=3\nserial=UV9\n"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->model, "P 30");
  EXPECT_EQ(config->serial, "UV9");
}

}  // namespace
}  // namespace kuvra::devsim
