#pragma once
// The ULVO MIDI simulator on the test JACK server, and the real libsyxpipe to reach it. Each test
// process runs its own simulator under a port name of its own, so suites can run side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "device/midi_transport.hpp"
#include "test_tree.hpp"

namespace kuvra::device::testing {

class MidiSimulator {
 public:
  MidiSimulator(const std::string& name, const std::filesystem::path& scenario) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      execl(ULVO_MIDI_SIM_PATH, ULVO_MIDI_SIM_PATH, "--name", name.c_str(), "--scenario",
            scenario.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    std::string line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    ready_ = line == "ready";
  }
  ~MidiSimulator() {
    if (stdin_ >= 0) close(stdin_);  // the simulator ends when its input closes
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  MidiSimulator(const MidiSimulator&) = delete;
  MidiSimulator& operator=(const MidiSimulator&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

struct MidiSimFixture : ::testing::Test {
  TempTree tree;
  std::string port = "ULVO-" + std::to_string(getpid()) + "-sim";
  std::unique_ptr<MidiSimulator> simulator;

  void SetUp() override {
    if (!getenv("KUVRA_TEST_JACK")) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  }
  // Starts the simulator with `scenario` (the device model's keys).
  void start(const std::string& scenario = "") {
    simulator = std::make_unique<MidiSimulator>(port, tree.file("scenario.txt", scenario));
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
