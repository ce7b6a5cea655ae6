// The program end to end under Xvfb: the real kuvra_monitor with its real page, scripted only
// through what the page shows, with a screenshot of every step under the build folder.
#include <sys/stat.h>

#include <iostream>

#include "e2e_support.hpp"
#include "tests/libs/test_jack_server.hpp"
#include "tests/shell/web_processes.hpp"
#include "tests/update/update_fixture.hpp"
#include "tools/devsim/child_process.hpp"
// Last: Xlib's macros clash with the names of GoogleTest and others.
#include "tests/shell/x_window.hpp"

namespace kuvra::e2e {
namespace {

// The key the simulated devices answer to (a test key, never a real one).
constexpr const char* kTestAuthKey = "5AA53CC3";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::getenv("KUVRA_TEST_DISPLAY") ? std::getenv("KUVRA_TEST_DISPLAY") : "";
    if (display_.empty())
      GTEST_SKIP() << "needs an X display: KUVRA_TEST_DISPLAY is set by scripts/test.sh";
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

  bool has_jack() const { return std::getenv("KUVRA_TEST_JACK") != nullptr; }

  void TearDown() override {
    // The program must still be running: a crash (a sanitizer report included) fails the test.
    if (program_ && program_->exited()) {
      ADD_FAILURE() << "kuvra_monitor ended with code " << *program_->exited() << ":\n"
                    << program_log();
    }
    driver_.reset();
    program_.reset();
    std::error_code ignored;
    fs::remove(socket_, ignored);
    // The program's copies are large; a passing run keeps only its log and screenshots.
    if (!HasFailure()) {
      fs::remove_all(install_, ignored);
      fs::remove_all(work_ / "next", ignored);
    }
  }

  // The device libraries where the program's own library search finds them: beside it.
  void install_device_libraries() {
    for (const char* library : {SYXPIPE_PATH, QS4410_PATH, CH9347_STANDIN_PATH}) {
      fs::copy_file(library, install_ / fs::path(library).filename());
    }
  }

  // A port name of this test run, so that leftovers of other runs never match.
  std::string port(const std::string& stem) { return stem + " " + std::to_string(getpid()); }

  std::unique_ptr<devsim::ChildProcess> ulvo_sim(const std::string& name,
                                                 const std::string& scenario) {
    const fs::path file = work_ / (name + ".txt");
    std::ofstream(file) << scenario;
    auto sim = std::make_unique<devsim::ChildProcess>(
        std::vector<std::string>{ULVO_MIDI_SIM_PATH, "--name", name, "--scenario", file.string()});
    EXPECT_TRUE(sim->wait_ready()) << "the ULVO MIDI simulator did not start";
    return sim;
  }

  std::unique_ptr<devsim::ChildProcess> miro_sim(const std::string& name) {
    auto sim = std::make_unique<devsim::ChildProcess>(
        std::vector<std::string>{MIRO_SIM_PATH, "--port", name});
    EXPECT_TRUE(sim->wait_ready()) << "the MIRO simulator did not start";
    return sim;
  }

  // The CH9347 stand-in's device, behind a MIDI port of the bridge's name that does not answer
  // over the tunnel itself (so the program falls back to the bridge library).
  std::unique_ptr<devsim::ChildProcess> bridge_sim(const std::string& name,
                                                   const std::string& model) {
    const fs::path file = work_ / "ch9347.txt";
    std::ofstream(file) << "model=" << model << "\n";
    extra_env_["CH9347_STANDIN_SCENARIO"] = file.string();
    return ulvo_sim(name, "silent=1\n");
  }

