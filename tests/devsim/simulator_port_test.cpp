// The MIDI simulators on the test JACK server, with client opens that fail for a moment as a busy
// machine's do: a simulator says "ready" only once both its ports exist, or ends with the reason.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/devsim/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using kuvra::devsim::ChildProcess;

struct Simulator {
  const char* name;
  const char* program;
  const char* port_flag;
  const char* reason;  // how its standard error begins the reason it ended
};

const Simulator kSimulators[] = {
    {"ULVO", ULVO_MIDI_SIM_PATH, "--name", "[ulvo-midi-sim] no output port"},
    {"MIRO", MIRO_SIM_PATH, "--port", "miro_sim: no output port"},
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SimulatorPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("KUVRA_TEST_JACK")) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
    work_ = fs::path(KUVRA_TEST_WORK_DIR) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
  }

  // The simulator's command line under a shell whose `exec` makes it the simulator itself, with
  // its first `fails` JACK client opens failing. The failed opens leave RtMidi's buffers behind,
  // which is not what is checked here.
  static std::vector<std::string> command(const Simulator& sim, const std::string& port, int fails,
                                          const std::string& redirect = "") {
    return {"/bin/sh",
            "-c",
            "exec env LD_PRELOAD='" JACK_OPEN_FAULTS_PATH "' KUVRA_JACK_OPEN_FAILS=" +
                std::to_string(fails) +
                " ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0:detect_leaks=0\" "
                "\"$0\" \"$@\"" +
                redirect,
            sim.program,
            sim.port_flag,
            port};
  }

  // The directions under which `port` is listed on the server: 'i' for a port that receives,
  // 'o' for one that sends.
  static std::string directions(const std::string& port) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open("simulator-port-test", JackNoStartServer, &status);
    if (client == nullptr) return "no server";
    std::string found;
    for (const auto& [flag, letter] : {std::pair{JackPortIsInput, 'i'}, {JackPortIsOutput, 'o'}}) {
      if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flag)) {
        for (const char** name = ports; *name != nullptr; ++name) {
          if (std::string(*name).ends_with(":" + port)) found += letter;
        }
        jack_free(ports);
      }
    }
    jack_client_close(client);
    return found;
  }

  fs::path work_;
};

// Each client open but the first fails once (RtMidi tries an open again as the port is made):
// the simulator's first client must be opened afresh, or it says "ready" with one port.
TEST_F(SimulatorPorts, SayReadyWithBothPortsAfterOpensThatFailedForAMoment) {
  for (const Simulator& sim : kSimulators) {
    SCOPED_TRACE(sim.name);
    const std::string port = std::string(sim.name) + " Faults " + std::to_string(getpid());
    ChildProcess child(command(sim, port, 2));
    ASSERT_TRUE(child.wait_ready());
    EXPECT_EQ(directions(port), "io");
  }
}

// Opens that keep failing: the simulator ends with the reason and never says "ready".
TEST_F(SimulatorPorts, EndWithTheReasonWhenAPortCannotBeMade) {
  for (const Simulator& sim : kSimulators) {
    SCOPED_TRACE(sim.name);
    const std::string port = std::string(sim.name) + " Never " + std::to_string(getpid());
    const fs::path out = work_ / (std::string(sim.name) + ".out");
    const fs::path err = work_ / (std::string(sim.name) + ".err");
    std::string quoted;
    for (const auto& word : command(
             sim, port, 1000000, " </dev/null >'" + out.string() + "' 2>'" + err.string() + "'")) {
      std::string escaped;
      for (char c : word) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
      quoted += "'" + escaped + "' ";
    }
    const int status = std::system(quoted.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(out).find("ready"), std::string::npos) << read_file(out);
    EXPECT_NE(read_file(err).find(std::string(sim.reason) + " \"" + port + "\""), std::string::npos)
        << read_file(err);
    EXPECT_EQ(directions(port), "");
  }
}

}  // namespace
