#pragma once
// The ULVO MIDI simulator on the test JACK server, and the real libsyxpipe to reach it. Each test
// process runs its own simulator under a port name of its own, so suites can run side by side.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device/midi_transport.hpp"
#include "test_tree.hpp"
#include "tools/devsim/ulvo/midi_sim_process.hpp"

namespace kuvra::device::testing {

struct MidiSimFixture : ::testing::Test {
  TempTree tree;
  std::string port = "ULVO-" + std::to_string(getpid()) + "-sim";
  std::unique_ptr<devsim::MidiSimProcess> simulator;

  void SetUp() override {
    if (!getenv("KUVRA_TEST_JACK")) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  }
  // Starts the simulator with `scenario` (the device model's keys).
  void start(const std::string& scenario = "") {
    simulator = std::make_unique<devsim::MidiSimProcess>(ULVO_MIDI_SIM_PATH, port,
                                                         tree.file("scenario.txt", scenario));
    ASSERT_TRUE(simulator->ready()) << "the ULVO MIDI simulator did not start";
  }
  // libsyxpipe's JACK backend may drop a message written right after an open, before its new
  // connections carry data; the simulator's "PING"/"PONG" probe shows when they do.
  static ::testing::AssertionResult open_and_settle(MidiTransport& link, const std::string& name) {
    if (auto opened = midi_open(link, name); !opened) {
      return ::testing::AssertionFailure() << opened.error();
    }
    const Bytes ping{'P', 'I', 'N', 'G'}, pong{'P', 'O', 'N', 'G'};
    for (int attempt = 0; attempt < 20; ++attempt) {
      link.clear_input();
      if (!link.write_frame(ping)) break;
      if (link.read_with_timeout(250) == pong) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no answer from the simulator on " << name;
  }
  static LinkOptions options() {
    LinkOptions o;
    o.search_dirs = [] {
      return std::vector<std::filesystem::path>{std::filesystem::path(SYXPIPE_PATH).parent_path()};
    };
    return o;
  }
};

}  // namespace kuvra::device::testing
