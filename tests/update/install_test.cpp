// The Linux install of a package: extraction into staging, the rename swap with its roll-back, and
// the refusals that must leave everything outside staging as it was.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "main/update/program_check.hpp"
#include "update_fixture.hpp"

namespace kuvra::app::update::testing {
namespace {

using Kind = TarEntry::Kind;

Result<void> install(const Bytes& package, const fs::path& dir, const InstallLimits& limits = {}) {
  return install_package(package, dir, limits);
}

TEST(PackageInstall, ReplacesThePackagesTopLevelEntriesAndKeepsTheRest) {
  TempDir dir;
  const fs::path program = make_old_program(dir.path());
  const Bytes package = make_tar_gz({{"./", "", Kind::Dir, 0755},
                                     {"./kuvra_monitor", "new program", Kind::File, 04775},
                                     {"lib/libnew.so", "new library"},
                                     {"share/", "", Kind::Dir, 0700},
                                     {"share/page/index.html", "<html>"}});
  ASSERT_TRUE(install(package, program));
  EXPECT_EQ(read_file(program / "kuvra_monitor"), "new program");
  // Set-id bits and write access for others never come from a package.
  EXPECT_EQ(fs::status(program / "kuvra_monitor").permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(program / "lib" / "libnew.so"), "new library");
  EXPECT_FALSE(fs::exists(program / "lib" / "libold.so"));
  EXPECT_EQ(read_file(program / "share" / "page" / "index.html"), "<html>");
  EXPECT_EQ(read_file(program / "logs" / "ulvo-monitor.log"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no staging or backup folder is left";
}

TEST(PackageInstall, RefusesUnsafeArchivesAndChangesNothingOutsideStaging) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* expected;
    InstallLimits limits = {};
  };
  const Case cases[] = {
      {"dot-dot", {{"kuvra_monitor", "new"}, {"../x", "evil"}}, "越出目录"},
      {"dot-dot inside", {{"lib/../../x", "evil"}}, "越出目录"},
      {"absolute path",
       {{"kuvra_monitor", "new"}, {"/tmp/kuvra-update-abs-x", "evil"}},
       "绝对路径"},
      {"link out", {{"lib", "/etc", Kind::Symlink}}, "链接"},
      {"relative link out", {{"lib", "../../..", Kind::Symlink}, {"lib/x", "evil"}}, "链接"},
      {"link inside", {{"kuvra_monitor", "new"}, {"run", "kuvra_monitor", Kind::Symlink}}, "链接"},
      {"hard link", {{"kuvra_monitor", "new"}, {"passwd", "/etc/passwd", Kind::Hardlink}}, "链接"},
      {"fifo", {{"kuvra_monitor", "new"}, {"pipe", "", Kind::Fifo}}, "不允许的条目"},
      {"character device",
       {{"kuvra_monitor", "new"}, {"null", "", Kind::CharDevice}},
       "不允许的条目"},
      {"block device", {{"kuvra_monitor", "new"}, {"sda", "", Kind::BlockDevice}}, "不允许的条目"},
      // The package's root can only be a folder; as a file its data would be read for nothing.
      {"root as a file", {{"kuvra_monitor", "new"}, {"./.", "data"}}, "根条目"},
      {"root as a file past the cap",
       {{"kuvra_monitor", "new"}, {".", std::string(2000, 'x')}},
       "过大",
       {.max_file_size = 1000}},
      {"root as a file past the total",
       {{"kuvra_monitor", std::string(600, 'x')}, {".", std::string(600, 'x')}},
       "过大",
       {.max_total_size = 1000}},
      // Tar's meaning of a name given twice is the later entry; a file cannot replace a folder.
      {"a file over a folder", {{"lib/x", "new"}, {"lib", "file"}}, "无法解出 lib"},
      {"a folder over a file", {{"lib", "file"}, {"lib/x", "new"}}, "无法解出 lib/x"},
      {"file too big",
       {{"kuvra_monitor", std::string(2000, 'x')}},
       "过大",
       {.max_file_size = 1000}},
      {"total too big",
       {{"a", std::string(600, 'x')}, {"b", std::string(600, 'x')}},
       "过大",
       {.max_total_size = 1000}},
      {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "条目过多", {.max_entries = 2}},
      {"no files", {{"empty", "", Kind::Dir}}, "没有文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path program = make_old_program(dir.path());
    const auto before = snapshot(dir.path());
    const auto result = install(make_tar_gz(c.entries), program, c.limits);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.expected), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_FALSE(fs::exists("/tmp/kuvra-update-abs-x"));
  }
  TempDir dir;
  const fs::path program = make_old_program(dir.path());
  const auto result = install(as_bytes("not a tar.gz at all"), program);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("无法读取"), std::string::npos) << result.error();
}

TEST(PackageInstall, ANameGivenTwiceIsInstalledAsItsLastEntry) {
  TempDir dir;
  const fs::path program = make_old_program(dir.path());
  const Bytes package = make_tar_gz({{"kuvra_monitor", "first"},
                                     {"share", "", Kind::Dir},
                                     {"share/a", "a"},
                                     {"share", "", Kind::Dir},
                                     {"kuvra_monitor", "second"}});
  ASSERT_TRUE(install(package, program));
  EXPECT_EQ(read_file(program / "kuvra_monitor"), "second");
  EXPECT_EQ(read_file(program / "share" / "a"), "a");
}

// The process's locale for the scope: the program takes it from the environment.
class LocaleScope {
 public:
  explicit LocaleScope(const char* name) : previous_(::setlocale(LC_ALL, nullptr)) {
    if (::setlocale(LC_ALL, name) == nullptr) throw std::runtime_error(name);
  }
  ~LocaleScope() { ::setlocale(LC_ALL, previous_.c_str()); }