  // Counts the realtime records that reach the page (the script wraps the page's receiver).
  void count_realtime_updates() {
    driver_->eval(
        "(() => { if (window.__e2eCounted) return; window.__e2eCounted = true; "
        "window.__e2eRealtime = 0;"
        " const receive = window.__kuvraReceive; window.__kuvraReceive = (text) => {"
        " if (text.includes('\"realtime://update\"')) window.__e2eRealtime += 1; return "
        "receive(text); }; })()");
  }
  long realtime_updates() {
    const json n = driver_->eval("window.__e2eRealtime");
    return n.is_number() ? n.get<long>() : -1;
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
    };
    // GTK and WebKit keep process-lifetime allocations LeakSanitizer would report.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    for (const auto& [k, v] : extra_env_) env[k] = v;
    program_ = std::make_unique<Process>(
        std::vector<std::string>{(install_ / "kuvra_monitor").string()}, env, log_);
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
  // The program's brand replaces the page's defaults before the screen shows.
  EXPECT_EQ(driver_->eval(page::texts(".brand")), json::array({"KUVRA"})) << page_text();
  EXPECT_EQ(driver_->eval(page::texts(".subtitle")), json::array({"充电宝智能监测系统"}));
  // The countdown runs down once a second from five and ends the scanning state.
  ASSERT_TRUE(
      driver_->wait_until("document.querySelector('.scan').innerText.trim() === '搜索设备'"
                          " && !document.querySelector('.scan').disabled",
                          15s))
      << page_text();
  shot("search-idle");
}

// The mock BlueZ daemon with its simulated ULVO peripheral, on the test's private bus.
class BluetoothDaemon {
 public:
  // Pushes its realtime record once a second, as the wired devices are read.
  explicit BluetoothDaemon(std::string address) : address_(std::move(address)) {
    const std::string command =
        std::string(KUVRA_SOURCE_DIR "/tools/devsim/ble/start-mock-daemon ") + "'" + address_ +
        "' --interval-ms 1000";
    if (FILE* out = popen(command.c_str(), "r")) {
      char line[64] = {};
      if (fgets(line, sizeof line, out)) pid_ = std::atoi(line);
      pclose(out);
    }
  }
  ~BluetoothDaemon() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  bool running() const { return pid_ > 0; }
  // A call on the daemon's control interface, e.g. "Drop", or "SetConnectMode" with "hang".
  bool control(const std::string& method, const std::string& text = {}) const {
    return std::system((command(method, text) + " >/dev/null").c_str()) == 0;
  }
  // The printed reply of such a call.
  std::string reply(const std::string& method) const {
    std::string out;
    if (FILE* pipe = popen(command(method, {}).c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
      pclose(pipe);
    }
    return out;
  }

 private:
  std::string command(const std::string& method, const std::string& text) const {
    return "dbus-send --bus='" + address_ +
           "' --dest=org.bluez --print-reply /org/kuvra/mock org.kuvra.MockBle1." + method +
           (text.empty() ? "" : " string:" + text);
  }
  std::string address_;
  pid_t pid_ = -1;
};

// The mock Bluetooth daemon on the private bus, which the program then takes for its system bus.
std::unique_ptr<BluetoothDaemon> bluetooth_daemon(const std::string& bus,
                                                  std::map<std::string, std::string>& env) {
  env["DBUS_SYSTEM_BUS_ADDRESS"] = bus;
  return std::make_unique<BluetoothDaemon>(bus);
}

// Screens the tests wait for.
const std::string kOnMonitor = "!!document.querySelector('.back')";
const std::string kOnSearch = "!!document.querySelector('.scan')";

std::string row_with(const std::string& detail) {
  return "[...document.querySelectorAll('.row')].some((r) => r.innerText.includes(" +
         page::quoted(detail) + "))";
}

struct Kind {
  const char* step;
  std::string row;       // what its row on the search screen shows
  std::string model;     // the device's model among its information
  const char* protocol;  // the monitor screen's badge
  const char* charge;    // the simulated device's state of charge
  bool polled = true;    // read once a second; a Bluetooth device pushes a record per notification
};

// Every simulated device is listed after the automatic scan, the wired ones with their model;
// each is then connected by a click on its row, monitored (values, device information, alarms, a
// fresh record every second) and left with "返回", which disconnects and shows the search screen
// again.
TEST_F(ProgramTest, ListsEveryDeviceThenMonitorsEachKindInTurn) {
  if (!has_jack()) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  install_device_libraries();
  auto midi = ulvo_sim(port("ULVO E2E"), "model=ULVO-M20-SIM\n");
  auto bridge = bridge_sim(port("WCH CH9347 E2E"), "ULVO-C20-SIM");
  auto miro = miro_sim(port("Tamiro E2E"));
  std::vector<Kind> kinds{{"midi", "型号：ULVO-M20-SIM", "ULVO-M20-SIM", "ULVO-MIDI", "87%"},
                          {"ch9347", "型号：ULVO-C20-SIM", "ULVO-C20-SIM", "ULVO-CH9347", "87%"},
                          {"miro", "型号：MR-4410", "MR-4410", "MIRO", "87%"}};
  std::unique_ptr<BluetoothDaemon> bluetooth;
  if (const char* bus = std::getenv("KUVRA_TEST_DBUS")) {
    bluetooth = std::make_unique<BluetoothDaemon>(bus);
    ASSERT_TRUE(bluetooth->running()) << "the mock Bluetooth daemon did not start";
    extra_env_["DBUS_SYSTEM_BUS_ADDRESS"] = bus;
    kinds.push_back({"ble", "ULVO-SIM", "PB-01", "ULVO-BLE", "80%", false});
  }
  start_program();

  const auto all_listed = [&] {
    std::string all = "true";
    for (const auto& kind : kinds) all += " && " + row_with(kind.row);
    return all;
  }();
  ASSERT_TRUE(driver_->wait_until(all_listed, 60s)) << page_text() << "\n" << program_log();
  shot("search-listed");

  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.step);
    ASSERT_TRUE(driver_->wait_until(row_with(kind.row), 30s)) << page_text();
    ASSERT_EQ(driver_->eval(page::click(".row", kind.row)), json(true));
    ASSERT_TRUE(driver_->wait_until(kOnMonitor, 30s)) << page_text() << "\n" << program_log();
    count_realtime_updates();
    EXPECT_TRUE(driver_->wait_until(
        "document.querySelector('.badge')?.innerText === " + page::quoted(kind.protocol), 10s))
        << page_text();
    // The simulated device's values, its information and its alarm records.
    EXPECT_TRUE(
        driver_->wait_until(page::shows("设备已连接") + " && " + page::shows(kind.charge), 15s))
        << page_text() << "\n"
        << program_log();
    EXPECT_TRUE(driver_->wait_until(page::shows("型号\n" + kind.model), 15s)) << page_text();
    EXPECT_TRUE(driver_->wait_until(page::shows("记录 1，"), 15s)) << page_text();
    // A busy machine stretches each read and the way to the page, never the second between
    // reads: fresh records keep coming however slow it is, and three periods between them never
    // pass in less than two seconds (the third is room for records that reach the page late).
    const auto counted = [&](long n) {
      return driver_->wait_until("window.__e2eRealtime >= " + std::to_string(n), 30s);
    };
    const auto before = realtime_updates();
    EXPECT_TRUE(counted(before + 1)) << "no fresh record";
    const auto first = std::chrono::steady_clock::now();
    EXPECT_TRUE(counted(before + 4)) << "fresh records stopped at " << realtime_updates() - before;
    if (kind.polled) {
      EXPECT_GE(std::chrono::steady_clock::now() - first, 2s) << "one read a second";
    }
    shot(std::string(kind.step) + "-monitor");
    driver_->eval("document.querySelector('.content').scrollTop = 1e9");
    shot(std::string(kind.step) + "-monitor-alarms");

