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

#include "main/update/program_check.hpp"
#include "update_fixture.hpp"

extern char** environ;

namespace kuvra::app::update::testing {
namespace {

// The release tool publishing `program_dir`, whose program is `program`, as `version` where the
// server serves the manifest.
std::string release_command(const ReleaseServer& server, const fs::path& program_dir,
                            const std::string& version,
                            const std::string& program = "update_e2e_program") {
  return fmt::format(
      "/usr/bin/python3 {} --program-dir {} --program {} --version {} --base-url {} "
      "--secret-key {} --out-dir {} >/dev/null",
      KUVRA_RELEASE_TOOL, program_dir.string(), program, version, server.url("/ulvo_monitor"),
      server.secret_key().string(), (server.root() / "ulvo_monitor").string());
}

// A program that starts on this machine (the small program itself) at `path`.
void real_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(KUVRA_E2E_PROGRAM, path);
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
  // The new version: the program marked to report how it was started.
  const fs::path next = dir.path() / "next";
  real_program(next / "update_e2e_program");
  write_file(next / "e2e_new_version", "");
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
  real_program(next / "update_e2e_program");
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

// The desktop program in its own folder "app" under `root`, beside its old data.
fs::path desktop_program(const fs::path& root) {
  const fs::path app = root / "app";
  fs::create_directories(app);
  fs::copy_file(KUVRA_MONITOR_PROGRAM, app / "kuvra_monitor");
  write_file(app / "data.txt", "old data");
  return app;
}

// The desktop program itself, started over an install that was cut off inside its swap (before
// the program file's own rename): it finishes the install before anything else and then runs as
// the new program that is now at its path (here a script that says it started).
TEST(EndToEnd, TheDesktopProgramFinishesACutOffInstallFirstAndStartsAsTheNewVersion) {
  TempDir place;
  const fs::path app = desktop_program(place.path());
  const Bytes package =
      make_tar_gz({{"data.txt", "new data"},
                   {"kuvra_monitor", "#!/bin/sh\necho \"started $*\" > \"$KUVRA_E2E_OUT\"\n",
                    TarEntry::Kind::File, 0755}});
  // Steps: data.txt aside and in (1, 2), kuvra_monitor aside (3); the process ends before step 4.
  ASSERT_TRUE(cut_install(package, app, 4)) << "the install did not stop";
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

// The desktop program started over an install cut off inside its swap whose journal is then
// found empty: it changes nothing, says so in one line, and goes on to start (here it ends at
// once for want of a display).
TEST(EndToEnd, TheDesktopProgramStartsOverAnEmptyJournalTouchingNothingAndSaysSoOnce) {
  TempDir place;
  const fs::path app = desktop_program(place.path());
  write_file(app / "lib" / "libold.so", "old library");
  const Bytes package = make_tar_gz({{"data.txt", "new data"}, {"lib/libnew.so", "new library"}});
  // Steps: data.txt aside and in (1, 2), lib aside (3); the process ends before the new lib (4).
  ASSERT_TRUE(cut_install(package, app, 4)) << "the install did not stop";
  write_file(place.path() / ".app.swap", "");
  const auto before = summary(place.path());

  TempDir logs;  // outside the folders that must stay as they were
  const fs::path log = logs.path() / "log.txt";
  const std::string start = fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY timeout 120 {} 2>{}",
                                        (app / "kuvra_monitor").string(), log.string());
  (void)run_command(start);
  const std::string text = read_file(log);
  EXPECT_EQ(summary(place.path()), before);
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("[update]", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_NE(
      text.find("[update] 上次被中断的更新安装的记录 " + (place.path() / ".app.swap").string()),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("[main]"), std::string::npos) << "the program went on to start: " << text;
}

// The install is done but the new program cannot be started (an x86-64 ELF cut short, which no
// check of its header can tell): the rejection says so in the program's own words, with the
// system's cause.
TEST(EndToEnd, ARestartThatFailsIsToldInTheProgramsOwnWords) {
  ReleaseServer server;
  TempDir dir;
  const fs::path app = old_e2e_program(dir.path());
  const fs::path next = dir.path() / "next";
  write_file(next / "update_e2e_program", read_file(KUVRA_E2E_PROGRAM).substr(0, 64));
  fs::permissions(next / "update_e2e_program", fs::perms(0755));
  ASSERT_EQ(run_command(release_command(server, next, "1.1.0")), 0);

  const fs::path report = dir.path() / "report.txt";
  EXPECT_EQ(run_command(e2e_command(server, app, report)), 4);
  const std::string text = read_file(report);
  EXPECT_NE(text.find("install answered: 更新已安装，但无法重新启动本程序"), std::string::npos)
      << text;
  EXPECT_NE(text.find((app / "update_e2e_program").string()), std::string::npos) << text;
  EXPECT_EQ(text.find("restart failed"), std::string::npos) << text;
}

// The small program's bytes as built for another machine (an AArch64 ELF).
std::string foreign_program() {
  std::string bytes = read_file(KUVRA_E2E_PROGRAM);
  bytes[18] = static_cast<char>(183);
  bytes[19] = 0;
  return bytes;
}

// A program that could not start after the install is refused by the release tool (one line, the
// output folder as it was) and, published by other means, by the updater (nothing installed, the
// old program runs on).
TEST(EndToEnd, AProgramThatCannotStartIsRefusedByTheToolAndTheUpdater) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned mode;
    const char* tool_says;
    const char* updater_says;
  };
  const Case cases[] = {
      {"not executable", read_file(KUVRA_E2E_PROGRAM), 0644, "the program is not executable",
       "没有可执行权限"},
      {"built for another machine", foreign_program(), 0755,
       "an ELF program for another machine; linux-x86_64 needs x86-64 ELF", "不是本机可运行的程序"},
      {"not a program", "#!/bin/sh\nexit 0\n", 0755, "not an ELF program", "不是本机可运行的程序"},
  };
  ReleaseServer server;
  TempDir dir;
  const fs::path out = server.root() / "ulvo_monitor";
  const fs::path earlier = dir.path() / "earlier";
  real_program(earlier / "update_e2e_program");
  ASSERT_EQ(run_command(release_command(server, earlier, "1.0.0")), 0);
  int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path next = dir.path() / fmt::format("next{}", count++);
    write_file(next / "update_e2e_program", c.bytes);
    fs::permissions(next / "update_e2e_program", fs::perms(c.mode));
    write_file(next / "data.txt", "new data");
    const auto published = summary(out);
    const fs::path error = dir.path() / "error.txt";
    EXPECT_EQ(run_command(release_command(server, next, "1.1.0") + " 2>" + error.string()), 1);
    const std::string told = read_file(error);
    EXPECT_TRUE(told.starts_with("make_release: ")) << told;
    EXPECT_NE(told.find(c.tool_says), std::string::npos) << told;
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    EXPECT_EQ(summary(out), published);

