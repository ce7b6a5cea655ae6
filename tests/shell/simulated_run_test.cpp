// scripts/with-simulators.sh, the simulated side of `scripts/run.sh --simulated`: a probe stands in
// for the program, looks at what it was started beside, and the test checks that all of it stopped
// soon after the probe ended and left nothing of its JACK server behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "script_run.hpp"

namespace {

namespace fs = std::filesystem;
using kuvra::testing::alive;
using kuvra::testing::read_file;
using namespace std::chrono_literals;

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// The time of day in seconds, as `date +%s.%N` in a script gives it.
double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The end of an interrupted program, in its place: the first SIGINT or SIGTERM starts its close,
// and with it both signals get their default action back, so a second signal ends it before its
// JACK clients (its children, which die with it) are closed. Its close waits until the file
// `closing` exists. Arguments: the file that gets its process group once it waits for a signal,
// that file, and its clients' PIDs. (The script starts it with SIGINT ignored, which only a
// handler overrides.)
constexpr const char* kProgramsEnd = R"(
import os, signal, sys, time
group, closing, clients = sys.argv[1], sys.argv[2], [int(pid) for pid in sys.argv[3:]]
ends = {signal.SIGINT, signal.SIGTERM}
for number in ends:
    signal.signal(number, lambda *_: None)
signal.pthread_sigmask(signal.SIG_BLOCK, ends)
with open(group + ".new", "w") as out:
    out.write(str(os.getpgid(0)))
os.rename(group + ".new", group)
signal.sigwait(ends)
for number in ends:
    signal.signal(number, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, ends)
while not os.path.exists(closing):
    time.sleep(0.05)
for pid in clients:
    os.kill(pid, signal.SIGINT)
for pid in clients:
    os.waitpid(pid, 0)
sys.exit(1)
)";

// Runs the script with a probe in the program's place; the probe's own commands run first.
class SimulatedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = fs::path(KUVRA_TEST_WORK_DIR) / info->name();
    fs::remove_all(work_);
    fs::create_directories(work_);
  }

  // Runs the script to its end, as the leader of a process group of its own as a terminal starts
  // it; `probe_commands` run in the probe after it has recorded what it was started beside. With
  // `interrupt`, the probe waits until `interrupt` is called with the probe's process group, which
  // is the script's.
  void run(const std::string& probe_commands,
           const std::function<void(pid_t group)>& interrupt = nullptr) {
    // The program's stand-in: records the ports, its environment and the processes started beside
    // it (the script's other children), then ends with its own code.
    write_script(work_ / "probe",
                 "#!/bin/bash\n"
                 "jack_lsp > '" +
                     path("ports") +
                     "' 2>&1\n"
                     "env > '" +
                     path("env") +
                     "'\n"
                     "cat \"$CH9347_STANDIN_SCENARIO\" > '" +
                     path("bridge") +
                     "'\n"
                     "echo \"$@\" > '" +
                     path("args") +
                     "'\n"
                     "ps -o pid= --ppid $PPID > '" +
                     path("children") +
                     "'\n"
                     "dbus-send --print-reply --bus=\"$DBUS_SYSTEM_BUS_ADDRESS\" "
                     "--dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null\n"
                     "echo $? > '" +
                     path("bus-then") + "'\n" + probe_commands + "\n" +
                     (interrupt ? "echo $$ > '" + path("pid") + "'\nexec /usr/bin/python3 -c '" +
                                      kProgramsEnd + "' '" + path("group") + "' '" +
                                      path("closing") + "' $(jobs -p)\n"
                                : "") +
                     "\n"
                     "date +%s.%N > '" +
                     path("ended") +
                     "'\n"
                     "exit 7\n");
    // The mock Bluetooth daemon's starter's stand-in: starts a daemon in the background for the
    // bus address it is given, and prints the daemon's PID.
    write_script(work_ / "ble-daemon",
                 "#!/bin/bash\n"
                 "echo \"$1\" > '" +
                     path("ble-bus") +
                     "'\n"
                     "sleep 300 </dev/null >/dev/null 2>&1 &\n"
                     "echo $! | tee '" +
                     path("ble-pid") + "'\n");
    // The simulators of this build are sanitized: when each ends, LeakSanitizer stops all its
    // threads and scans its memory, which on a machine busy on every core takes longer than the
    // script gives a process to end. What is timed here is the stop, not the simulators' memory.
    const std::string command = "exec env " + env_ +
                                " ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" "
                                "KUVRA_BLE_MOCK_DAEMON='" +
                                path("ble-daemon") + "' setsid bash '" + KUVRA_SCRIPT + "' '" +
                                KUVRA_BUILD_DIR + "' '" + path("probe") +
                                "' --first 'two words' 2>'" + path("stderr") + "'";
    std::thread interrupter;
    if (interrupt) {
      interrupter = std::thread([this, &interrupt] {
        for (int i = 0; i < 1200 && !fs::exists(work_ / "group"); ++i) {
          std::this_thread::sleep_for(100ms);
        }
        const pid_t group = std::atoi(file("group").c_str());
        interrupted_ = now_seconds();
        if (group > 1) interrupt(group);
      });
    }
    status_ = std::system(command.c_str());
    ended_ = now_seconds();
    if (interrupter.joinable()) interrupter.join();
    diagnostics_ = read_file(work_ / "stderr");
  }

  std::string path(const std::string& name) const { return (work_ / name).string(); }
  std::string file(const std::string& name) const { return read_file(work_ / name); }

  // Seconds from the probe's end (or the interruption) to the script's.
  double seconds_to_end() const {
    return ended_ - (interrupted_ > 0 ? interrupted_ : std::stod(file("ended")));
  }

  // The JACK server the script started, as the probe saw it.
  std::string jack_server() const {
    const std::string env = file("env");
    const std::string key = "\nJACK_DEFAULT_SERVER=";
    const auto at = env.find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return env.substr(from, env.find('\n', from) - from);
  }

  // Every process the script started has ended: JACK and the simulators (children of the script),
  // the Bluetooth daemon and the private bus (daemons of their own).
  void expect_everything_ended() {
    std::vector<pid_t> started;
    std::istringstream children(file("children"));
    for (pid_t pid; children >> pid;) started.push_back(pid);
    started.push_back(std::stoi(file("ble-pid")));
    EXPECT_GE(started.size(), 5u) << "JACK, two ULVO simulators, the MIRO simulator, the daemon";
    for (pid_t pid : started) EXPECT_FALSE(alive(pid)) << "process " << pid << " still runs";
    const std::string bus = file("ble-bus");
    EXPECT_NE(std::system(("dbus-send --print-reply --bus='" + bus.substr(0, bus.find('\n')) +
                           "' --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId "
                           ">/dev/null 2>&1")
                              .c_str()),
              0)
        << "the private bus still answers";
  }

  // A JACK server that ended cleanly gave back its slot in JACK's registry of servers and removed
  // its shared memory and semaphores, which carry its name.
  void expect_nothing_left_of_the_jack_server() {
    const std::string server = jack_server();
    ASSERT_FALSE(server.empty());
    for (const auto& entry : fs::directory_iterator("/dev/shm")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find("_" + server + "_"), std::string::npos) << name << " left in /dev/shm";
    }
    EXPECT_EQ(read_file("/dev/shm/jack-shm-registry").find(":" + server + ":"), std::string::npos)
        << "the server's slot is still taken in JACK's registry";
  }

  fs::path work_;
  std::string env_;  // variables the script is started with
  int status_ = -1;
  double interrupted_ = 0;
  double ended_ = 0;
  std::string diagnostics_;
};

