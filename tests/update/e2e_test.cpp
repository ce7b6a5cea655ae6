// End to end: a release made with the release tool is found at start-up, downloaded, verified,
// installed over the running program's own folder, and the restart starts the new program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "update_fixture.hpp"

extern char** environ;

namespace kuvra::app::update::testing {
namespace {

// The release tool publishing `program_dir` as `version` where the server serves the manifest.
std::string release_command(const ReleaseServer& server, const fs::path& program_dir,
                            const std::string& version) {
  return fmt::format(
      "/usr/bin/python3 {} --program-dir {} --version {} --base-url {} --secret-key {} "
      "--out-dir {} >/dev/null",
      KUVRA_RELEASE_TOOL, program_dir.string(), version, server.url("/ulvo_monitor"),
      server.secret_key().string(), (server.root() / "ulvo_monitor").string());
}

// The environment that points the small program at the server and its report file.
std::string e2e_environment(const ReleaseServer& server, const fs::path& report) {
  return fmt::format("KUVRA_E2E_ENDPOINT={} KUVRA_E2E_PUBKEY={} KUVRA_E2E_CA={} KUVRA_E2E_OUT={}",
                     server.url(ReleaseServer::kManifestPath), server.public_key_setting(),
                     server.ca_file().string(), report.string());
}

// Runs the small program in `app` against the server; it writes its outcome to `report`.
std::string e2e_command(const ReleaseServer& server, const fs::path& app, const fs::path& report) {
  return fmt::format("env {} timeout 120 {}", e2e_environment(server, report),
                     (app / "update_e2e_program").string());
}

// The small program in its own folder "app" under `root`: the old version to update.
fs::path old_e2e_program(const fs::path& root) {
  const fs::path app = root / "app";
  fs::create_directories(app);
  fs::copy_file(KUVRA_E2E_PROGRAM, app / "update_e2e_program");
  return app;
}

TEST(EndToEnd, TheProgramUpdatesItselfFromTheReleaseServerAndRestartsIntoTheNewVersion) {
  ReleaseServer server;
  TempDir dir;
  const fs::path app = old_e2e_program(dir.path());
  write_file(app / "data.txt", "old data");
  // The new version: a program that reports how it was started.
  const fs::path next = dir.path() / "next";
  write_file(next / "update_e2e_program",
             "#!/bin/sh\necho \"restarted $*\" > \"$KUVRA_E2E_OUT\"\n");
  fs::permissions(next / "update_e2e_program", fs::perms(0755));
  write_file(next / "data.txt", "new data");
  write_file(next / "share" / "notes.txt", "notes");

  ASSERT_EQ(run_command(release_command(server, next, "1.1.0") + " --notes 'e2e'"), 0);

  const fs::path report = dir.path() / "report.txt";
  EXPECT_EQ(run_command(e2e_command(server, app, report) + " --marker"), 0);
  EXPECT_EQ(read_file(report), "restarted --marker\n");
  EXPECT_EQ(read_file(app / "data.txt"), "new data");
  EXPECT_EQ(read_file(app / "share" / "notes.txt"), "notes");
  const auto requests = server.requests();
  EXPECT_EQ(requests,
            (std::vector<std::string>{"/ulvo_monitor/latest.json",
                                      "/ulvo_monitor/kuvra_monitor-1.1.0-linux-x86_64.tar.gz"}));
}

// A folder's snapshot with long contents as their size and hash, fit for a failure message.
std::map<std::string, std::string> summary(const fs::path& folder) {
  auto tree = snapshot(folder);
  for (auto& [path, content] : tree) {
    if (content.size() > 64)
      content =
          fmt::format("<{} bytes, hash {:x}>", content.size(), std::hash<std::string>{}(content));
  }
  return tree;
}

// Runs the small program in `app` until its install stops before swap step `step`, and kills it
// there; false when it ended or did not get there.
bool kill_inside_the_swap(const ReleaseServer& server, const fs::path& app, const fs::path& report,
                          int step) {
  std::string command =
      fmt::format("exec env {} KUVRA_E2E_STOP_AT_STEP={} {}", e2e_environment(server, report), step,
                  (app / "update_e2e_program").string());
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return false;
  const std::string stopped = fmt::format("stopped at step {}", step);
  bool there = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if ((there = read_file(report) == stopped)) break;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return there;
}

// The program killed inside its install's swap, before each of its steps (a link or a rename) and
// after the last: its executable is there all along, and the next start finishes the install
// before anything else runs, removes what the install left beside the folder and runs as the new
// program.
TEST(EndToEnd, AnInstallKilledInsideItsSwapIsFinishedAtTheNextStart) {
  ReleaseServer server;
  TempDir dir;
  const fs::path next = dir.path() / "next";
  fs::create_directories(next);
  fs::copy_file(KUVRA_E2E_PROGRAM, next / "update_e2e_program");
  write_file(next / "data.txt", "new data");
  write_file(next / "lib" / "libnew.so", "new library");
  write_file(next / "share" / "notes.txt", "notes");
  ASSERT_EQ(run_command(release_command(server, next, "1.1.0")), 0);
  const auto released = summary(next);

  // Two steps for each of data.txt, lib and update_e2e_program (the old one aside, the new one in),
  // one for share (new), and the turn after the last.
  for (int step = 1; step <= 8; ++step) {
    SCOPED_TRACE(fmt::format("killed before step {}", step));
    TempDir place;  // the program folder alone in its parent
    const fs::path app = old_e2e_program(place.path());
    write_file(app / "data.txt", "old data");
    write_file(app / "lib" / "libold.so", "old library");
    const fs::path report = dir.path() / "report.txt";
    fs::remove(report);
    ASSERT_TRUE(kill_inside_the_swap(server, app, report, step)) << read_file(report);
    EXPECT_TRUE(fs::is_regular_file(app / "update_e2e_program")) << "no program to start";

    const std::string restart = fmt::format("env KUVRA_E2E_REPORT=1 KUVRA_E2E_OUT={} {}",
                                            report.string(), (app / "update_e2e_program").string());
    ASSERT_EQ(run_command(restart), 0);
    // The process that went on is the program now at its path, not the old one moved aside.
    EXPECT_EQ(read_file(report), "running " + (app / "update_e2e_program").string());
    EXPECT_EQ(summary(app), released);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(place.path()))
      beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"app"});
  }
}