    TempDir place;
    const fs::path app = old_e2e_program(place.path());
    write_file(app / "data.txt", "old data");
    server.publish("1.1.0",
                   make_tar_gz({{"update_e2e_program", c.bytes, TarEntry::Kind::File, c.mode},
                                {"data.txt", "new data"}}));
    const auto before = summary(place.path());
    const fs::path report = place.path() / "report.txt";
    EXPECT_EQ(run_command(e2e_command(server, app, report)), 4);
    const std::string text = read_file(report);
    EXPECT_NE(text.find("install answered: 安装更新失败: 新版本的程序 update_e2e_program"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.updater_says), std::string::npos) << text;
    fs::remove(report);
    EXPECT_EQ(summary(place.path()), before);
  }
}

// A folder with hard-linked files (as a build that links rather than copies leaves) is published
// with the release tool and installed by the real updater: every name arrives as a plain file.
TEST(ReleaseTool, HardLinkedFilesArePublishedAsPlainFilesTheUpdaterInstalls) {
  ReleaseServer server;
  TempDir dir;
  const fs::path next = dir.path() / "next";
  real_program(next / "kuvra_monitor");
  write_file(next / "lib" / "libone.so", "shared bytes");
  fs::create_hard_link(next / "lib" / "libone.so", next / "lib" / "libtwo.so");
  fs::create_hard_link(next / "kuvra_monitor", next / "kuvra_monitor.bak");
  ASSERT_EQ(run_command(release_command(server, next, "1.1.0", "kuvra_monitor")), 0);

  const fs::path program = make_old_program(dir.path());
  UpdateApp::Options options;
  options.install_dir = program;
  UpdateApp app(server, std::move(options));
  const auto installed = app.install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(program / "kuvra_monitor"), read_file(KUVRA_E2E_PROGRAM));
  EXPECT_EQ(read_file(program / "kuvra_monitor.bak"), read_file(KUVRA_E2E_PROGRAM));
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
  real_program(earlier / "kuvra_monitor");
  ASSERT_EQ(run_command(release_command(server, earlier, "1.0.0", "kuvra_monitor")), 0);
  const std::string as_user =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  for (const auto& folder : {dir.path(), server.root().parent_path(), server.root(), out}) {
    fs::permissions(folder, fs::perms(0755));
    if (::geteuid() == 0) (void)!::chown(folder.c_str(), 65534, 65534);
  }

  // The updater's own figures: the tool's must be the same (TheToolsLimitsAreTheUpdaters).
  const InstallLimits limits;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string expected;
  };
  const Case cases[] = {
      {"more entries than the updater installs",
       [&](const fs::path& next) {
         // The program is one entry of them.
         for (std::uint64_t i = 0; i < limits.max_entries; ++i)
           write_file(next / "many" / fmt::format("{:05}", i), "");
       },
       fmt::format("more than {} files and folders, the most the updater installs",
                   limits.max_entries)},
      {"a file past the updater's file size",
       [&](const fs::path& next) { sparse_file(next / "big", limits.max_file_size + 1); },
       fmt::format("big: {} bytes, more than the updater installs in one file ({} MiB)",
                   limits.max_file_size + 1, limits.max_file_size >> 20)},
      {"more bytes than the updater installs",
       [&](const fs::path& next) {
         for (std::uint64_t i = 0; i <= limits.max_total_size / limits.max_file_size; ++i)
           sparse_file(next / fmt::format("big{}", i), limits.max_file_size);
       },
       fmt::format("more than {} MiB of files, the most the updater installs",
                   limits.max_total_size >> 20)},
      {"a package past what the updater downloads",
       [](const fs::path& next) {
         ASSERT_EQ(run_command(fmt::format("head -c {} /dev/urandom > {}", kPackageCap,
                                           (next / "random").string())),
                   0);
       },
       fmt::format("more than the updater downloads ({} MiB)", kPackageCap >> 20)},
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
    real_program(next / "kuvra_monitor");
    c.make(next);
    const auto before = summary(out);
    const fs::path error = dir.path() / "error.txt";
    EXPECT_EQ(run_command(as_user + release_command(server, next, "1.1.0", "kuvra_monitor") +
                          " 2>" + error.string()),
              1);
    const std::string text = read_file(error);
    EXPECT_TRUE(text.starts_with("make_release: ")) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(summary(out), before);
    std::error_code ignored;
    fs::remove_all(next, ignored);
  }
}

