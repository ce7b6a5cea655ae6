// scripts/test.sh interrupted in its first step: a copy of it in a tree of its own, with stand-ins
// for the installer, the build tools and the servers, so that no real build or server runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "script_run.hpp"

namespace {

namespace fs = std::filesystem;
using kuvra::testing::alive;
using kuvra::testing::read_file;

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << "#!/bin/bash\n" << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Ctrl+C in the terminal signals the whole process group; a SIGTERM may reach the script alone.
// Either way the run ends there, with the signal's status, its servers stopped and its folder
// gone, instead of going on with the next configuration in a folder that no longer exists.
TEST(TestScript, AnInterruptEndsTheRun) {
  struct Case {
    const char* name;
    const char* signal;  // sent by the first configure's stand-in
    const char* to;      // 0: the process group, else the script
    int exit_code;
  };
  for (const Case& c : {Case{"Ctrl+C", "INT", "0", 130}, Case{"SIGTERM", "TERM", "$PPID", 143}}) {
    SCOPED_TRACE(c.name);
    const fs::path work = fs::path(KUVRA_TEST_WORK_DIR) / c.signal;
    fs::remove_all(work);
    const fs::path root = work / "tree";
    const fs::path bin = work / "bin";
    fs::create_directories(root / "scripts");
    fs::create_directories(bin);
    fs::copy_file(fs::path(KUVRA_SCRIPTS_DIR) / "test.sh", root / "scripts" / "test.sh");
    write_script(root / "scripts" / "install-deps.sh", "exit 0\n");
    // JACK's registry of servers is the machine's: left alone.
    write_script(root / "scripts" / "jack-stale-registry.sh",
                 "clear_stale_jack_registry() { :; }\n"
                 "wait_for_jack_server() { kill -0 \"$2\"; }\n");
    const std::string calls = (work / "calls").string();
    const std::string servers = (work / "servers").string();
    for (const char* tool : {"ctest", "xdpyinfo"}) {
      write_script(bin / tool, "echo \"" + std::string(tool) + " $*\" >> '" + calls + "'\n");
    }
    write_script(bin / "cmake", "echo \"cmake $*\" >> '" + calls + "'\nkill -" + c.signal + " " +
                                    c.to + "\nexit 1\n");
    // Each server stands in as a process that runs until the script stops it.
    for (const char* server : {"jackd", "Xvfb"}) {
      write_script(bin / server, "echo $$ >> '" + servers + "'\nexec sleep 300\n");
    }
    write_script(bin / "dbus-daemon",
                 "sleep 300 </dev/null >/dev/null 2>&1 &\necho $! >&3\necho $! >> '" + servers +
                     "'\necho unix:path=/nonexistent\n");
    const std::string output = (work / "output").string();
    const std::string command = "PATH='" + bin.string() + ":" + std::getenv("PATH") +
                                "' setsid bash '" + (root / "scripts" / "test.sh").string() +
                                "' >'" + output + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string said = read_file(output);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << said;
    // The first configure, and no other build or test step.
    std::istringstream lines(read_file(calls));
    std::string steps;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("cmake") || line.starts_with("ctest")) steps += line + "\n";
    }
    EXPECT_EQ(steps, "cmake --preset dev\n") << said;
    EXPECT_EQ(said.find("Total:"), std::string::npos) << said;
    EXPECT_EQ(said.find("No such file"), std::string::npos) << said;
    std::istringstream started(read_file(servers));
    int count = 0;
    for (pid_t pid; started >> pid; ++count) EXPECT_FALSE(alive(pid)) << "server " << pid;
    EXPECT_EQ(count, 3);
  }
}

}  // namespace
