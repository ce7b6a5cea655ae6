#include "common/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
struct TempTree : ::testing::Test {
  fs::path root;
  void SetUp() override {
    char pattern[] = "/tmp/kuvra-log-XXXXXX";
    root = mkdtemp(pattern);
  }
  void TearDown() override {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
  }
};
}  // namespace

TEST_F(TempTree, LogFolderBesideTheProgramKeepsAnExistingFile) {
  fs::create_directories(root / "app" / "logs");
  std::ofstream(root / "app" / "logs" / "ulvo-monitor.log") << "kept";
  const auto path = kuvra::init_log_path(root / "app" / "kuvra_monitor", root / "tmp");
  EXPECT_EQ(path, root / "app" / "logs" / "ulvo-monitor.log");
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "kept");
  EXPECT_FALSE(fs::exists(root / "tmp"));
}

TEST_F(TempTree, NewLogFileIsCreatedEmpty) {
  fs::create_directories(root / "app");
  const auto path = kuvra::init_log_path(root / "app" / "kuvra_monitor", root / "tmp");
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(TempTree, UnwritableProgramFolderFallsBackToTempWithoutCreatingTheFile) {
  // A file where the "logs" folder should be makes the folder impossible to create, even as root.
  fs::create_directories(root / "app");
  std::ofstream(root / "app" / "logs") << "not a folder";
  const auto path = kuvra::init_log_path(root / "app" / "kuvra_monitor", root / "tmp");
  EXPECT_EQ(path, root / "tmp" / "logs" / "ulvo-monitor.log");
  EXPECT_TRUE(fs::is_directory(root / "tmp" / "logs"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempTree, UnreadableExecutablePathFallsBack) {
  EXPECT_EQ(kuvra::init_log_path({}, root), root / "logs" / "ulvo-monitor.log");
}

TEST(LogFilePath, IsResolvedOnceAndStable) {
  const auto first = kuvra::log_file_path();
  EXPECT_EQ(first.filename(), "ulvo-monitor.log");
  EXPECT_EQ(first.parent_path().filename(), "logs");
  fs::remove_all(first.parent_path());
  EXPECT_EQ(kuvra::log_file_path(), first);
  EXPECT_FALSE(fs::exists(first.parent_path()));
}

// Every diagnostic stays one line, whatever the outside texts in it carry.
TEST(LogLine, WritesOneLineWithControlCharactersEscaped) {
  const struct {
    const char* name;
    std::string message;
    std::string written;
  } cases[] = {
      {"plain", "[ble] 连接开始 device_id=AA:BB", "[ble] 连接开始 device_id=AA:BB\n"},
      {"empty", "", "\n"},
      {"a forged second line", "[ulvo-monitor] 检查更新失败: 1.0\n[ble] 连接流程完成",
       "[ulvo-monitor] 检查更新失败: 1.0\\n[ble] 连接流程完成\n"},
      {"carriage return and tab", "[ble] model A\r\nB\tC", "[ble] model A\\r\\nB\\tC\n"},
      {"terminal clearing sequence", "[ble] \x1b[2J\x1b[H", "[ble] \\u{1b}[2J\\u{1b}[H\n"},
      {"NUL, bell and DEL",
       std::string("a\0b\x07"
                   "c\x7f",
                   6),
       "a\\u{0}b\\u{7}c\\u{7f}\n"},
      {"C1 controls", "a\u009b2Jb\u0085c\u0080", "a\\u{9b}2Jb\\u{85}c\\u{80}\n"},
      {"no-break space and wide text kept", "a\u00a0b 一\u3000", "a\u00a0b 一\u3000\n"},
      {"backslashes kept", "C:\\kuvra\\n", "C:\\kuvra\\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    kuvra::log_line(c.message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.written);
  }
}

TEST(LogLine, LinesOfConcurrentThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(2000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) kuvra::log_line(body);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream written(::testing::internal::GetCapturedStderr());
  int lines = 0;
  for (std::string line; std::getline(written, line); ++lines) {
    ASSERT_EQ(line.size(), 2000u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "a mixed line";
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// With standard error a closed pipe (and SIGPIPE ignored, as the program does from its first
// line), the line is dropped and the caller goes on; a later usable stream gets later lines.
TEST(LogLine, ABrokenPipeDropsTheLineAndTheCallerGoesOn) {
  int broken[2];
  int kept[2];
  ASSERT_EQ(pipe(broken), 0);
  ASSERT_EQ(pipe(kept), 0);
  close(broken[0]);
  const pid_t child = fork();
  if (child == 0) {
    std::signal(SIGPIPE, SIG_IGN);
    dup2(broken[1], STDERR_FILENO);
    kuvra::log_line("lost");
    dup2(kept[1], STDERR_FILENO);
    kuvra::log_line("kept");
    _exit(0);
  }
  close(broken[1]);
  close(kept[1]);
  std::string out;
  char buffer[64];
  for (ssize_t n; (n = read(kept[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(kept[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "kept\n");
}
