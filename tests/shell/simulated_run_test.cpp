// scripts/with-simulators.sh, the simulated side of `scripts/run.sh --simulated`: a probe stands in
// for the program, looks at what it was started beside, and the test checks that all of it stopped
// when the probe ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

TEST(SimulatedRun, StartsTheSimulatorsBesideTheProgramAndStopsThemAllAtItsEnd) {
  const fs::path work = fs::path(KUVRA_TEST_WORK_DIR);
  fs::remove_all(work);
  fs::create_directories(work);
  // The program's stand-in: records the ports, its environment and the processes started beside
  // it (the script's other children), then ends with its own code.
  write_script(work / "probe", "#!/bin/bash\n"
                               "jack_lsp > '" + (work / "ports").string() + "' 2>&1\n"
                               "env > '" + (work / "env").string() + "'\n"
                               "echo \"$@\" > '" + (work / "args").string() + "'\n"
                               "ps -o pid= --ppid $PPID > '" + (work / "children").string() + "'\n"
                               "dbus-send --address=\"$DBUS_SYSTEM_BUS_ADDRESS\" "
                               "--dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId\n"
                               "echo $? > '" + (work / "bus-then").string() + "'\n"
                               "exit 7\n");
  // The mock Bluetooth daemon's stand-in: stays up on the bus it was given.
  write_script(work / "ble-daemon", "#!/bin/bash\n"
                                    "echo \"$DBUS_SYSTEM_BUS_ADDRESS\" > '" +
                                        (work / "ble-bus").string() + "'\n"
                                    "exec sleep 300\n");
  const std::string command = "KUVRA_BLE_MOCK_DAEMON='" + (work / "ble-daemon").string() +
                              "' bash '" + KUVRA_SCRIPT + "' '" + KUVRA_BUILD_DIR + "' '" +
                              (work / "probe").string() + "' --first 'two words' 2>'" +
                              (work / "stderr").string() + "'";
  const int status = std::system(command.c_str());
  const std::string diagnostics = read_file(work / "stderr");
  ASSERT_TRUE(WIFEXITED(status)) << diagnostics;
  EXPECT_EQ(WEXITSTATUS(status), 7) << "the program's exit code is the script's\n" << diagnostics;

  const std::string ports = read_file(work / "ports");
  for (const char* port : {":ULVO Sim", ":CH9347 Sim", ":Tamiro Port"}) {
    EXPECT_NE(ports.find(port), std::string::npos) << port << " missing from\n" << ports;
  }
  const std::string env = read_file(work / "env");
  EXPECT_NE(env.find("\nULVO_AUTH_KEY=5AA53CC3\n"), std::string::npos);
  EXPECT_NE(env.find("\nJACK_DEFAULT_SERVER=kuvra-sim-"), std::string::npos);
  EXPECT_NE(env.find("\nDBUS_SYSTEM_BUS_ADDRESS=unix:"), std::string::npos);
  EXPECT_EQ(read_file(work / "args"), "--first two words\n");
  EXPECT_EQ(read_file(work / "ble-bus").rfind("unix:", 0), 0u) << "the daemon got the private bus";

  // Everything the script started ended with the program: JACK, the simulators and the daemon
  // (children of the script), and the private bus (a daemon of its own).
  std::vector<pid_t> started;
  std::istringstream children(read_file(work / "children"));
  for (pid_t pid; children >> pid;) started.push_back(pid);
  EXPECT_GE(started.size(), 5u) << "JACK, two ULVO simulators, the MIRO simulator, the daemon";
  for (pid_t pid : started) EXPECT_FALSE(alive(pid)) << "process " << pid << " still runs";
  EXPECT_EQ(read_file(work / "bus-then"), "0\n") << "the bus answered while the program ran";
  const std::string bus = read_file(work / "ble-bus");
  EXPECT_NE(std::system(("dbus-send --address='" + bus.substr(0, bus.find('\n')) +
                         "' --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId "
                         "2>/dev/null")
                            .c_str()),
            0)
      << "the private bus still answers";
}

}  // namespace