// The desktop program itself, started over an install that was cut off inside its swap (before
// the program file's own rename): it finishes the install before anything else and then runs as
// the new program that is now at its path (here a script that says it started).
TEST(EndToEnd, TheDesktopProgramFinishesACutOffInstallFirstAndStartsAsTheNewVersion) {
  TempDir place;
  const fs::path app = place.path() / "app";
  fs::create_directories(app);
  fs::copy_file(KUVRA_MONITOR_PROGRAM, app / "kuvra_monitor");
  write_file(app / "data.txt", "old data");
  const Bytes package =
      make_tar_gz({{"data.txt", "new data"},
                   {"kuvra_monitor", "#!/bin/sh\necho \"started $*\" > \"$KUVRA_E2E_OUT\"\n",
                    TarEntry::Kind::File, 0755}});
  // Steps: data.txt aside and in (1, 2), kuvra_monitor aside (3); the process ends before step 4.
  const pid_t child = ::fork();
  if (child == 0) {
    (void)install_package(package, app, {}, [](int step) {
      if (step == 4) ::_exit(0);
    });
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install did not stop";
  ASSERT_EQ(read_file(app / "kuvra_monitor").substr(0, 4),
            "\x7f"
            "ELF");

  const fs::path report = place.path() / "report.txt";
  const std::string start = fmt::format(
      "env -u DISPLAY -u WAYLAND_DISPLAY KUVRA_E2E_OUT={} timeout 120 {} --marker 2>{}",
      report.string(), (app / "kuvra_monitor").string(), (place.path() / "log.txt").string());
  EXPECT_EQ(run_command(start), 0) << read_file(place.path() / "log.txt");
  EXPECT_EQ(read_file(report), "started --marker\n") << read_file(place.path() / "log.txt");
  EXPECT_EQ(read_file(app / "data.txt"), "new data");
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(place.path())) {
    const std::string name = entry.path().filename().string();
    if (name != "report.txt" && name != "log.txt") beside.push_back(name);
  }
  EXPECT_EQ(beside, std::vector<std::string>{"app"});
}

// The install is done but the new program cannot be started: the rejection says so in the
// program's own words, with the system's cause.
TEST(EndToEnd, ARestartThatFailsIsToldInTheProgramsOwnWords) {
  ReleaseServer server;
  TempDir dir;
  const fs::path app = old_e2e_program(dir.path());
  // The new version's program is not executable.
  const fs::path next = dir.path() / "next";
  write_file(next / "update_e2e_program", "#!/bin/sh\nexit 0\n");
  fs::permissions(next / "update_e2e_program", fs::perms(0644));
  ASSERT_EQ(run_command(release_command(server, next, "1.1.0")), 0);

  const fs::path report = dir.path() / "report.txt";
  EXPECT_EQ(run_command(e2e_command(server, app, report)), 4);
  const std::string text = read_file(report);
  EXPECT_NE(text.find("install answered: 更新已安装，但无法重新启动本程序"), std::string::npos)
      << text;
  EXPECT_NE(text.find((app / "update_e2e_program").string()), std::string::npos) << text;
  EXPECT_EQ(text.find("restart failed"), std::string::npos) << text;
}