    ASSERT_EQ(driver_->eval(page::click(".back", "返回")), json(true));
    ASSERT_TRUE(driver_->wait_until(kOnSearch, 15s)) << page_text();
    shot(std::string(kind.step) + "-back");
    EXPECT_TRUE(driver_->wait_until(page::shows("自动搜索中("), 10s)) << page_text();
  }
  // Back on the search screen the next scan lists every device again.
  EXPECT_TRUE(driver_->wait_until(all_listed, 60s)) << page_text();
}

// A device that dies while it is monitored: three failed reads in a row, then the program goes
// back to the search screen on its own, which scans again and no longer lists the device.
TEST_F(ProgramTest, ADeviceDyingMidPollReturnsToTheSearchScreen) {
  if (!has_jack()) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  install_device_libraries();
  auto midi = ulvo_sim(port("ULVO Dying"), "model=ULVO-D20-SIM\n");
  start_program();
  ASSERT_TRUE(driver_->wait_until(row_with("型号：ULVO-D20-SIM"), 60s)) << page_text();
  ASSERT_EQ(driver_->eval(page::click(".row", "型号：ULVO-D20-SIM")), json(true));
  ASSERT_TRUE(driver_->wait_until(kOnMonitor + " && " + page::shows("87%"), 30s)) << page_text();
  shot("monitor-alive");

  midi->stop();  // the device is gone mid-poll
  ASSERT_TRUE(driver_->wait_until(kOnSearch, 30s)) << page_text() << "\n" << program_log();
  shot("search-after-loss");
  EXPECT_TRUE(driver_->wait_until(page::shows("正在自动搜索设备（"), 10s)) << page_text();
  EXPECT_FALSE(driver_->eval(page::shows("型号：ULVO-D20-SIM")).get<bool>()) << page_text();
  EXPECT_TRUE(
      driver_->wait_until("document.querySelector('.scan').innerText.trim() === '搜索设备'", 15s));
  EXPECT_FALSE(driver_->eval(row_with("型号：ULVO-D20-SIM")).get<bool>()) << page_text();
  shot("search-rescanned");
}

