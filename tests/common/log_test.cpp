#include "common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
      {"four-byte characters kept", "电量 \U0001F50B", "电量 \U0001F50B\n"},
      // An escape and the same text from outside differ.
      {"backslashes escaped", "C:\\kuvra\\n", "C:\\\\kuvra\\\\n\n"},
      {"a line feed and the text \\n", "a\nb\\nc", "a\\nb\\\\nc\n"},
      // Bytes of no UTF-8 character: raw, a terminal not in UTF-8 mode takes 0x9B for CSI.
      {"raw C1 bytes",
       "a\x9b"
       "2Jb\x85"
       "c",
       "a\\x{9b}2Jb\\x{85}c\n"},
      {"raw high bytes", "\xff\xfe\xa0", "\\x{ff}\\x{fe}\\x{a0}\n"},
      {"a cut sequence",
       "\xe4\xb8"
       "x",
       "\\x{e4}\\x{b8}x\n"},
      {"an overlong form", "\xc0\x8a", "\\x{c0}\\x{8a}\n"},
      {"an encoded surrogate", "\xed\xa0\x80", "\\x{ed}\\x{a0}\\x{80}\n"},
      {"a GBK text", "\xb5\xe7\xc1\xbf", "\\x{b5}\\x{e7}\\x{c1}\\x{bf}\n"},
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

// Standard error a pipe that takes 4096 bytes at a time and that nobody reads meanwhile: a
// blocking one, as a launcher that captures the output and stopped reading leaves it, or a
// non-blocking one, as a parent that set its end so leaves it.
class FullStderr : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    ASSERT_GE(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 4096);
    if (non_blocking()) set_non_blocking(true);
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(fds_[1], STDERR_FILENO), STDERR_FILENO);
  }
  void TearDown() override {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[1]);
    close(fds_[0]);
  }
  bool non_blocking() const { return GetParam(); }
  void set_non_blocking(bool on) {
    const int flags = fcntl(fds_[1], F_GETFL);
    ASSERT_EQ(fcntl(fds_[1], F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK), 0);
  }
  std::string drain() {
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return out;
      const ssize_t n = read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }
  // Fills the pipe with whole lines of another writer, so it takes nothing more.
  void fill() {
    set_non_blocking(true);
    const std::string other(63, 'o');
    while (write(fds_[1], (other + "\n").data(), 64) == 64) {
    }
    set_non_blocking(non_blocking());
  }
  // Runs the log calls as a caller under a lock would, and tells whether they returned while the
  // pipe stayed unread. Ones that wait are let go by reading the pipe, so the test ends either way.
  bool returns_unread(const std::function<void()>& calls) {
    std::promise<void> done;
    auto returned = done.get_future();
    std::thread caller([&] {
      calls();
      done.set_value();
    });
    const bool in_time = returned.wait_for(10s) == std::future_status::ready;
    while (returned.wait_for(10ms) != std::future_status::ready) drain();
    caller.join();
    return in_time;
  }
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Pipes, FullStderr, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

// Lines of several threads meet a full pipe: each caller goes on without waiting for it, and once
// the pipe takes lines again the first one it gets says how many were lost, on a line of its own.
TEST_P(FullStderr, LinesAFullPipeCannotTakeAreCountedOnTheNextLine) {
  fill();
  EXPECT_TRUE(returns_unread([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 3; ++i) kuvra::log_line("[connect] lost");
      });
    }
    for (auto& thread : threads) thread.join();
  })) << "a caller waited for the pipe";
  const std::string held = drain();
  EXPECT_EQ(held.find("lost"), std::string::npos);
  kuvra::log_line("[ble] after");
  EXPECT_EQ(drain(), "[log] 标准错误流暂不可写，12 行诊断丢失或不完整\n[ble] after\n");
  kuvra::log_line("[ble] later");
  EXPECT_EQ(drain(), "[ble] later\n") << "the count is said once";
}

// A line the pipe takes only in part is lost all the same: it is ended before the next line, which
// the count precedes, so no two diagnostics share a line.
TEST_P(FullStderr, ALineCutShortIsEndedAndCountedBeforeTheNext) {
  const std::string body(10010, 'y');
  EXPECT_TRUE(returns_unread([&] { kuvra::log_line(body); })) << "the caller waited for the pipe";
  const std::string first = drain();
  ASSERT_GE(first.size(), 4096u);
  ASSERT_LT(first.size(), body.size());
  kuvra::log_line("[ble] next");
  EXPECT_EQ(drain(), "\n[log] 标准错误流暂不可写，1 行诊断丢失或不完整\n[ble] next\n");
  kuvra::log_line("[ble] after");
  EXPECT_EQ(drain(), "[ble] after\n");
}