// The tool refuses the figures and the program format the updater refuses: it holds them as its
// own constants, which must be the updater's.
TEST(ReleaseTool, TheToolsLimitsAreTheUpdaters) {
  TempDir dir;
  const fs::path figures = dir.path() / "figures.json";
  const fs::path tool = KUVRA_RELEASE_TOOL;
  ASSERT_EQ(run_command(fmt::format(
                "/usr/bin/python3 -c 'import json, sys; sys.path.insert(0, sys.argv[1]); "
                "import make_release as m; print(json.dumps([m.MAX_ENTRIES, m.MAX_FILE_SIZE, "
                "m.MAX_TOTAL_SIZE, m.MAX_PACKAGE_SIZE, m.PLATFORMS[\"linux-x86_64\"][\"format\"], "
                "m.PLATFORMS[\"linux-x86_64\"][\"name\"]]))' {} > {}",
                tool.parent_path().string(), figures.string())),
            0);
  const InstallLimits limits;
  const ProgramFormat format = this_build_format();
  const auto expected = nlohmann::json::array(
      {limits.max_entries, limits.max_file_size, limits.max_total_size, kPackageCap,
       nlohmann::json::array({"elf", format.elf_class, format.elf_data, format.machine}),
       std::string(format.name)});
  EXPECT_EQ(nlohmann::json::parse(read_file(figures)), expected);
}

// Small faults of the tool's own input: an earlier latest.json it cannot read is one line and
// stays as it was; a refusal into a nested output folder leaves none of the folders it made.
TEST(ReleaseTool, AnUnreadableManifestOrANestedOutputFolderLeavesNoTrace) {
  ReleaseServer server;
  TempDir dir;
  const fs::path next = dir.path() / "next";
  real_program(next / "kuvra_monitor");
  const fs::path out = dir.path() / "out";
  const fs::path error = dir.path() / "error.txt";
  auto command = [&](const fs::path& out_dir, const fs::path& key) {
    return fmt::format(
        "/usr/bin/python3 {} --program-dir {} --version 1.1.0 --base-url https://h/u "
        "--secret-key {} --out-dir {} >/dev/null 2>{}",
        KUVRA_RELEASE_TOOL, next.string(), key.string(), out_dir.string(), error.string());
  };
  for (const char* manifest : {"{\"version\": \"1.1.0\", \"platforms\": ", "[1, 2]",
                               "{\"version\": \"1.1.0\", \"platforms\": []}"}) {
    SCOPED_TRACE(manifest);
    write_file(out / "latest.json", manifest);
    const auto before = summary(dir.path());
    EXPECT_EQ(run_command(command(out, server.secret_key())), 1);
    const std::string text = read_file(error);
    EXPECT_TRUE(text.starts_with("make_release: ")) << text;
    EXPECT_NE(text.find("latest.json: not a release manifest"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    fs::remove(error);
    EXPECT_EQ(summary(dir.path()), before);
  }

  // minisign fails after the folders were made: a secret key that is not there.
  fs::remove_all(out);
  const auto before = summary(dir.path());
  EXPECT_EQ(run_command(command(out / "a" / "b" / "c", dir.path() / "no.key")), 1);
  EXPECT_NE(read_file(error).find("make_release: minisign could not sign the package"),
            std::string::npos)
      << read_file(error);
  fs::remove(error);
  EXPECT_EQ(summary(dir.path()), before);
}

}  // namespace
}  // namespace kuvra::app::update::testing
