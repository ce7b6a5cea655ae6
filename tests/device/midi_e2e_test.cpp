// The MIDI tunnel link end to end: the real libsyxpipe over the JACK server of scripts/test.sh,
// with the ULVO MIDI simulator as the device.
#include <gtest/gtest.h>

#include <algorithm>

#include "device/midi_transport.hpp"
#include "midi_sim_fixture.hpp"
#include "protocol/frame.hpp"

namespace kuvra::device {
namespace {

using testing::MidiSimFixture;

TEST_F(MidiSimFixture, EnumerateListsTheSimulatorsPortsInBothDirections) {
  start();
  auto listed = midi_enumerate(options());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> directions;
  for (const auto& e : *listed) {
    if (e.name == port) directions.push_back(e.direction);
  }
  std::sort(directions.begin(), directions.end());
  EXPECT_EQ(directions, (std::vector<std::string>{"MIDI IN", "MIDI OUT"}));
}

TEST_F(MidiSimFixture, RawConnectionQueryRoundTrip) {
  start();
  MidiTransport link(options());
  ASSERT_TRUE(open_and_settle(link, port));
  ASSERT_TRUE(link.clear_input());
  ASSERT_TRUE(link.write_frame(protocol::read_request(protocol::CMD_CONNECTION_QUERY)));
  auto frame = link.read_packet(1000, 0x55);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(*frame, (Bytes{0x55, 0x06, 0x80, 0x03, 0x01, 0x00, 0x01, 0x54}));
  EXPECT_TRUE(midi_close(link));
}

}  // namespace
}  // namespace kuvra::device
