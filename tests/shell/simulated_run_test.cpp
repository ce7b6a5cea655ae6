// scripts/with-simulators.sh, the simulated side of `scripts/run.sh --simulated`: a probe stands in
// for the program, looks at what it was started beside, and the test checks that all of it stopped
// when the probe ended.
#include <gtest/gtest.h>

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

// A process that ended but is not yet reaped (a zombie whose parent was the init process) counts
// as ended.
bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(SimulatedRun, StartsTheSimulatorsBesideTheProgramAndStopsThemAllAtItsEnd) {
  const fs::path work = fs::path(KUVRA_TEST_WORK_DIR);
  fs::remove_all(work);
  fs::create_directories(work);
  // The program's stand-in: records the ports, its environment and the processes started beside
  // it (the script's other children), then ends with its own code.
  write_script(work / "probe",
               "#!/bin/bash\n"
               "jack_lsp > '" +
                   (work / "ports").string() +
                   "' 2>&1\n"
                   "env > '" +
                   (work / "env").string() +
                   "'\n"
                   "echo \"$@\" > '" +
                   (work / "args").string() +
                   "'\n"
                   "ps -o pid= --ppid $PPID > '" +
                   (work / "children").string() +
                   "'\n"
                   "dbus-send --print-reply --bus=\"$DBUS_SYSTEM_BUS_ADDRESS\" "
                   "--dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null\n"
                   "echo $? > '" +
                   (work / "bus-then").string() +
                   "'\n"
                   "exit 7\n");
  // The mock Bluetooth daemon's starter's stand-in: starts a daemon in the background for the bus
  // address it is given, and prints the daemon's PID.
  write_script(work / "ble-daemon",
               "#!/bin/bash\n"
               "echo \"$1\" > '" +
                   (work / "ble-bus").string() +
                   "'\n"
                   "sleep 300 </dev/null >/dev/null 2>&1 &\n"
                   "echo $! | tee '" +
                   (work / "ble-pid").string() + "'\n");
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

  // Everything the script started ended with the program: JACK and the simulators (children of
  // the script), the Bluetooth daemon and the private bus (daemons of their own).
  std::vector<pid_t> started;
  std::istringstream children(read_file(work / "children"));
  for (pid_t pid; children >> pid;) started.push_back(pid);
  started.push_back(std::stoi(read_file(work / "ble-pid")));
  EXPECT_GE(started.size(), 5u) << "JACK, two ULVO simulators, the MIRO simulator, the daemon";
  for (pid_t pid : started) EXPECT_FALSE(alive(pid)) << "process " << pid << " still runs";
  EXPECT_EQ(read_file(work / "bus-then"), "0\n") << "the bus answered while the program ran";
  const std::string bus = read_file(work / "ble-bus");
  EXPECT_NE(std::system(("dbus-send --print-reply --bus='" + bus.substr(0, bus.find('\n')) +
                         "' --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId "
                         ">/dev/null 2>&1")
                            .c_str()),
            0)
      << "the private bus still answers";
}

}  // namespace
