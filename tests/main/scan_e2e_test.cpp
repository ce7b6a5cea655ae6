// The scan end to end over the test JACK server: MIRO candidates, MIDI ports and their model
// probes against the simulators, a scan during a connection, ports that never answer or cannot be
// opened, the busy-port budget, a cancel during the MIDI ports, and a probe that never returns.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device/library_gate.hpp"
#include "scripted_ble.hpp"
#include "tests/libs/test_jack_server.hpp"

namespace kuvra::app::testing {
namespace {

Json row_of(const Json& rows, const std::string& id) {
  for (const auto& row : rows) {
    if (row["id"] == id) return row;
  }
  return nullptr;
}

std::string row_text(const std::string& id, const char* transport, const std::string& detail) {
  return Json{{"id", id}, {"name", id}, {"transport", transport}, {"detail", detail}}.dump();
}

// Real probes take real time: the probe limit here is 4 s of real time.
class ScanE2E : public DeviceCoreFixture {
 protected:
  ScanE2E() : DeviceCoreFixture(2.0) {}
  Json last_list() { return host->events("devices://update").back(); }
};

TEST_F(ScanE2E, EveryKindOfPortWithItsModel) {
  const std::string weak_miro = unique("PB Miro"), weak_ulvo = unique("PB Ulvo");
  const std::string strong = unique("Tamiro Scan"), plain = unique("ULVO Scan");
  auto sim1 = miro_sim(weak_miro);
  auto sim2 = ulvo_sim(weak_ulvo);
  auto sim3 = miro_sim(strong);
  auto sim4 = ulvo_sim(plain);
  // The probes take real time and this scan probes every port: the limits of the scan and its
  // probes, at half their real value on this clock, would end the probes of a busy machine first.
  // Other tests here see each limit end a probe.
  auto options = default_options();
  options.timings.probe_timeout = 60s;
  options.timings.busy_port_budget = 60s;
  options.timings.scan_watchdog = 100s;
  start(std::move(options));
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 90s));
  const Json rows = last_list();
  EXPECT_EQ(row_of(rows, strong).dump(), row_text(strong, "miro", "型号：MR-4410"));
  EXPECT_EQ(row_of(rows, plain).dump(), row_text(plain, "midi", "型号：ULVO-P20-SIM"));
  EXPECT_EQ(row_of(rows, weak_ulvo).dump(), row_text(weak_ulvo, "midi", "型号：ULVO-P20-SIM"));
  EXPECT_EQ(row_of(rows, weak_miro).dump(), row_text(weak_miro, "miro", "型号：MR-4410"));
  // One row per device: a port listed in both directions and by both libraries.
  int mine = 0;
  for (const auto& row : rows) {
    for (const auto& id : {weak_miro, weak_ulvo, strong, plain}) mine += row["id"] == id;
  }
  EXPECT_EQ(mine, 4);
  // The first list went out before any probe finished.
  const auto first = host->events("devices://update").front();
  EXPECT_EQ(first.size(), 1u);
  EXPECT_FALSE(state().scanning.load());
}

TEST_F(ScanE2E, AScanDuringAConnectionListsOnlyTheMidiPortsWithoutProbes) {
  const std::string strong = unique("Tamiro Busy"), plain = unique("ULVO Busy");
  auto sim1 = miro_sim(strong);
  auto sim2 = ulvo_sim(plain);
  start();
  EXPECT_EQ(call_text("connect_device", Json{{"id", plain}, {"transport", "midi"}}),
            R"({"success":true,"protocol":"ULVO-MIDI","error":null})");
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 60s));
  const Json rows = last_list();
  const auto detail = row_of(rows, plain)["detail"];
  EXPECT_TRUE(detail == "MIDI IN" || detail == "MIDI OUT") << rows.dump();
  // The MIRO port is no candidate now: it is listed as the MIDI port it also is.
  EXPECT_EQ(row_of(rows, strong)["transport"], "midi");
  EXPECT_TRUE(event_texts("poll://error").empty());
}

// The MIRO link's waits run `factor` times faster than real time: its probe of a port that never
// answers takes some 7 s of them.
class ScaledMiroClock final : public device::MiroClock {
 public:
  explicit ScaledMiroClock(double factor) : clock_(factor) {}
  std::chrono::steady_clock::time_point now() override { return clock_.now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(clock_.real(duration));
  }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds at_most, const std::function<bool()>& woken) override {
    cv.wait_for(lock, clock_.real(at_most), woken);
  }
  std::chrono::system_clock::time_point system_now() override {
    return std::chrono::system_clock::now();
  }

 private:
  ScaledClock clock_;
};