// A folder with hard-linked files (as a build that links rather than copies leaves) is published
// with the release tool and installed by the real updater: every name arrives as a plain file.
TEST(ReleaseTool, HardLinkedFilesArePublishedAsPlainFilesTheUpdaterInstalls) {
  ReleaseServer server;
  TempDir dir;
  const fs::path next = dir.path() / "next";
  write_file(next / "kuvra_monitor", "new program");
  write_file(next / "lib" / "libone.so", "shared bytes");
  fs::create_hard_link(next / "lib" / "libone.so", next / "lib" / "libtwo.so");
  fs::create_hard_link(next / "kuvra_monitor", next / "kuvra_monitor.bak");
  ASSERT_EQ(run_command(release_command(server, next, "1.1.0")), 0);

  const fs::path program = make_old_program(dir.path());
  UpdateApp::Options options;
  options.install_dir = program;
  UpdateApp app(server, std::move(options));
  const auto installed = app.install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(program / "kuvra_monitor"), "new program");
  EXPECT_EQ(read_file(program / "kuvra_monitor.bak"), "new program");
  EXPECT_EQ(read_file(program / "lib" / "libone.so"), "shared bytes");
  EXPECT_EQ(read_file(program / "lib" / "libtwo.so"), "shared bytes");
  EXPECT_EQ(fs::hard_link_count(program / "lib" / "libtwo.so"), 1u);
}

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const fs::path& path, std::uintmax_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

// Whatever the updater would refuse, the release tool refuses with one line of its own and no
// traceback, and the output folder, holding an earlier release, is left as it was. The tool runs
// as a user without rights on root's files (when the tests run as root, the user nobody).
TEST(ReleaseTool, RefusesWhatTheUpdaterWouldRefuseAndLeavesNothingBehind) {
  ReleaseServer server;
  TempDir dir;
  const fs::path out = server.root() / "ulvo_monitor";
  const fs::path earlier = dir.path() / "earlier";
  write_file(earlier / "kuvra_monitor", "1.0.0");
  ASSERT_EQ(run_command(release_command(server, earlier, "1.0.0")), 0);
  const std::string as_user =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  for (const auto& folder : {dir.path(), server.root().parent_path(), server.root(), out}) {
    fs::permissions(folder, fs::perms(0755));
    if (::geteuid() == 0) (void)!::chown(folder.c_str(), 65534, 65534);
  }

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* expected;
  };
  const Case cases[] = {
      {"more entries than the updater installs",
       [](const fs::path& next) {
         for (int i = 0; i < 10'000; ++i) write_file(next / "many" / fmt::format("{:05}", i), "");
       },
       "more than 10000 files and folders, the most the updater installs"},
      {"a file past the updater's file size",
       [](const fs::path& next) { sparse_file(next / "big", (256u << 20) + 1); },
       "big: 268435457 bytes, more than the updater installs in one file (256 MiB)"},
      {"more bytes than the updater installs",
       [](const fs::path& next) {
         for (int i = 0; i < 5; ++i) sparse_file(next / fmt::format("big{}", i), 256u << 20);
       },
       "more than 1024 MiB of files, the most the updater installs"},
      {"a package past what the updater downloads",
       [](const fs::path& next) {
         ASSERT_EQ(run_command(fmt::format("head -c {} /dev/urandom > {}", 256u << 20,
                                           (next / "random").string())),
                   0);
       },
       "more than the updater downloads (256 MiB)"},
      {"a folder it cannot read",
       [](const fs::path& next) {
         write_file(next / "lib" / "libx.so", "x");
         fs::permissions(next / "lib", fs::perms::none);
       },
       "lib: cannot read the folder: Permission denied"},
      {"a file it cannot read",
       [](const fs::path& next) {
         write_file(next / "lib" / "libx.so", "x");
         fs::permissions(next / "lib" / "libx.so", fs::perms::none);
       },
       "libx.so: cannot read the file: Permission denied"},
  };
  int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path next = dir.path() / fmt::format("next{}", count++);
    write_file(next / "kuvra_monitor", "new program");
    c.make(next);
    const auto before = summary(out);
    const fs::path error = dir.path() / "error.txt";
    EXPECT_EQ(
        run_command(as_user + release_command(server, next, "1.1.0") + " 2>" + error.string()), 1);
    const std::string text = read_file(error);
    EXPECT_TRUE(text.starts_with("make_release: ")) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(summary(out), before);
    std::error_code ignored;
    fs::remove_all(next, ignored);
  }
}

}  // namespace
}  // namespace kuvra::app::update::testing
