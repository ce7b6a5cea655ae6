// Both libraries' logs: line formats, levels, destinations, and a file swapped while the driver
// thread writes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "qs_log.hpp"
#include "syx_log.hpp"

namespace {

using midi_device::LogLevel;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, because inserting a buffer that yields no
// characters leaves the stream text empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TempDir {
  // The process id in the folder name keeps test processes running at the same time apart. The
  // destructor removes the folder even when an assertion ends the test early.
  TempDir() : path(fs::temp_directory_path() / ("sysex-log-" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// The default level shows Info but not Debug. Level 0 hides even Error, and level 4 lets Debug
// through. A QsLog line has the form "[date time] L tag: text", where L is the level's first
// letter.
TEST(QsLog, FormatLevelsAndDestination) {
  TempDir dir;
  qs4410::QsLog log;
  const std::string file = (dir.path / "qs.log").string();
  log.set_file(file.c_str());
  testing::internal::CaptureStdout();
  log.log(LogLevel::Info, "qs4410", "ManufacturerId set (%u bytes)", 1u);
  log.log(LogLevel::Debug, "qs4410", "hidden at level 3");
  log.set_level(0);
  log.log(LogLevel::Error, "QsDevice", "hidden at level 0");
  log.set_level(4);
  log.log(LogLevel::Debug, "QsDevice", "sent sysex %zu bytes (raw=%u)", size_t{5}, 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the file takes the lines
  const std::string text = read_file(file);
  // A whole-text match with exactly two lines proves that both hidden lines are missing from the
  // file.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] I qs4410: ManufacturerId set \(1 bytes\)
\[[-0-9 :]+\] D QsDevice: sent sysex 5 bytes \(raw=1\)
)"))) << text;
  // A folder that does not exist leaves the lines on standard output.
  log.set_file((dir.path / "missing" / "qs.log").string().c_str());
  // The failed set_file above sends output back to standard output, so that is what is captured
  // here.
  testing::internal::CaptureStdout();
  log.log(LogLevel::Warn, "qs4410", "to stdout");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("] W qs4410: to stdout\n"),
            std::string::npos);
}

// SyxLog writes each line to standard output even while a file is open. Its line carries
// milliseconds and a level name padded to five characters, as in "[WARN ]".
TEST(SyxLog, FormatAndBothDestinations) {
  TempDir dir;
  syxpipe::SyxLog log;
  const std::string file = (dir.path / "syxpipe.log").string();
  log.set_file(file.c_str());
  testing::internal::CaptureStdout();
  log.log(LogLevel::Warn, "syxpipe", "id %s", "x");
  log.log(LogLevel::Debug, "syxpipe", "hidden at level 3");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.000\]\[WARN \]\[syxpipe\] id x
)"))) << out;
  // The file holds the same bytes as the captured output.
  EXPECT_EQ(read_file(file), out);
  // An empty path closes the file; lines stay on standard output.
  log.set_file("");
  testing::internal::CaptureStdout();
  // A 2000-character message comes out cut to 1023 characters, followed by the newline.
  log.log(LogLevel::Error, "MidiDevice", "%s", std::string(2000, 'a').c_str());
  const std::string long_line = testing::internal::GetCapturedStdout();
  // The file is unchanged, so the closed file took no more lines.
  EXPECT_EQ(read_file(file), out);
  EXPECT_NE(long_line.find("[ERROR][MidiDevice] " + std::string(1023, 'a') + "\n"),
            std::string::npos);
  // Level 0 hides Error in SyxLog as well.
  log.set_level(0);
  testing::internal::CaptureStdout();
  log.log(LogLevel::Error, "syxpipe", "nothing");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The driver thread logs while the caller swaps files: no line may go to a closed file, and
// lines never interleave.
template <typename Log>
void race_file_swaps(const fs::path& dir, const std::regex& line) {
  Log log;
  const std::string a = (dir / "a.log").string();
  const std::string b = (dir / "b.log").string();
  // The writer bumps written even when level 0 hides its line, so the count measures attempts, not
  // lines.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop.load()) {
      log.log(LogLevel::Error, "race", "line %d", written.load());
      ++written;
    }
  });
  // The loop makes at least 300 swaps and keeps going until 2000 writes have been attempted, so
  // that swaps overlap writes.
  for (int i = 0; i < 300 || written.load() < 2000; ++i) {
    log.set_level(i % 4 == 0 ? 0 : 1);  // level changes race too
    // The loop cycles b, a, then nullptr, and nullptr closes the file.
    log.set_file(i % 3 == 0 ? b.c_str() : (i % 3 == 1 ? a.c_str() : nullptr));
  }
  stop = true;
  writer.join();
  // Closing the last file before the read makes sure its lines are in it.
  log.set_file(nullptr);
  // Each line must match the whole pattern, so a torn or mixed line fails the test.
  for (const auto& file : {a, b}) {
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);)
      ASSERT_TRUE(std::regex_match(text, line)) << text;
  }
  fs::remove(a);
  fs::remove(b);
}

TEST(LogConcurrency, FileSwapsWhileTheDriverThreadWrites) {
  TempDir dir;
  // Lines go to standard output whenever no file is open, and SyxLog always writes there;
  // capturing keeps them off the console.
  testing::internal::CaptureStdout();
  race_file_swaps<qs4410::QsLog>(dir.path, std::regex(R"(\[[-0-9 :]+\] E race: line \d+)"));
  race_file_swaps<syxpipe::SyxLog>(dir.path,
                                   std::regex(R"(\[[-0-9 :.]+\]\[ERROR\]\[race\] line \d+)"));
  testing::internal::GetCapturedStdout();
}

}  // namespace