// A double click on a row asks for two connects: the second replaces the connection the first
// opened (each MIRO connect reads the alarm log once), and the page follows the second's answer
// to the monitor screen with the live record. A first connect that the second overtook before it
// took its turn (it waited for the scan, or the second came in first) opens nothing and says so.
TEST_F(ProgramTest, ADoubleClickOnARowEndsOnTheMonitorScreen) {
  if (!has_jack()) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  install_device_libraries();
  auto miro = miro_sim(port("Tamiro Double"));
  start_program();
  ASSERT_TRUE(driver_->wait_until(row_with("型号：MR-4410"), 60s)) << page_text();
  ASSERT_EQ(driver_->eval("(() => { const e = [...document.querySelectorAll('.row')].find((e) => "
                          "e.innerText.includes('型号：MR-4410')); e.click(); e.click(); return "
                          "true; })()"),
            json(true));
  const auto connects_done = [&] {
    const std::string log = program_log();
    size_t n = 0;
    for (const std::string line :
         {"[miro] 连接后读取异常记录：", "[connect] 连接已被新的连接请求取代："}) {
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    }
    return n;
  };
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && connects_done() < 2;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(connects_done(), 2u) << program_log();
  EXPECT_TRUE(driver_->wait_until(kOnMonitor + " && " + page::shows("设备已连接"), 30s))
      << page_text() << "\n"
      << program_log();
  shot("monitor-after-double-click");
  EXPECT_EQ(driver_->eval(kOnSearch), json(false)) << page_text();
}

// Records, from now on, whether the page ever shows an error line, however briefly.
const std::string kWatchErrors =
    "(() => { window.__e2eErrorShown = false; new MutationObserver(() => {"
    " if (document.querySelector('.error')) window.__e2eErrorShown = true; })"
    ".observe(document.body, { childList: true, subtree: true, characterData: true }); return "
    "true; })()";

// Two rows clicked in turn: the second click reaches the page just before the answer to the
// first connect, which opened its device (the script clicks the second row as that answer comes
// in, then lets the page read it). The program replaces the first device with the second, and the
// monitor screen is laid out and badged for the second, in either order of the two kinds.
TEST_F(ProgramTest, TwoRowsClickedInTurnShowTheDeviceTheProgramHolds) {
  if (!has_jack()) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  install_device_libraries();
  auto midi = ulvo_sim(port("ULVO Turn"), "model=ULVO-T20-SIM\n");
  auto miro = miro_sim(port("Tamiro Turn"));
  struct Order {
    const char* step;
    std::string first, second;
    const char* protocol;  // the second's
    const char* model;
    bool ports;  // a MIRO device has no port cards
  };
  const std::vector<Order> orders{
      {"miro-then-midi", "型号：MR-4410", "型号：ULVO-T20-SIM", "ULVO-MIDI", "ULVO-T20-SIM", true},
      {"midi-then-miro", "型号：ULVO-T20-SIM", "型号：MR-4410", "MIRO", "MR-4410", false},
  };
  start_program();
  for (const auto& order : orders) {
    SCOPED_TRACE(order.step);
    ASSERT_TRUE(driver_->wait_until(row_with(order.first) + " && " + row_with(order.second), 60s))
        << page_text();
    // The page hands its calls to the program through window.postMessage and reads the answers
    // through window.__kuvraReceive: the first connect's call id is noted as it goes out, and its
    // answer first clicks the second row.
    ASSERT_EQ(
        driver_->eval(
            "(() => { const post = window.postMessage; const receive = window.__kuvraReceive;"
            " const row = (t) => [...document.querySelectorAll('.row')].find((r) =>"
            " r.innerText.includes(t)); let first = null;"
            " window.postMessage = function (data, ...rest) { const call = JSON.parse("
            "data?.kuvraBridge ?? 'null'); if (first === null && call?.cmd === 'connect_device')"
            " first = call.id; return post.call(this, data, ...rest); };"
            " window.__kuvraReceive = (text) => { const answer = JSON.parse(text);"
            " if (first !== null && answer.type === 'reply' && answer.id === first) {"
            " window.postMessage = post; window.__kuvraReceive = receive; row(" +
            page::quoted(order.second) +
            ").click(); } return receive(text); };"
            " row(" +
            page::quoted(order.first) + ").click(); return true; })()"),
        json(true));
    ASSERT_TRUE(driver_->wait_until(
        kOnMonitor + " && " + page::shows("型号\n" + std::string(order.model)), 30s))
        << page_text() << "\n"
        << program_log();
    EXPECT_EQ(driver_->eval("document.querySelector('.badge')?.innerText"), json(order.protocol))
        << page_text();
    EXPECT_EQ(driver_->eval(page::shows("输出接口参数")), json(order.ports)) << page_text();
    shot(std::string(order.step) + "-monitor");
    ASSERT_EQ(driver_->eval(page::click(".back", "返回")), json(true));
    ASSERT_TRUE(driver_->wait_until(kOnSearch, 15s)) << page_text();
  }
}

