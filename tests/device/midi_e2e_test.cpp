// The MIDI tunnel link end to end: the real libsyxpipe over the JACK server of scripts/test.sh,
// with the ULVO MIDI simulator as the device.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.hpp"
#include "device/midi_transport.hpp"
#include "midi_sim_fixture.hpp"
#include "protocol/frame.hpp"
#include "ulvo_session.hpp"

namespace kuvra::device {
namespace {

using testing::MidiSimFixture;

TEST_F(MidiSimFixture, EnumerateListsTheSimulatorsPortsInBothDirections) {
  start();
  auto listed = midi_enumerate(options());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> directions;
  // Each port is listed once per direction, so the simulator's port name shows up twice. Entries
  // of other ports on the shared JACK server are skipped.
  for (const auto& e : *listed) {
    if (e.name == port) directions.push_back(e.direction);
  }
  // The listing order is not fixed, so the directions are sorted before they are compared.
  std::sort(directions.begin(), directions.end());
  EXPECT_EQ(directions, (std::vector<std::string>{"MIDI IN", "MIDI OUT"}));
}

TEST_F(MidiSimFixture, EveryQueryEndToEnd) {
  start();
  MidiTransport link(options());
  // open_and_settle is used instead of midi_open so that the first query is not lost before the
  // new connections carry data.
  ASSERT_TRUE(open_and_settle(link, port));
  testing::expect_full_session(link);
  EXPECT_TRUE(midi_close(link));
}

TEST_F(MidiSimFixture, DeviceFaultsAsTheLinkSeesThem) {
  // Each fault scenario needs a freshly started simulator, and all of them run under the same port
  // name.
  for (const auto& c : testing::kKnobCases) {
    start(c.scenario);
    MidiTransport link(options());
    ASSERT_TRUE(open_and_settle(link, port));
    testing::expect_outcome(link, c, "读取 MIDI 数据超时");
    midi_close(link);
    // start() assigns a new simulator before the old one is destroyed. Resetting here first keeps
    // two simulators from holding the port name at the same moment.
    simulator.reset();
  }
}

TEST_F(MidiSimFixture, OpenErrors) {
  start();
  MidiTransport link(options());
  // Opening a name that no port has fails with the library's code 1. Opening the port a second
  // time while the first link still holds it fails with code 7. The failure leaves the first link
  // open and the second link closed.
  auto missing = midi_open(link, "no such port here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "打开 MIDI 设备失败，错误码 1");

  ASSERT_TRUE(midi_open(link, port));
  MidiTransport second(options());
  auto again = midi_open(second, port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "打开 MIDI 设备失败，错误码 7");
  EXPECT_TRUE(link.is_open());
  EXPECT_FALSE(second.is_open());

  // The size limit is inclusive: 513 bytes are refused, and 512 bytes go through on the real
  // library.
  auto too_long = link.write_frame(Bytes(513, 0xAA));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "数据超长: 513 > 512");
  EXPECT_TRUE(link.write_frame(Bytes(512, 0x01)));
  EXPECT_TRUE(midi_close(link));
}

TEST_F(MidiSimFixture, LibraryLogOnlyWithUlvoMidiLog) {
  start();
  const auto log_file = log_file_path().parent_path() / "syxpipe.log";
  const auto size = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(log_file, ec);
    // A log file that does not exist yet counts as size 0, so the first comparison still works.
    return ec ? 0 : n;
  };
  const auto open_and_close = [&] {
    MidiTransport link(options());
    ASSERT_TRUE(midi_open(link, port));
    EXPECT_TRUE(midi_close(link));
  };

  // The enumeration loads the library with the variable unset, so `before` is measured only after
  // any start-up writes.
  unsetenv("ULVO_MIDI_LOG");
  ASSERT_TRUE(midi_enumerate(options()));
  const auto before = size();
  open_and_close();
  EXPECT_EQ(size(), before) << "level 0 writes nothing";

  setenv("ULVO_MIDI_LOG", "1", 1);
  open_and_close();
  // The variable is unset again right away so that later tests in this process load with logging
  // off.
  unsetenv("ULVO_MIDI_LOG");
  EXPECT_GT(size(), before) << "level 3 writes into syxpipe.log beside the program's log";
}

}  // namespace
}  // namespace kuvra::device