TEST_F(SimulatedRun, StartsTheSimulatorsBesideTheProgramAndStopsThemAllAtItsEnd) {
  run("");
  ASSERT_TRUE(WIFEXITED(status_)) << diagnostics_;
  EXPECT_EQ(WEXITSTATUS(status_), 7) << "the program's exit code is the script's\n" << diagnostics_;

  const std::string ports = file("ports");
  for (const char* port : {":ULVO Sim", ":CH9347 Sim", ":Tamiro Port"}) {
    EXPECT_NE(ports.find(port), std::string::npos) << port << " missing from\n" << ports;
  }
  const std::string env = file("env");
  EXPECT_NE(env.find("\nULVO_AUTH_KEY=5AA53CC3\n"), std::string::npos);
  EXPECT_NE(env.find("\nJACK_DEFAULT_SERVER=kuvra-sim-"), std::string::npos);
  EXPECT_NE(env.find("\nDBUS_SYSTEM_BUS_ADDRESS=unix:"), std::string::npos);
  // The bridge's device, reached through the CH9347 stand-in, is a model of its own with a serial
  // of its own.
  EXPECT_EQ(file("bridge"), "model=ULVO-C20-SIM\nserial=UV2026SIM0002\n");
  EXPECT_EQ(file("args"), "--first two words\n");
  EXPECT_EQ(file("ble-bus").rfind("unix:", 0), 0u) << "the daemon got the private bus";
  EXPECT_EQ(file("bus-then"), "0\n") << "the bus answered while the program ran";

  // Each ended on its SIGTERM: none had to be killed, however busy the machine.
  EXPECT_EQ(diagnostics_.find("killed"), std::string::npos)
      << diagnostics_ << "ended " << seconds_to_end() << " s after the program";
  expect_everything_ended();
  expect_nothing_left_of_the_jack_server();
}