// A double click on a row while the list is searched: the scan is held in its probe of another
// device (its simulator holds its answers until the test lets them go), so both connects wait for
// the scan and one is overtaken by the other (handed to the program together, they may reach it
// in either order). Its failure is never shown, not even for a moment: the search screen shows no
// error line until the monitor screen comes.
TEST_F(ProgramTest, ADoubleClickDuringAScanShowsNoErrorOfTheOvertakenConnect) {
  if (!has_jack()) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  install_device_libraries();
  const fs::path gate = work_ / "hold-answers";
  std::ofstream(gate) << "held\n";
  auto midi = ulvo_sim(port("ULVO Held"), "model=ULVO-H20-SIM\nhold=" + gate.string() + "\n");
  auto miro = miro_sim(port("Tamiro Scan"));
  start_program();
  for (auto deadline = Clock::now() + 60s;
       Clock::now() < deadline && !fs::exists(gate.string() + ".held");) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(gate.string() + ".held")) << "the scan never probed the held device";
  ASSERT_TRUE(driver_->wait_until(row_with("MIRO 设备"), 30s)) << page_text();
  ASSERT_EQ(driver_->eval(kWatchErrors), json(true));
  ASSERT_EQ(driver_->eval("(() => { const e = [...document.querySelectorAll('.row')].find((e) => "
                          "e.innerText.includes('MIRO 设备')); e.click(); e.click(); return "
                          "true; })()"),
            json(true));
  fs::remove(gate);
  ASSERT_TRUE(driver_->wait_until(kOnMonitor + " && " + page::shows("设备已连接"), 60s))
      << page_text() << "\n"
      << program_log();
  shot("monitor-after-double-click-during-scan");
  EXPECT_EQ(driver_->eval("window.__e2eErrorShown"), json(false)) << program_log();
  EXPECT_EQ(driver_->eval("document.querySelector('.badge')?.innerText"), json("MIRO"));
  std::cout << "a connect overtaken: "
            << (program_log().find("[connect] 连接已被新的连接请求取代：") != std::string::npos
                    ? "yes"
                    : "no (the first took its turn before the second came in)")
            << std::endl;
}

// WebKit's web process ends while a device is monitored (killed here, as a crash or memory
// pressure ends it): the window reloads the page, which shows the search screen; the connection
// no screen shows any more is closed, so the scan probes the device again and it connects anew.
TEST_F(ProgramTest, AWebProcessEndingWhileMonitoringReloadsThePageAndClosesTheConnection) {
  if (!has_jack()) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  install_device_libraries();
  auto midi = ulvo_sim(port("ULVO Reload"), "model=ULVO-R20-SIM\n");
  start_program();
  ASSERT_TRUE(driver_->wait_until(row_with("型号：ULVO-R20-SIM"), 60s)) << page_text();
  ASSERT_EQ(driver_->eval(page::click(".row", "型号：ULVO-R20-SIM")), json(true));
  ASSERT_TRUE(driver_->wait_until(kOnMonitor + " && " + page::shows("87%"), 30s)) << page_text();
  shot("monitor-before-the-web-process-ends");

  const auto web = kuvra::testing::web_processes_of(program_->pid());
  ASSERT_FALSE(web.empty()) << "no web process of the program found";
  for (const pid_t pid : web) kill(pid, SIGKILL);
  ASSERT_TRUE(driver_->wait_until(kOnSearch + " && " + row_with("型号：ULVO-R20-SIM"), 60s))
      << page_text() << "\n"
      << program_log();
  shot("search-after-the-reload");
  EXPECT_NE(
      program_log().find("[shell] the page's web process crashed: reloading the page (1 of 3)"),
      std::string::npos)
      << program_log();
  ASSERT_EQ(driver_->eval(page::click(".row", "型号：ULVO-R20-SIM")), json(true));
  EXPECT_TRUE(driver_->wait_until(kOnMonitor + " && " + page::shows("87%"), 30s)) << page_text();
}

// How many connections the ports named `name` have on the test's JACK server: the device
// libraries' while the program holds the device behind them.
size_t jack_connections_of(const std::string& name) {
  FILE* out = popen("jack_lsp -c 2>/dev/null", "r");
  if (!out) return 0;
  size_t count = 0;
  bool ours = false;
  for (char line[512]; fgets(line, sizeof line, out);) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.starts_with("   ")) {
      count += ours;
    } else {
      ours = text.ends_with(":" + name);
    }
  }
  pclose(out);
  return count;
}

