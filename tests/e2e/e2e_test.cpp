// The program end to end under Xvfb: the real kuvra_monitor with its real page, scripted only
// through what the page shows, with a screenshot of every step under the build folder.
#include "e2e_support.hpp"

#include <iostream>

namespace kuvra::e2e {
namespace {

// The key the simulated devices answer to (a test key, never a real one).
constexpr const char* kTestAuthKey = "5AA53CC3";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::getenv("KUVRA_TEST_DISPLAY") ? std::getenv("KUVRA_TEST_DISPLAY") : "";
    if (display_.empty()) GTEST_SKIP() << "needs an X display: KUVRA_TEST_DISPLAY is set by scripts/test.sh";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = info->name();
    work_ = fs::path(KUVRA_E2E_OUTPUT_DIR) / "run" / name_;
    shots_ = fs::path(KUVRA_E2E_OUTPUT_DIR) / "screenshots" / name_;
    fs::remove_all(work_);
    fs::remove_all(shots_);
    fs::create_directories(work_ / "config");
    fs::create_directories(shots_);
    socket_ = fs::path("/tmp") / ("kuvra-e2e-" + std::to_string(getpid()) + "-" + name_ + ".sock");
    // The program runs from an installation folder of its own, as a user's copy would.
    install_ = work_ / "install";
    fs::create_directories(install_);
    fs::copy_file(KUVRA_MONITOR, install_ / "kuvra_monitor");
  }

  void TearDown() override {
    driver_.reset();
    program_.reset();
    std::error_code ignored;
    fs::remove(socket_, ignored);
  }

  // Starts the program and connects to its page driver.
  void start_program() {
    log_ = work_ / "kuvra_monitor.log";
    std::map<std::string, std::string> env{
        {"DISPLAY", display_},
        // Without a GPU the web view paints reliably only without accelerated compositing.
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"KUVRA_PAGE_DRIVER_SOCKET", socket_.string()},
        {"ULVO_AUTH_KEY", kTestAuthKey},
        {"XDG_CONFIG_HOME", (work_ / "config").string()},
        // GTK and WebKit keep process-lifetime allocations LeakSanitizer would report.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
    for (const auto& [k, v] : extra_env_) env[k] = v;
    program_ = std::make_unique<Process>(std::vector<std::string>{(install_ / "kuvra_monitor").string()},
                                         env, log_);
    ASSERT_GT(program_->pid(), 0);
    driver_ = std::make_unique<PageDriver>(socket_);
    ASSERT_TRUE(driver_->connect(60s)) << "no page driver: " << read_file(log_);
    // The page is up once its scripts have built the screen.
    ASSERT_TRUE(driver_->wait_until("!!document.querySelector('.screen')", 60s))
        << "the page did not show a screen: " << read_file(log_);
  }

  // Saves what the window shows as the next numbered step.
  void shot(const std::string& step) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%02d-", ++shots_taken_);
    const fs::path png = shots_ / (prefix + step + ".png");
    ASSERT_TRUE(driver_->shot(png)) << "no screenshot " << png;
    std::cout << "screenshot: " << png.string() << std::endl;
  }

  std::string page_text() { return driver_->eval(page::kText).dump(); }
  std::string program_log() { return read_file(log_); }

  std::string display_;
  std::string name_;
  fs::path work_, shots_, socket_, install_, log_;
  std::map<std::string, std::string> extra_env_;
  std::unique_ptr<Process> program_;
  std::unique_ptr<PageDriver> driver_;
  int shots_taken_ = 0;
};

// The search screen as it opens: the brand, then the automatic scan's countdown on the button and
// in the empty list, then the button back to "搜索设备" once the countdown has run out.
TEST_F(ProgramTest, SearchScreenRunsItsAutomaticScanCountdown) {
  start_program();
  shot("search-opened");
  ASSERT_TRUE(driver_->wait_until(page::shows("自动搜索中("), 30s)) << page_text();
  shot("search-scanning");
  EXPECT_EQ(driver_->eval(page::texts(".brand")), json::array({"ULVO"})) << page_text();
  EXPECT_EQ(driver_->eval(page::texts(".subtitle")), json::array({"充电宝智能监测系统"}));
  // The countdown runs down once a second from five and ends the scanning state.
  ASSERT_TRUE(driver_->wait_until("document.querySelector('.scan').innerText.trim() === '搜索设备'"
                                  " && !document.querySelector('.scan').disabled",
                                  15s))
      << page_text();
  shot("search-idle");
}

}  // namespace
}  // namespace kuvra::e2e