class SilentPort : public ScanE2E {
 protected:
  ScaledMiroClock miro_clock{5.0};
};

TEST_F(SilentPort, AWeakCandidateAnsweringNeitherProbeIsAMidiDeviceWithoutModel) {
  const std::string mute = unique("PB Mute");
  auto sim = ulvo_sim(mute, "silent=1");
  CoreOptions options = default_options();
  options.miro_clock = &miro_clock;
  start(std::move(options));
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 60s));
  const auto lists = host->events("devices://update");
  EXPECT_EQ(row_of(lists.front(), mute).dump(), row_text(mute, "midi", "正在识别设备..."));
  EXPECT_EQ(row_of(lists.back(), mute).dump(), row_text(mute, "midi", "MIDI 设备（未读到型号）"));
}

TEST_F(ScanE2E, WeakCandidatesLeftWhenTheBusyPortBudgetIsSpentKeepTheirPlaceholder) {
  const std::string one = unique("PB One"), two = unique("PB Two");
  auto sim1 = ulvo_sim(one);
  auto sim2 = ulvo_sim(two);
  CoreOptions options = default_options();
  options.timings.busy_port_budget = 1ms;  // spent by the first candidate's probe
  start(std::move(options));
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 60s));
  std::multiset<std::string> details;
  for (const auto& id : {one, two}) details.insert(row_of(last_list(), id)["detail"]);
  EXPECT_EQ(details, (std::multiset<std::string>{"型号：ULVO-P20-SIM", "正在识别设备..."}));
}

TEST_F(ScanE2E, ACancelDuringTheMidiPortsEndsTheScanWithoutFurtherProbes) {
  const std::string strong = unique("Tamiro Halt"), weak = unique("PB Halt");
  const std::string plain_a = unique("ULVO Halt A"), plain_b = unique("ULVO Halt B");
  auto sim1 = miro_sim(strong);
  auto sim2 = ulvo_sim(weak);
  auto sim3 = ulvo_sim(plain_a);
  auto sim4 = ulvo_sim(plain_b);
  auto ble = std::make_shared<ScriptedBle>();
  ble->hold_scan = true;  // its scan ends only when cancelled
  CoreOptions options = default_options();
  options.ble = ble;
  start(std::move(options));
  // A connect asks the scan to stop as soon as the first MIDI port is listed.
  AppState* core_state = &state();
  hooks->set_hook([core_state](std::string_view name, const Json& rows) {
    if (name != "devices://update") return;
    for (const auto& row : rows) {
      if (row["detail"] == "MIDI IN" || row["detail"] == "MIDI OUT") core_state->scan_cancel = true;
    }
  });
  StderrLines log;
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 20s));
  EXPECT_EQ(log.take("[scan]"),
            (std::vector<std::string>{"[scan] 收到取消请求，跳过剩余 MIDI 设备探测",
                                      "[scan] 收到取消请求，跳过剩余 MIRO 型号探测"}));
  const Json rows = last_list();
  EXPECT_EQ(row_of(rows, strong).dump(), row_text(strong, "miro", "MIRO 设备"));
  EXPECT_EQ(row_of(rows, weak).dump(), row_text(weak, "midi", "正在识别设备..."));
  EXPECT_EQ(row_of(rows, plain_a).is_null() + row_of(rows, plain_b).is_null(), 1) << rows.dump();
  EXPECT_TRUE(ble->wait_scans(1, 0ms)) << "the Bluetooth scan ran and ended on the cancel";
  EXPECT_FALSE(state().scanning.load());
  ble->release_scan();
  ble->shut_down();
}

TEST_F(ScanE2E, MiroPortsThatCannotBeOpenedAreMarkedBusy) {
  const std::string strong = unique("Tamiro Gone"), weak = unique("PB Gone");
  std::shared_ptr<ChildProcess> strong_sim = miro_sim(strong);
  std::shared_ptr<ChildProcess> weak_sim = miro_sim(weak);
  start();
  // Both ports go away once the MIRO listing has them: their probes cannot open them.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  hooks->set_hook([=](std::string_view name, const Json& rows) {
    if (name != "devices://update" || rows.size() < 2 || stopped->exchange(true)) return;
    strong_sim->stop();
    weak_sim->stop();
  });
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 60s));
  const Json rows = last_list();
  EXPECT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(row_of(rows, strong).dump(), row_text(strong, "miro", "MIRO 设备（MIDI 端口被占用）"));
  EXPECT_EQ(row_of(rows, weak).dump(), row_text(weak, "midi", "MIRO 设备（MIDI 端口被占用）"));
}