// WebKit's web process keeps ending right after each reload, the last time while a device is
// monitored: the window leaves its page after three reloads. It says so in a plain line in the
// page's place, not with the last picture of the monitor, and the connection no page will show or
// close again is closed, so the device's ports are let go while the program runs on.
TEST_F(ProgramTest, AWindowThatLeavesItsPageSaysSoAndClosesTheConnection) {
  if (!has_jack()) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  install_device_libraries();
  const std::string name = port("ULVO Left");
  auto midi = ulvo_sim(name, "model=ULVO-L20-SIM\n");
  start_program();
  const auto end_web_process = [&] {
    const auto web = kuvra::testing::web_processes_of(program_->pid());
    ASSERT_FALSE(web.empty()) << "no web process of the program found";
    for (const pid_t pid : web) kill(pid, SIGKILL);
  };
  const auto logged = [&](const std::string& line) {
    return program_log().find(line) != std::string::npos;
  };
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    end_web_process();
    const std::string reloading = "[shell] the page's web process crashed: reloading the page (" +
                                  std::to_string(n) + " of 3)";
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && !logged(reloading);) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(logged(reloading)) << program_log();
    ASSERT_TRUE(driver_->wait_until("!!document.querySelector('.screen')", 60s)) << program_log();
  }
  ASSERT_TRUE(driver_->wait_until(row_with("型号：ULVO-L20-SIM"), 60s)) << page_text();
  ASSERT_EQ(driver_->eval(page::click(".row", "型号：ULVO-L20-SIM")), json(true));
  ASSERT_TRUE(driver_->wait_until(kOnMonitor + " && " + page::shows("87%"), 30s)) << page_text();
  ASSERT_GT(jack_connections_of(name), 0u) << "the monitored device's ports are not connected";
  shot("monitor-before-the-fourth-end");

  end_web_process();
  // Only the window is asked from here: the page is gone.
  json text;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && !text.is_string();
       std::this_thread::sleep_for(100ms)) {
    text = driver_->window_text();
  }
  EXPECT_EQ(
      text,
      json("页面多次意外结束，已停止重新加载；所有设备连接已断开。请关闭窗口后重新打开程序。"))
      << program_log();
  shot("the-page-left");
  bool let_go = false;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline && !let_go;
       std::this_thread::sleep_for(100ms)) {
    let_go = jack_connections_of(name) == 0;
  }
  EXPECT_TRUE(let_go) << "the program still holds the device's ports\n" << program_log();
  EXPECT_TRUE(logged("not reloaded again")) << program_log();
}

// Ended by SIGTERM (as scripts and a session's end stop it) while a device is monitored, the
// program exits as when its window is closed: with status 0 and every JACK client of the device
// libraries closed. The test's own verbose server tells which clients it had to remove.
TEST_F(ProgramTest, SigtermWhileMonitoringExitsLeavingNoJackClientBehind) {
  if (!has_jack()) GTEST_SKIP() << "needs the JACK server of scripts/test.sh";
  jack_test::TestJackServer server("e2e-sigterm", work_ / "jackd.log");
  ASSERT_TRUE(server.start()) << server.log_text();
  const char* shared = std::getenv("JACK_DEFAULT_SERVER");
  const std::string shared_server = shared ? shared : "";
  setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
  struct Restore {
    std::string name;
    ~Restore() {
      if (name.empty())
        unsetenv("JACK_DEFAULT_SERVER");
      else
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    }
  } restore{shared_server};
  extra_env_["JACK_NO_START_SERVER"] = "1";

  install_device_libraries();
  auto midi = ulvo_sim(port("ULVO Sigterm"), "model=ULVO-T20-SIM\n");
  const size_t offset = server.log_text().size();
  start_program();
  ASSERT_TRUE(driver_->wait_until(row_with("型号：ULVO-T20-SIM"), 60s)) << page_text();
  ASSERT_EQ(driver_->eval(page::click(".row", "型号：ULVO-T20-SIM")), json(true));
  ASSERT_TRUE(driver_->wait_until(kOnMonitor + " && " + page::shows("87%"), 30s)) << page_text();
  shot("monitor-before-sigterm");

  driver_.reset();
  auto program = std::move(program_);
  ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline && !program->exited();) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(program->exited()) << "still running 15 s after SIGTERM:\n" << program_log();
  EXPECT_EQ(*program->exited(), 0) << program_log();

  // The server lets a gone process's clients go after its end, one way or the other.
  jack_test::ClientTally seen;
  for (auto deadline = Clock::now() + 40s; Clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    seen = jack_test::tally(server.log_text(), offset);
    if (seen.closed + seen.killed.size() >= seen.opened.size()) break;
  }
  EXPECT_FALSE(seen.opened.empty());
  EXPECT_TRUE(seen.killed.empty()) << "clients left behind: " << jack_test::joined(seen.killed)
                                   << " of " << jack_test::joined(seen.opened);
}

