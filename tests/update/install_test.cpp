// The Linux install of a package: extraction into staging, the rename swap with its roll-back, and
// the refusals that must leave everything outside staging as it was.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <functional>
#include <optional>
#include <stdexcept>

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

// What installs cut off before their swap leave beside the folder (a staging copy, a backup
// folder, a journal's draft) is removed at the next start; a journal that names folders not of
// this install is not followed; nothing else is touched.
TEST(PackageInstall, TheNextStartRemovesWhatInterruptedInstallsLeft) {
  TempDir dir;
  const fs::path program = make_old_program(dir.path());
  write_file(dir.path() / ".program.update-a1b2c3" / "kuvra_monitor", "staged");
  write_file(dir.path() / ".program.old-d4e5f6" / "lib" / "libold.so", "old");
  write_file(dir.path() / ".program.swap.tmp", ".program.update-x\n");
  const auto kept = snapshot(dir.path());
  write_file(dir.path() / ".program.swap", ".other.update-1\n.program.old-d4e5f6\n");
  write_file(dir.path() / ".other.update-1" / "kuvra_monitor", "not ours");
  write_file(dir.path() / "program2" / "kuvra_monitor", "another program");
  const auto before = snapshot(dir.path());

  const auto finished = finish_interrupted_install(program);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(*finished);
  auto expected = before;
  for (const auto& [path, content] : kept) {
    if (path.starts_with(".program.")) expected.erase(path);
  }
  expected.erase(".program.swap");
  EXPECT_EQ(snapshot(dir.path()), expected);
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

}  // namespace
}  // namespace kuvra::app::update::testing