 private:
  std::string previous_;
};

// A name that is not ASCII, as a UTF-8 pax path, is installed as its bytes under every locale.
TEST(PackageInstall, ANameThatIsNotAsciiIsInstalledAsThePackagesBytesInEveryLocale) {
  Bytes package;
  {
    const LocaleScope utf8("C.UTF-8");
    package = make_tar_gz(
        {{"kuvra_monitor", "new program"}, {"说明.txt", "说明"}, {"文档/用户手册.txt", "手册"}});
  }
  for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const LocaleScope scope(locale);
    TempDir dir;
    const fs::path program = make_old_program(dir.path());
    const auto result = install(package, program);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(program / "说明.txt"), "说明");
    EXPECT_EQ(read_file(program / "文档" / "用户手册.txt"), "手册");
  }
}

// What installs cut off before or after their swap leave beside the folder (a staging copy, a
// backup folder, a journal's draft) is removed at the next start, and only that: the user's own
// names that begin alike, and a link of the installer's form, stay as they are.
TEST(PackageInstall, TheNextStartRemovesOnlyWhatInterruptedInstallsLeft) {
  TempDir dir;
  const fs::path program = make_old_program(dir.path());
  const auto kept = snapshot(dir.path());
  write_file(dir.path() / ".program.update-a1b2c3" / "kuvra_monitor", "staged");
  write_file(dir.path() / ".program.old-d4e5f6" / "lib" / "libold.so", "old");
  write_file(dir.path() / ".program.swap.tmp", "update-x\n");
  const auto leftovers = snapshot(dir.path());
  write_file(dir.path() / ".program.old-2024-backup" / "notes" / "a.txt", "user's backup");
  write_file(dir.path() / ".program.update-notes.txt", "user's notes");
  write_file(dir.path() / ".program.update-a1b2c" / "x", "five letters");
  write_file(dir.path() / ".program.old-a1b2c3d" / "x", "seven letters");
  write_file(dir.path() / ".program.swap.tmp2", "user's");
  write_file(dir.path() / "outside" / "data", "outside");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / ".program.old-l1nk00");
  write_file(dir.path() / "program2" / "kuvra_monitor", "another program");
  auto expected = snapshot(dir.path());
  for (const auto& [path, content] : leftovers) {
    if (!kept.contains(path)) expected.erase(path);
  }

  const auto finished = finish_interrupted_install(program);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(*finished);
  EXPECT_EQ(snapshot(dir.path()), expected);
}