// A Bluetooth peripheral found by the automatic scan is connected with a click and monitored; when
// it drops its connection the program goes back to the search screen, whose next scan finds it
// again, and it connects again.
TEST_F(ProgramTest, ABluetoothPeripheralIsMonitoredAndFoundAgainAfterItDrops) {
  const char* bus = std::getenv("KUVRA_TEST_DBUS");
  if (!bus) GTEST_SKIP() << "needs the private D-Bus bus of scripts/test.sh";
  const auto daemon = bluetooth_daemon(bus, extra_env_);
  ASSERT_TRUE(daemon->running()) << "the mock Bluetooth daemon did not start";
  start_program();
  const std::string row =
      "[...document.querySelectorAll('.row')].some((r) => r.innerText.includes('ULVO-SIM'))";
  ASSERT_TRUE(driver_->wait_until(row, 60s)) << page_text() << "\n" << program_log();
  shot("search-ble-listed");
  ASSERT_EQ(driver_->eval(page::click(".row", "ULVO-SIM")), json(true));
  ASSERT_TRUE(driver_->wait_until(
      kOnMonitor + " && document.querySelector('.badge')?.innerText === 'ULVO-BLE'", 30s))
      << page_text();
  // The simulated peripheral's pushed records: 80 % charge, its model among the information.
  ASSERT_TRUE(driver_->wait_until(
      kOnMonitor + " && " + page::shows("80%") + " && " + page::shows("型号\nPB-01"), 30s))
      << page_text() << "\n"
      << program_log();
  shot("ble-monitor");

  ASSERT_TRUE(daemon->control("Drop"));
  ASSERT_TRUE(driver_->wait_until(kOnSearch, 30s)) << page_text() << "\n" << program_log();
  shot("search-after-drop");
  ASSERT_TRUE(driver_->wait_until(row, 60s)) << page_text() << "\n" << program_log();
  shot("search-ble-found-again");
  ASSERT_EQ(driver_->eval(page::click(".row", "ULVO-SIM")), json(true));
  EXPECT_TRUE(driver_->wait_until(kOnMonitor + " && " + page::shows("80%"), 30s))
      << page_text() << "\n"
      << program_log();
  shot("ble-monitor-again");
}