// A JACK server of the test's own, which the test ends and starts again.
class ServerRestart : public ScanE2E {
 protected:
  void SetUp() override {
    ScanE2E::SetUp();
    if (IsSkipped()) return;
    work_ =
        std::filesystem::temp_directory_path() / ("kuvra-scan-restart-" + std::to_string(getpid()));
    std::filesystem::create_directories(work_);
    server_.emplace("scan-restart", work_ / "jackd.log");
    ASSERT_TRUE(server_->start()) << server_->log_text();
    shared_ = getenv("JACK_DEFAULT_SERVER");
    setenv("JACK_DEFAULT_SERVER", server_->name().c_str(), 1);
    // Libraries this process used before keep a client on the shared server: they are told of
    // the end of their use, as at the program's end, so their next listing asks this server.
    device::close_libraries_at_end(device::hold_all_library_gates(10s));
  }
  void TearDown() override {
    server_.reset();
    if (shared_) setenv("JACK_DEFAULT_SERVER", shared_->c_str(), 1);
    if (!work_.empty()) std::filesystem::remove_all(work_);
    ScanE2E::TearDown();
  }

  std::filesystem::path work_;
  std::optional<jack_test::TestJackServer> server_;
  std::optional<std::string> shared_;
};

// The server ends between the scan's two listings and starts again: the listing that cannot
// reach it is a failure the scan logs and steps over, not a list without devices, and the next
// scan finds every device on the new server.
TEST_F(ServerRestart, DuringAScanIsAFailedListingAndTheNextScanFindsEveryDevice) {
  const std::string strong = unique("Tamiro Restart"), plain = unique("ULVO Restart");
  auto sim1 = miro_sim(strong);
  auto sim2 = ulvo_sim(plain);
  CoreOptions options = default_options();
  // The MIDI listing waits at its library's gate until the server is gone, however long that takes.
  options.midi.gate_wait = 120s;
  start(std::move(options));
  {
    auto midi_gate = device::library_gate(device::DeviceLibrary::Syxpipe).acquire(10s);
    ASSERT_TRUE(midi_gate);
    StderrLines log;
    EXPECT_EQ(call_text("start_scan"), "null");
    ASSERT_TRUE(wait_event("devices://update", 1, 60s));
    EXPECT_EQ(row_of(last_list(), strong)["transport"], "miro");
    sim1.reset();
    sim2.reset();
    server_->stop();
    midi_gate->release();
    ASSERT_TRUE(wait_event("scan://done", 1, 60s));
    EXPECT_EQ(log.take("[midi] "),
              std::vector<std::string>{"[midi] 枚举 MIDI 设备失败: SXEnumDevices 失败，错误码 2"});
  }
  ASSERT_TRUE(server_->start()) << server_->log_text();
  sim1 = miro_sim(strong);
  sim2 = ulvo_sim(plain);
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 2, 60s));
  const Json rows = last_list();
  EXPECT_EQ(row_of(rows, strong).dump(), row_text(strong, "miro", "型号：MR-4410"));
  EXPECT_EQ(row_of(rows, plain).dump(), row_text(plain, "midi", "型号：ULVO-P20-SIM"));
}

class HangingProbe : public DeviceCoreFixture {};

TEST_F(HangingProbe, IsGivenUpAfterEightSecondsAndTheScanGoesOn) {
  const std::string silent = unique("AAA Silent"), later = unique("ZZZ Later");
  auto sim1 = ulvo_sim(silent, "silent=1");
  auto sim2 = ulvo_sim(later);
  start();
  StderrLines log;
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 60s));
  EXPECT_EQ(
      log.take("[probe] " + silent + " 型号探测"),
      std::vector<std::string>{"[probe] " + silent +
                               " 型号探测超过 8 s 未返回（厂商库卡住），放弃本次探测、继续扫描"});
  const Json rows = host->events("devices://update").back();
  const auto silent_detail = row_of(rows, silent)["detail"];
  EXPECT_TRUE(silent_detail == "MIDI IN" || silent_detail == "MIDI OUT") << rows.dump();
  // The given-up probe still holds the MIDI library, so the next port's probe is skipped rather
  // than calling into it at the same time.
  const auto later_detail = row_of(rows, later)["detail"];
  EXPECT_TRUE(later_detail == "MIDI IN" || later_detail == "MIDI OUT" ||
              later_detail == "型号：ULVO-P20-SIM")
      << rows.dump();
}

}  // namespace
}  // namespace kuvra::app::testing