// The old program with a new one's install cut off after its program file was replaced and its
// "lib" set aside, before the new "lib" came in: the backup and staging folders hold the only
// copies of both libraries.
const Bytes& cut_package() {
  static const Bytes package = make_tar_gz(
      {{"kuvra_monitor", "new program", Kind::File, 0755}, {"lib/libnew.so", "new library"}});
  return package;
}
constexpr int kBeforeNewLib = 4;

fs::path only_entry(const fs::path& folder, std::string_view prefix) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) return entry.path();
  }
  return {};
}

// A journal that cannot be read whole, or that names anything but this install's own staging and
// backup folders, changes nothing at the next start: every file stays, the program is there to
// start, the start says why, and no install goes on over it.
TEST(PackageInstall, AJournalThatCannotBeAccountedForChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& journal, const fs::path& outside)> damage;
  };
  const Case cases[] = {
      {"empty", [](const fs::path& journal, const fs::path&) { write_file(journal, ""); }},
      {"cut",
       [](const fs::path& journal, const fs::path&) {
         const std::string text = read_file(journal);
         write_file(journal, text.substr(0, text.size() - 3));
       }},
      {"garbage",
       [](const fs::path& journal, const fs::path&) {
         write_file(journal, std::string("\x00\xff\x13garbage\n\x7f", 12));
       }},
      {"a line too many",
       [](const fs::path& journal, const fs::path&) {
         write_file(journal, read_file(journal) + "update-a1b2c3\n");
       }},
      {"../x",
       [](const fs::path& journal, const fs::path&) {
         const std::string text = read_file(journal);
         write_file(journal, "../x\n" + text.substr(text.find('\n') + 1));
       }},
      {"absolute",
       [](const fs::path& journal, const fs::path& outside) {
         const std::string text = read_file(journal);
         write_file(journal, outside.string() + "\n" + text.substr(text.find('\n') + 1));
       }},
      {"the journal is a symbolic link",
       [](const fs::path& journal, const fs::path& outside) {
         fs::rename(journal, outside / "journal");
         fs::create_symlink(outside / "journal", journal);
       }},
      {"its staging folder is a symbolic link to a planted program",
       [](const fs::path& journal, const fs::path& outside) {
         const fs::path staging = only_entry(journal.parent_path(), ".program.update-");
         fs::remove_all(staging);
         write_file(outside / "kuvra_monitor", "planted");
         fs::create_directory_symlink(outside, staging);
       }},
      {"its backup folder is a symbolic link",
       [](const fs::path& journal, const fs::path& outside) {
         const fs::path backup = only_entry(journal.parent_path(), ".program.old-");
         fs::rename(backup, outside / "backup");
         fs::create_directory_symlink(outside / "backup", backup);
       }},
      {"its staging folder holds a link",
       [](const fs::path& journal, const fs::path& outside) {
         const fs::path staging = only_entry(journal.parent_path(), ".program.update-");
         fs::create_symlink(outside, staging / "share");
       }},
      {"a folder it names is missing",
       [](const fs::path& journal, const fs::path& outside) {
         fs::rename(only_entry(journal.parent_path(), ".program.old-"), outside / "backup");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    const fs::path program = make_old_program(dir.path());
    ASSERT_TRUE(cut_install(cut_package(), program, kBeforeNewLib));
    const fs::path journal = dir.path() / ".program.swap";
    ASSERT_TRUE(fs::is_regular_file(journal));
    c.damage(journal, elsewhere.path());
    const auto before = snapshot(dir.path());
    const auto outside = snapshot(elsewhere.path());

    const auto finished = finish_interrupted_install(program);
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().find(journal.string()), std::string::npos) << finished.error();
    EXPECT_NE(finished.error().find("所有文件保持原样"), std::string::npos) << finished.error();
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(snapshot(elsewhere.path()), outside);
    EXPECT_EQ(fs::status(program / "kuvra_monitor").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);

    const auto installed = install(make_tar_gz({{"kuvra_monitor", "newer"}}), program);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("尚未完成"), std::string::npos) << installed.error();
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// The journal records any folder name: one with a line feed is finished like any other.
TEST(PackageInstall, AnInstallCutOffInAFolderWithALineFeedInItsNameIsFinished) {
  TempDir dir;
  const fs::path program = dir.path() / "my\nprogram";
  fs::rename(make_old_program(dir.path()), program);
  ASSERT_TRUE(cut_install(cut_package(), program, kBeforeNewLib));
  ASSERT_FALSE(fs::exists(program / "lib"));

  const auto finished = finish_interrupted_install(program);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(*finished);
  EXPECT_EQ(read_file(program / "kuvra_monitor"), "new program");
  EXPECT_EQ(read_file(program / "lib" / "libnew.so"), "new library");
  EXPECT_EQ(read_file(program / "logs" / "ulvo-monitor.log"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no staging or backup folder is left";
}

// A copy of the program started while another holds the install lock (inside its swap, here cut
// off and its lock held by the test) waits for it, then finishes the install before it starts.
TEST(PackageInstall, AStartWhileAnotherCopyInstallsWaitsForItsLock) {
  TempDir dir;
  const fs::path program = make_old_program(dir.path());
  ASSERT_TRUE(cut_install(cut_package(), program, kBeforeNewLib));
  const int held = ::open(program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  std::atomic<bool> ended{false};
  Result<bool> finished = false;
  std::thread start([&] {
    finished = finish_interrupted_install(program);
    ended = true;
  });
  while (install_lock_waiters() == 0 && !ended) std::this_thread::yield();
  const bool waited = !ended;
  EXPECT_TRUE(fs::exists(dir.path() / ".program.swap")) << "nothing is done before the lock";
  ::close(held);
  start.join();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(*finished);
  EXPECT_EQ(read_file(program / "lib" / "libnew.so"), "new library");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Its wait has a bound: past it the start goes on, says so, and touches nothing.
  ASSERT_TRUE(cut_install(cut_package(), program, 2));
  const int again = ::open(program.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(again, LOCK_EX), 0);
  const auto before = snapshot(dir.path());
  const auto bounded = finish_interrupted_install(program, std::chrono::milliseconds(0));
  ::close(again);
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().find("仍在"), std::string::npos) << bounded.error();
  EXPECT_EQ(snapshot(dir.path()), before);
}

// Runs `body` in a child process after `prepare`; answers the child's result text, empty on
// success, or none when `prepare` could not be done there.
std::optional<std::string> in_child(const std::function<bool()>& prepare,
                                    const std::function<Result<void>()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (!prepare()) _exit(3);
    const auto result = body();
    const std::string text = result ? "" : result.error();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

// Runs `body` in a child process as a user without rights on root's files (when the tests run as
// root, the user nobody); answers the child's result text, empty on success.
std::string as_unprivileged(const std::function<Result<void>()>& body) {
  return in_child(
             [] {
               return ::geteuid() != 0 || (::setresgid(65534, 65534, 65534) == 0 &&
                                           ::setresuid(65534, 65534, 65534) == 0);
             },
             body)
      .value_or("cannot become the user nobody");
}

// A file system of its own (a tmpfs of `size`) mounted on `folder` in a mount namespace of the
// child only; as root the namespace is made directly, otherwise inside a user namespace.
bool mount_own_file_system(const fs::path& folder, const std::string& size) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto write_proc = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY);
      const bool written =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return written;
    };
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", fmt::format("{0} {0} 1", uid)) ||
        !write_proc("/proc/self/gid_map", fmt::format("{0} {0} 1", gid))) {
      return false;
    }
  }
  // `size` may carry further tmpfs options ("256k,nr_inodes=9").
  const std::string options = fmt::format("size={},mode=0755", size);
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// The tree readable by the unprivileged user, and owned by it where `owned` says so.
void hand_over(const fs::path& path, bool owned) {
  if (::geteuid() == 0 && owned) (void)!::chown(path.c_str(), 65534, 65534);
  fs::permissions(path, fs::perms(0755));
  if (::geteuid() != 0 && !owned) fs::permissions(path, fs::perms(0555));
}