// The window closed while a Bluetooth connect waits for a Connect that BlueZ never answers: the
// program ends at once, instead of after the connect's two attempts (some 20 s). The time is
// printed for the record; its bound is loose.
TEST_F(ProgramTest, ClosingTheWindowDuringAHangingBluetoothConnectEndsTheProgram) {
  const char* bus = std::getenv("KUVRA_TEST_DBUS");
  if (!bus) GTEST_SKIP() << "needs the private D-Bus bus of scripts/test.sh";
  const auto daemon = bluetooth_daemon(bus, extra_env_);
  ASSERT_TRUE(daemon->running()) << "the mock Bluetooth daemon did not start";
  start_program();
  ASSERT_TRUE(driver_->wait_until(row_with("ULVO-SIM"), 60s)) << page_text() << program_log();
  ASSERT_TRUE(daemon->control("SetConnectMode", "hang"));
  ASSERT_EQ(driver_->eval(page::click(".row", "ULVO-SIM")), json(true));
  bool held = false;
  for (auto deadline = Clock::now() + 30s; !held && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    held = daemon->reply("Held").find("\"Connect\"") != std::string::npos;
  }
  ASSERT_TRUE(held) << "the connect did not reach BlueZ: " << program_log();
  shot("ble-connect-hanging");

  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_NE(d, nullptr);
  XSetErrorHandler(x_window::ignore_x_error);
  std::optional<Window> window;
  for (auto deadline = Clock::now() + 10s; !window && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    window = x_window::find_window(d, program_->pid(), "KUVRA 充电宝智能监测系统 v1.0.0");
  }
  ASSERT_TRUE(window) << "no window of the program";
  driver_.reset();
  auto program = std::move(program_);
  const auto began = Clock::now();
  x_window::close_window(d, *window);
  for (auto deadline = began + 60s; !program->exited() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  const auto took = Clock::now() - began;
  XCloseDisplay(d);
  ASSERT_TRUE(program->exited()) << "still running 60 s after its window was closed:\n"
                                 << program_log();
  std::cout << "[ measure ] the program ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after its window was closed" << std::endl;
  EXPECT_EQ(*program->exited(), 0) << program_log();
  EXPECT_LT(took, 10s) << program_log();
  EXPECT_NE(program_log().find("[main] exit requested"), std::string::npos) << program_log();
}

// An update published on the release server: the notice shows at start-up; a failed download
// is offered again, and the retry downloads with progress, verifies and is ready; "重启升级"
// installs it over the program's own folder and the program restarts from the new files.
TEST_F(ProgramTest, AnUpdateIsNoticedDownloadedWithProgressInstalledAndRestartedInto) {
  namespace upd = app::update::testing;
  upd::ReleaseServer server;
  // The new version: the same program (an update installs only one that can start here), with a
  // file of its own that shows where it came from.
  const fs::path next = work_ / "next";
  fs::create_directories(next);
  fs::copy_file(KUVRA_MONITOR, next / "kuvra_monitor");
  upd::write_file(next / "release.txt", "1.1.0");
  ASSERT_EQ(upd::run_command(
                "/usr/bin/python3 " KUVRA_RELEASE_TOOL " --program-dir " + next.string() +
                " --version 1.1.0 --base-url " + server.url("/ulvo_monitor") + " --secret-key " +
                server.secret_key().string() + " --out-dir " +
                (server.root() / "ulvo_monitor").string() + " --notes '更稳定的连接' >/dev/null"),
            0);
  const std::string package = "/ulvo_monitor/kuvra_monitor-1.1.0-linux-x86_64.tar.gz";
  server.set_routes({{package, {{"status", 503}}}});

  extra_env_ = {{"KUVRA_TEST_UPDATE_ENDPOINT", server.url(upd::ReleaseServer::kManifestPath)},
                {"KUVRA_TEST_UPDATE_PUBKEY", server.public_key_setting()},
                {"KUVRA_TEST_UPDATE_CA", server.ca_file().string()}};
  start_program();
  ASSERT_TRUE(driver_->wait_until(page::shows("新版本 v1.1.0 下载失败"), 60s))
      << page_text() << "\n"
      << program_log();
  EXPECT_TRUE(driver_->eval(page::shows("更稳定的连接")).get<bool>()) << page_text();
  shot("update-download-failed");

  server.set_routes(json::object());
  driver_->eval(
      "(() => { window.__e2eProgress = []; const receive = window.__kuvraReceive;"
      " window.__kuvraReceive = (text) => { const m = JSON.parse(text);"
      " if (m.name === 'update://progress') window.__e2eProgress.push("
      "document.querySelector('.toast')?.innerText ?? ''); return receive(text); }; })()");
  ASSERT_EQ(driver_->eval(page::click(".toast button", "重试")), json(true));
  ASSERT_TRUE(driver_->wait_until(page::shows("新版本 v1.1.0 已就绪"), 120s)) << page_text() << "\n"
                                                                              << program_log();
  shot("update-ready");
  const json progress = driver_->eval("window.__e2eProgress");
  ASSERT_TRUE(progress.is_array());
  EXPECT_GE(progress.size(), 2u) << "progress reported piece by piece";
  EXPECT_TRUE(driver_->eval("window.__e2eProgress.some((t) => / · [0-9.]+ \\/ [0-9.]+ MB/.test(t))")
                  .get<bool>())
      << progress.dump();

  struct stat old_program {};
  ASSERT_EQ(::stat((install_ / "kuvra_monitor").c_str(), &old_program), 0);
  ASSERT_EQ(driver_->eval(page::click(".toast button", "重启升级")), json(true));
  // The program replaces its own image: the driver comes back on the same socket.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(driver_->connect(60s)) << program_log();
  ASSERT_TRUE(driver_->wait_until(kOnSearch, 60s)) << program_log();
  shot("restarted-search");
  // The process now runs the program installed at its path, not the old one.
  struct stat running {
  }, installed{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(program_->pid()) + "/exe").c_str(), &running), 0);
  ASSERT_EQ(::stat((install_ / "kuvra_monitor").c_str(), &installed), 0);
  EXPECT_EQ(running.st_ino, installed.st_ino);
  EXPECT_NE(installed.st_ino, old_program.st_ino);
  EXPECT_EQ(upd::read_file(install_ / "release.txt"), "1.1.0");
  EXPECT_FALSE(program_->exited()) << "the restart kept the process";
}

}  // namespace
}  // namespace kuvra::e2e
