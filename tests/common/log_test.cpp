#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/log.hpp"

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
