// The scan's own rules with no wired device attached: its end once per scan, the watchdog, the
// Bluetooth rows, port names matched in any letter case, and its cancel flag between the scan and
// the connects.
#include "main/scan.hpp"

#include <gtest/gtest.h>

#include "device/library_gate.hpp"
#include "scripted_ble.hpp"

namespace kuvra::app::testing {
namespace {

class ScanTest : public ScriptedBleCoreTest {
 protected:
  bool scanning() { return state().scanning.load(); }
};

// port_name_key must fold case fully, not byte by byte. That covers the Greek final sigma,
// Cyrillic and fullwidth letters, Roman numerals, and ß folding to two letters. Distinct letters
// or digits must still give distinct keys.
TEST(ScanNames, AMidiPortOfAStrongMiroPortsNameMatchesInAnyLetterCase) {
  struct Case {
    const char* strong;
    const char* midi;
    bool same;
  };
  const Case cases[] = {
      {"Tamiro Port", "TAMIRO PORT", true},
      {"Tamiro ΣΊΣΥΦΟΣ", "tamiro σίσυφος", true},
      {"MIRO Пауэрбанк", "miro ПАУЭРБАНК", true},
      {"Tamiro ＰＯＲＴ", "tamiro ｐｏｒｔ", true},
      {"Mobile Power Ⅻ", "mobile power ⅻ", true},
      {"Tamiro Straße", "TAMIRO STRASSE", true},
      {"Tamiro Α", "Tamiro Β", false},
      {"Tamiro Port 1", "Tamiro Port 2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(port_name_key(c.strong) == port_name_key(c.midi), c.same)
        << c.strong << " / " << c.midi;
  }
}

TEST_F(ScanTest, NothingFoundSendsOnlyScanDone) {
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done"));
  // With no Bluetooth devices and no ports, no device list is sent at all, only the end.
  EXPECT_EQ(event_log(), std::vector<std::string>{"scan://done null"});
  EXPECT_FALSE(scanning());
}

TEST_F(ScanTest, BluetoothRowsAreAddedOnceAndRefreshedWhenTheirSignalChanges) {
  // There are four reports for two addresses. The exact repeat adds nothing, and the device
  // without a signal reads "BLE 设备". The change from -60 to -55 rewrites the first row in place,
  // so three lists go out in all.
  ble->set_devices({{"AA:00:00:00:00:01", "ULVO-A", -60},
                    {"AA:00:00:00:00:01", "ULVO-A", -60},
                    {"AA:00:00:00:00:02", "ULVO-B", std::nullopt},
                    {"AA:00:00:00:00:01", "ULVO-A", -55}});
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done"));
  EXPECT_EQ(
      event_texts("devices://update"),
      (std::vector<std::string>{
          R"([{"id":"AA:00:00:00:00:01","name":"ULVO-A","transport":"ble","detail":"信号: -60"}])",
          R"([{"id":"AA:00:00:00:00:01","name":"ULVO-A","transport":"ble","detail":"信号: -60"},)"
          R"({"id":"AA:00:00:00:00:02","name":"ULVO-B","transport":"ble","detail":"BLE 设备"}])",
          R"([{"id":"AA:00:00:00:00:01","name":"ULVO-A","transport":"ble","detail":"信号: -55"},)"
          R"({"id":"AA:00:00:00:00:02","name":"ULVO-B","transport":"ble","detail":"BLE 设备"}])"}));
}

TEST_F(ScanTest, UpsertChangesRowsOnlyWhenSomethingChanged) {
  std::vector<records::DeviceEntry> rows;
  std::set<std::string> keys;
  const shell::AppHandle app = core->app.handle();
  // scan binds the row list, the seen-key set and the app handle. ble_upsert_device reads and
  // writes the first two and sends lists through the third.
  BleScanRows scan{rows, keys, app};
  ble_upsert_device(scan, {"AA:00:00:00:00:01", "ULVO-1", -40});
  ble_upsert_device(scan, {"AA:00:00:00:00:01", "ULVO-1", -40});  // same detail: nothing
  EXPECT_EQ(event_texts("devices://update").size(), 1u);
  // Keys take the form "ble:" plus the address. A key already in the set with no row behind it
  // blocks both the row and the event.
  keys.insert("ble:AA:00:00:00:00:09");
  ble_upsert_device(scan, {"AA:00:00:00:00:09", "ULVO-9", std::nullopt});  // key seen, no row
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(event_texts("devices://update").size(), 1u);
  // A wired row of the same id is no Bluetooth row.
  rows.insert(rows.begin(), {"AA:00:00:00:00:02", "AA:00:00:00:00:02", "midi", "MIDI IN"});
  // Rows are matched by id and transport together. The wired row keeps its place at the front, and
  // the Bluetooth row is appended after it.
  ble_upsert_device(scan, {"AA:00:00:00:00:02", "ULVO-2", -50});
  EXPECT_EQ(
      event_texts("devices://update").back(),
      R"([{"id":"AA:00:00:00:00:02","name":"AA:00:00:00:00:02","transport":"midi","detail":"MIDI IN"},)"
      R"({"id":"AA:00:00:00:00:01","name":"ULVO-1","transport":"ble","detail":"信号: -40"},)"
      R"({"id":"AA:00:00:00:00:02","name":"ULVO-2","transport":"ble","detail":"信号: -50"}])");
}

// Each case checks both the model returned and the exact "[probe]" lines. Failing probes try three
// times before keeping the port-type placeholder.
TEST_F(ScanTest, AModelProbeSaysWhatItTriedAndFound) {
  // A port named like the bridge is read through the CH9347 stand-in; the MIDI library is missing.
  enum class Around { Nothing, Connected, Connecting, BridgeLibraryBusy };
  struct Case {
    Around around;
    std::string port;
    std::string scenario;
    std::optional<std::string> model;
    std::vector<std::string> lines;
  };
  const std::string bridge = "CH9347 Probe";
  const std::string begun = "[probe] 开始探测 CH9347 Probe 的型号";
  const std::string given_up = "[probe] CH9347 Probe 连续 3 次未读到型号，保留端口类型占位";
  const std::string no_open =
      "[probe] 打开 CH9347 设备失败: CH9347OpenDevice 失败（设备未连接或被其它程序占用）";
  const std::string silent = "[probe] CH9347 握手结果: None";
  const std::string silent_hint =
      "[probe] CH9347 已打开但读不到型号（接收通道 / 握手异常，macOS 需 SetDevCfg）";
  const std::string no_library =
      R"([probe] 打开 MIDI 设备 ULVO Nowhere 失败: 未找到 MIDI 库 (libsyxpipe.so)，已搜索目录: ["/nonexistent"])";
  const std::string skipped = "[probe] CH9347 Probe 探测已跳过：有设备正在连接或已连接";
  const std::string busy =
      "[probe] CH9347 Probe 探测已跳过：CH9347 库正被另一个操作占用，等待 0 ms 后仍未释放";
  const std::vector<std::string> answered = {begun,
                                             R"([probe] CH9347 握手结果: Some("ULVO-P20-SIM"))",
                                             "[probe] CH9347 Probe 型号 = ULVO-P20-SIM"};
  const std::vector<std::string> not_opened = {begun, no_open, no_open, no_open, given_up};
  // Each of the three silent attempts logs the None handshake and then the hint, so there are
  // eight lines in all.
  const std::vector<std::string> not_answered = {begun,       silent, silent_hint, silent,
                                                 silent_hint, silent, silent_hint, given_up};
  const std::vector<std::string> no_midi_library = {
      "[probe] 开始探测 ULVO Nowhere 的型号", no_library, no_library, no_library,
      "[probe] ULVO Nowhere 连续 3 次未读到型号，保留端口类型占位"};
  const Case cases[] = {
      {Around::Nothing, bridge, "", "ULVO-P20-SIM", answered},
      {Around::Nothing, bridge, "open_fails=1", {}, not_opened},
      {Around::Nothing, bridge, "silent=1", {}, not_answered},
      {Around::Nothing, "ULVO Nowhere", "", {}, no_midi_library},
      {Around::Connected, bridge, "", {}, {begun, skipped}},
      {Around::Connecting, bridge, "", {}, {begun, skipped}},
      {Around::BridgeLibraryBusy, bridge, "", {}, {begun, busy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    ch9347_scenario(c.scenario);
    // A MIDI connection stands in for any connected kind. A connecting count of 1 is enough to
    // skip the probe.
    state().kind.set(c.around == Around::Connected ? ConnectionKind::Midi : ConnectionKind::None);
    state().connecting.store(c.around == Around::Connecting ? 1 : 0);
    // The lease lives until the end of the iteration, so the bridge library stays held for the
    // whole probe. The probe then gives up after a wait of 0 ms.
    std::optional<Result<device::GateLease>> held;
    if (c.around == Around::BridgeLibraryBusy) {
      held = device::library_gate(device::DeviceLibrary::Ch9347).acquire();
    }
    StderrLines log;
    EXPECT_EQ(probe_port_model(state(), c.port), c.model);
    EXPECT_EQ(log.take("[probe]"), c.lines);
  }
  // Resets the shared state so that teardown sees no connection or connect in progress.
  state().kind.set(ConnectionKind::None);
  state().connecting.store(0);
}

TEST_F(ScanTest, ASecondStartWhileOneRunsDoesNothingButClearAPendingCancel) {
  ble->hold_scan = true;
  // ignore_cancel keeps the held Bluetooth scan running through the cancel flag set below.
  // Otherwise the first scan would end before the second start could be tested.
  ble->ignore_cancel = true;
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(ble->wait_scans(1));
  state().scan_cancel.store(true);
  EXPECT_EQ(call_text("start_scan"), "null");
  EXPECT_FALSE(state().scan_cancel.load());
  EXPECT_TRUE(scanning());
  ble->release_scan();
  ASSERT_TRUE(wait_event("scan://done"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(event_texts("scan://done").size(), 1u);
  EXPECT_EQ(state().scan_sequence.load(), 1u);
}

TEST_F(ScanTest, TheWatchdogEndsAHangingScanOnceAndNeverANewerOne) {
  StderrLines log;
  ble->hold_scan = true;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 20s));
  const auto took = std::chrono::steady_clock::now() - began;
  // 45 s on the scaled clock.
  EXPECT_GE(took, 4400ms);
  EXPECT_FALSE(scanning());

  // A new scan may start while the old one still runs; the old one's end then changes nothing.
  ble->set_devices({{"AA:00:00:00:00:09", "ULVO-late", -70}});
  // The second start succeeds because the watchdog already cleared scanning, even though the first
  // Bluetooth scan is still held.
  EXPECT_EQ(call_text("start_scan"), "null");
  EXPECT_TRUE(scanning());
  // Releasing ends both Bluetooth scans. The first one's late end must neither send a second done
  // of its own nor clear the flag that the newer scan then clears.
  ble->release_scan();
  ASSERT_TRUE(wait_event("scan://done", 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(event_texts("scan://done").size(), 2u);
  EXPECT_FALSE(scanning());
  // The forced end is logged once, for the first scan only.
  EXPECT_EQ(log.take("[scan]"), std::vector<std::string>{
                                    "[scan] 扫描超过 45 s 仍未结束（多半卡在厂商库），已强制收尾"});
}

TEST_F(ScanTest, AScanThatEndedBeforeItsWatchdogIsLeftAlone) {
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done"));
  // 20 s later a second scan runs when the first scan's watchdog wakes at 45 s: nothing happens.
  std::this_thread::sleep_until(began + 2000ms);
  ble->hold_scan = true;
  EXPECT_EQ(call_text("start_scan"), "null");
  // At 5.5 s real the first scan's watchdog, due at 4.5 s, has already woken. The newer scan still
  // runs and has no done of its own, so the watchdog acts only on the scan it was started for.
  std::this_thread::sleep_until(began + 5500ms);
  EXPECT_TRUE(scanning());
  EXPECT_EQ(event_texts("scan://done").size(), 1u);
  ble->release_scan();
  ASSERT_TRUE(wait_event("scan://done", 2));
  // Zero once no scan is current.
  EXPECT_EQ(state().current_scan.load(), 0u);
}

TEST_F(ScanTest, AConnectStopsARunningScanAndClearsTheCancelFlagAfterItsWait) {
  ble->hold_scan = true;
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(ble->wait_scans(1));
  // With no bridge scenario set, both wired channels fail. The check is only that the connect
  // ended the scan and cleared the cancel flag before giving its answer.
  auto answer = invoke("connect_device", Json{{"id", ""}, {"transport", "usb"}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("串口通道不可用；CH9347 通道: ")) << answer.error();
  // The scan saw the request and ended before the connect went on.
  EXPECT_EQ(event_texts("scan://done").size(), 1u);
  EXPECT_FALSE(scanning());
  EXPECT_FALSE(state().scan_cancel.load());
}

TEST_F(ScanTest, AConnectWaitsForAScanAtMostFifteenSeconds) {
  // A scan that never sees the cancel request: the connect goes on after 15 s. Only the flag stands
  // for it, so no scan task can clear it early and none holds the link the wired connect closes.
  state().scanning.store(true);
  const auto began = std::chrono::steady_clock::now();
  auto answer = invoke("connect_device", Json{{"id", ""}, {"transport", "usb"}});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(answer);
  EXPECT_GE(took, 1450ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_FALSE(state().scan_cancel.load());
  EXPECT_TRUE(scanning());
  // Cleared by hand, since no scan task exists to clear it.
  state().scanning.store(false);
}

TEST_F(ScanTest, AScanWhileConnectedListsOnlyMidiPorts) {
  ble->set_devices({{"AA:00:00:00:00:01", "ULVO-A", -60}});
  state().kind.set(ConnectionKind::Ble);
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done"));
  // While a Bluetooth connection is up, the Bluetooth scan is skipped and no MIDI ports exist
  // here, so no list is sent.
  EXPECT_TRUE(event_texts("devices://update").empty());
}

}  // namespace
}  // namespace kuvra::app::testing