// Ctrl+C in the terminal signals the whole process group, the script and the program; a SIGTERM
// reaches the script alone. Either way the script stops what it started, in order, and nothing has
// to be killed: after a Ctrl+C it leaves the program to close on its own. A second Ctrl+C while it
// waits ends the program at once, and the script still stops the rest and leaves nothing behind.
TEST_F(SimulatedRun, StopsEverythingInOrderWhenInterrupted) {
  constexpr const char* kWaitsForTheProgram = "[simulated] interrupted: waiting for the program";
  struct Case {
    const char* name;
    bool whole_group;
    int signal;
    int exit_code;
    bool twice = false;
  };
  for (const Case& c : {Case{"Ctrl+C to the process group", true, SIGINT, 130},
                        Case{"SIGTERM to the script", false, SIGTERM, 143},
                        Case{"Ctrl+C twice", true, SIGINT, 130, true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The program monitors devices as it is interrupted: clients of its own, connected to the
    // simulators' ports, that close as it ends and die with it. Being the program's, they do not
    // get the terminal's signal themselves.
    run("for sim in 'ulvo-sim-out:ULVO Sim' 'sim Tamiro Port out:Tamiro Port'; do\n"
        "  name=\"probe-${sim%%:*}\"; name=\"${name// /-}\"\n"
        "  setsid setpriv --pdeathsig KILL jack_midi_dump \"$name\" >/dev/null 2>&1 &\n"
        "  for _ in $(seq 1 100); do jack_connect \"$sim\" \"$name:input\" 2>/dev/null && break; "
        "sleep 0.1; done\n"
        "done\n"
        "jack_lsp -c > '" +
            path("connected") + "'",
        [&](pid_t group) {
          kill(c.whole_group ? -group : group, c.signal);
          // The program closes once the script has shown its answer to a Ctrl+C that reached
          // them both: a wait for the program, or a second signal that ended it.
          const pid_t program = std::stoi(file("pid"));
          for (int i = 0; c.whole_group && i < 600 && alive(program) &&
                          file("stderr").find(kWaitsForTheProgram) == std::string::npos;
               ++i) {
            std::this_thread::sleep_for(100ms);
          }
          if (c.twice) {
            kill(-group, SIGINT);
          } else {
            std::ofstream(work_ / "closing");
          }
        });
    ASSERT_TRUE(WIFEXITED(status_)) << diagnostics_;
    EXPECT_EQ(WEXITSTATUS(status_), c.exit_code) << diagnostics_;
    EXPECT_NE(file("connected").find("   probe-sim-Tamiro-Port-out:input"), std::string::npos)
        << file("connected");
    // A program ended by the second signal left its clients open: what waits on them is killed.
    EXPECT_EQ(diagnostics_.find("killed") == std::string::npos, !c.twice)
        << diagnostics_ << "ended " << seconds_to_end() << " s after the signal";
    expect_everything_ended();
    expect_nothing_left_of_the_jack_server();
  }
}

// A program that crashed or was killed leaves JACK clients that never closed (the program has four
// while it lists ports). The synchronous JACK server then holds every later client close for 5 s
// per such client, so the simulators and the server cannot end on their own in time: the script
// still ends within seconds and leaves no trace of its server.
TEST_F(SimulatedRun, EndsSoonAndCleanlyAfterAProgramThatLeftItsJackClientsOpen) {
  run("for n in 1 2 3 4; do jack_midi_dump >/dev/null 2>&1 & done\n"
      "for _ in $(seq 1 50); do [ \"$(jack_lsp | grep -c '^midi-monitor')\" = 4 ] && break; "
      "sleep 0.1; done\n"
      "kill -KILL $(jobs -p)");
  ASSERT_TRUE(WIFEXITED(status_)) << diagnostics_;
  EXPECT_EQ(WEXITSTATUS(status_), 7) << diagnostics_;
  EXPECT_LT(seconds_to_end(), 8.0) << diagnostics_;
  expect_everything_ended();
  expect_nothing_left_of_the_jack_server();
}

// On a busy machine a JACK server that is still starting can fail a client's open, and jack_wait
// then gives up at once: the script asks again while its server runs. A jack_wait whose client
// open hangs is killed, well before it would end by itself, and asked again.
TEST_F(SimulatedRun, AsksAgainWhenTheStartingJackServerRefusesOrHangsAClient) {
  struct Case {
    const char* name;
    const char* first_answer;  // of the first jack_wait, in place of the real one's
  };
  for (const Case& c : {Case{"refused", "echo 'Cannot create new client' >&2; exit 1"},
                        Case{"hanging", "echo $$ > \"$0.pid\"; exec sleep 60"}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const fs::path bin = work_ / "bin";
    fs::create_directories(bin);
    const std::string first = path("first");
    write_script(bin / "jack_wait", "#!/bin/bash\n[ -e '" + first + "' ] || { touch '" + first +
                                        "'; " + c.first_answer +
                                        "; }\nexec /usr/bin/jack_wait \"$@\"\n");
    env_ = "PATH='" + bin.string() + ":" + std::getenv("PATH") + "'";
    const double started = now_seconds();
    run("");
    ASSERT_TRUE(fs::exists(first));
    ASSERT_TRUE(WIFEXITED(status_)) << diagnostics_;
    ASSERT_EQ(WEXITSTATUS(status_), 7) << diagnostics_;
    EXPECT_NE(file("ports").find(":ULVO Sim"), std::string::npos) << file("ports");
    expect_everything_ended();
    if (fs::exists(bin / "jack_wait.pid")) {
      EXPECT_FALSE(alive(std::stoi(read_file(bin / "jack_wait.pid"))));
      EXPECT_LT(ended_ - started, 50.0) << "the hanging jack_wait was waited for";
    }
  }
}

}  // namespace