TEST(PackageInstall, AFolderTheUserCannotWriteFailsClearlyAndKeepsTheOldProgram) {
  // The install folder itself, or the folder it sits in (where the new files are prepared).
  for (const bool parent_locked : {false, true}) {
    SCOPED_TRACE(parent_locked ? "parent" : "install folder");
    TempDir dir;
    const fs::path program = make_old_program(dir.path());
    hand_over(dir.path(), !parent_locked);
    hand_over(program, parent_locked);
    const auto before = snapshot(dir.path());
    const Bytes package = make_tar_gz({{"kuvra_monitor", "new program"}});
    const std::string text = as_unprivileged([&] { return install(package, program); });
    EXPECT_NE(text.find("没有写入安装目录"), std::string::npos) << text;
    EXPECT_NE(text.find(parent_locked ? dir.path().string() + " " : program.string()),
              std::string::npos)
        << text;
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(PackageInstall, ARenameThatFailsMidwayRollsBackEveryEntry) {
  TempDir dir;
  const fs::path program = make_old_program(dir.path());
  write_file(program / "a_first", "old first");
  fs::create_directories(program / "z_last");
  write_file(program / "z_last" / "data", "old data");
  // Moving a folder needs write access to the folder itself (its ".." entry): "z_last" is not the
  // user's, so its rename fails after "a_first", "kuvra_monitor" and "lib" were swapped.
  for (const auto& path : {dir.path(), program, program / "lib", program / "logs"})
    hand_over(path, true);
  for (const auto& file :
       {program / "a_first", program / "kuvra_monitor", program / "lib" / "libold.so"}) {
    if (::geteuid() == 0) (void)!::chown(file.c_str(), 65534, 65534);
  }
  hand_over(program / "z_last", false);
  const auto before = snapshot(dir.path());
  const Bytes package = make_tar_gz({{"a_first", "new first"},
                                     {"kuvra_monitor", "new program"},
                                     {"lib/libnew.so", "new"},
                                     {"z_last/data", "new data"}});
  const std::string text = as_unprivileged([&] { return install(package, program); });
  EXPECT_NE(text.find("原有文件已恢复"), std::string::npos) << text;
  EXPECT_NE(text.find("z_last"), std::string::npos) << text;
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A folder the user may write and enter but not list: the swap works there, only the flush of
// the folder afterwards cannot open it. The new files are in place, so the install has happened.
TEST(PackageInstall, AFlushThatFailsAfterTheSwapStillReportsTheInstall) {
  TempDir dir;
  const fs::path program = make_old_program(dir.path());
  for (const auto& path : {dir.path(), program, program / "lib", program / "logs"})
    hand_over(path, true);
  fs::permissions(program, fs::perms(0300));
  const Bytes package = make_tar_gz({{"kuvra_monitor", "new program"}, {"lib/libnew.so", "new"}});
  const std::string text = as_unprivileged([&] { return install(package, program); });
  fs::permissions(program, fs::perms(0755));
  EXPECT_EQ(text, "");
  EXPECT_EQ(read_file(program / "kuvra_monitor"), "new program");
  EXPECT_EQ(read_file(program / "lib" / "libnew.so"), "new");
  EXPECT_FALSE(fs::exists(program / "lib" / "libold.so"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "no staging or backup folder is left";
}

// A full disk and a read-only file system are named in the failure, and the old program stays.
TEST(PackageInstall, AFullDiskAndAReadOnlyFileSystemAreNamedAsTheCause) {
  struct Case {
    const char* name;
    bool read_only;
    std::vector<TarEntry> entries;
    const char* expected;
    const char* not_expected;
    const char* size = "256k";
  };
  const Case cases[] = {
      {"full disk",
       false,
       {{"kuvra_monitor", "new"}, {"lib/big.so", std::string(512 * 1024, 'x')}},
       "磁盘已满",
       "Write failed"},
      // The old program and staging take 8 inodes, the new program the ninth: the folder "deep",
      // which has no entry of its own, finds the file system full.
      {"full disk at a folder without an entry",
       false,
       {{"kuvra_monitor", "new"}, {"deep/x", "new"}},
       "无法解出 deep/x: 磁盘已满",
       "Failed to create dir",
       "256k,nr_inodes=9"},
      {"read-only", true, {{"kuvra_monitor", "new"}}, "只读文件系统", "权限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes package = make_tar_gz(c.entries);
    const auto text = in_child([&] { return mount_own_file_system(dir.path(), c.size); },
                               [&]() -> Result<void> {
                                 const fs::path program = make_old_program(dir.path());
                                 const auto before = snapshot(dir.path());
                                 if (c.read_only && ::mount(nullptr, dir.path().c_str(), nullptr,
                                                            MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                                   return fail("cannot make the file system read-only");
                                 }
                                 const auto result = install(package, program);
                                 if (result) return fail("installed");
                                 if (snapshot(dir.path()) != before)
                                   return fail(result.error() + " [the tree changed]");
                                 return result;
                               });
    if (!text) GTEST_SKIP() << "no mount namespace can be made here for a file system of its own";
    EXPECT_NE(text->find(c.expected), std::string::npos) << *text;
    EXPECT_EQ(text->find(c.not_expected), std::string::npos) << *text;
    EXPECT_EQ(text->find("[the tree changed]"), std::string::npos) << *text;
  }
}

// The first bytes of a program, as the check before the swap reads them, for both kinds of build.
TEST(ProgramCheck, TakesOnlyAProgramOfTheBuildsFormatAndMachine) {
  const ProgramFormat elf{ProgramFormat::Kind::Elf, 2, 1, 62, "x86-64 ELF"};
  const ProgramFormat pe{ProgramFormat::Kind::Pe, 0, 0, 0x8664, "x86-64 PE"};
  const auto elf_head = [](std::uint8_t elf_class, std::uint8_t data, std::uint16_t machine) {
    std::vector<std::uint8_t> head(64, 0);
    head[0] = 0x7f, head[1] = 'E', head[2] = 'L', head[3] = 'F';
    head[4] = elf_class, head[5] = data;
    head[18] = data == 1 ? machine & 0xFF : machine >> 8;
    head[19] = data == 1 ? machine >> 8 : machine & 0xFF;
    return head;
  };
  // An MZ stub whose e_lfanew points at "PE\0\0" and the machine.
  const auto pe_head = [](std::uint32_t at, std::uint16_t machine, std::size_t size) {
    std::vector<std::uint8_t> head(size, 0);
    head[0] = 'M', head[1] = 'Z';
    for (std::size_t i = 0; i < 4 && 0x3c + i < size; ++i) {
      head[0x3c + i] = static_cast<std::uint8_t>(at >> (8 * i));
    }
    if (std::size_t{at} + 6 <= size) {
      head[at] = 'P', head[at + 1] = 'E';
      head[at + 4] = machine & 0xFF, head[at + 5] = machine >> 8;
    }
    return head;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> head;
    const ProgramFormat& format;
    bool runs;
  } cases[] = {
      {"x86-64 ELF", elf_head(2, 1, 62), elf, true},
      {"AArch64 ELF", elf_head(2, 1, 183), elf, false},
      {"32-bit ELF", elf_head(1, 1, 62), elf, false},
      {"big-endian ELF of the same machine number", elf_head(2, 2, 62), elf, false},
      {"ELF cut before its machine", {0x7f, 'E', 'L', 'F', 2, 1}, elf, false},
      {"a script", {'#', '!', '/', 'b', 'i', 'n'}, elf, false},
      {"nothing", {}, elf, false},
      {"x86-64 PE", pe_head(0x80, 0x8664, 512), pe, true},
      {"ARM64 PE", pe_head(0x80, 0xAA64, 512), pe, false},
      {"PE header at the head's last whole place", pe_head(506, 0x8664, 512), pe, true},
      {"PE header past the head", pe_head(507, 0x8664, 512), pe, false},
      {"PE header offset far beyond the file", pe_head(0xFFFFFFF0u, 0x8664, 512), pe, false},
      {"MZ stub cut before e_lfanew", pe_head(0x80, 0x8664, 0x3c), pe, false},
      {"an ELF for a PE build", elf_head(2, 1, 62), pe, false},
      {"a PE for an ELF build", pe_head(0x80, 0x8664, 512), elf, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fault = program_header_fault(c.head, c.format);
    EXPECT_EQ(fault.has_value(), !c.runs);
    if (fault) {
      EXPECT_EQ(*fault, fmt::format("不是本机可运行的程序 (需要 {})", c.format.name));
    }
  }
}

}  // namespace
}  // namespace kuvra::app::update::testing
