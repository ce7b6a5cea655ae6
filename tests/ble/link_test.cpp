// The link against the scripted central, on a virtual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../protocol/test_bytes.hpp"
#include "ble_test_support.hpp"
#include "device/ble/ble_link.hpp"
#include "device/ble/ble_link_state.hpp"
#include "fake_central.hpp"
#include "protocol/device_info.hpp"

namespace kuvra::device::ble {
namespace {

using namespace std::chrono_literals;
using protocol::testing::hex;
using testing::FakeCentral;
using testing::FakePeripheral;
using testing::Gate;
using testing::kFff1;
using testing::kFff2;
using testing::RecordingSink;
using testing::ulvo;
using testing::VirtualClock;

const std::string kId1 = "AA:BB:CC:DD:EE:01";

std::string found_text(const BleFoundDevice& d) {
  return d.id + " " + d.name + " " + (d.rssi ? std::to_string(*d.rssi) : "none");
}

class BleLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { central->add("p1", ulvo(0x01, "ULVO-P1", -40)); }
  void TearDown() override { link.reset(); }

  BleLink& make() {
    auto created = BleLink::create({central, &clock, {}, 2});
    EXPECT_TRUE(created.has_value());
    link = std::move(*created);
    return *link;
  }
  long long scan(const std::atomic<bool>& cancel = never) {
    const auto start = clock.now();
    ble_scan(*link, cancel, [&](const BleFoundDevice& d) { found.push_back(d); });
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  }
  Result<BleConnectionId> connect(const std::string& id = kId1) {
    return ble_connect(*link, sink, id);
  }
  void push(const std::string& uuid, const char* bytes, std::size_t stream = 0) {
    central->stream(stream)->push({uuid, hex(bytes)});
  }

  static inline const std::atomic<bool> never{false};
  std::shared_ptr<FakeCentral> central = std::make_shared<FakeCentral>();
  VirtualClock clock;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<BleLink> link;
  std::vector<BleFoundDevice> found;
};

// ---- scan ----

TEST_F(BleLinkTest, ScanListsUlvoNamesOnlyAndSettlesAfterTheirRssi) {
  central->add("p2", ulvo(0x02, "ulvo-123", -70));
  central->add("p3", ulvo(0x03, "X-ULVO", -50));
  central->add("p4", ulvo(0x04, nullptr, -50));
  auto broken = ulvo(0x05, "ULVO-B", -50);
  broken.properties_fail = true;
  central->add("p5", broken);
  auto no_address = ulvo(0x06, "ULVO-Z", -55);
  no_address.adv.address = {};
  no_address.own = {0x00, 0x11, 0x22, 0x33, 0x44, 0xab};
  central->add("p6", no_address);
  make();
  const auto elapsed = scan();
  // Each device once, as it carried its RSSI from the start.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found_text(found[0]), "AA:BB:CC:DD:EE:01 ULVO-P1 -40");
  EXPECT_EQ(found_text(found[1]), "AA:BB:CC:DD:EE:02 ulvo-123 -70");
  EXPECT_EQ(found_text(found[2]), "00:11:22:33:44:AB ULVO-Z -55");
  EXPECT_GE(elapsed, BLE_SCAN_SETTLE_MS);
  EXPECT_LT(elapsed, BLE_SCAN_SETTLE_MS + 2 * BLE_SCAN_PAUSE_MS);
  EXPECT_EQ(central->count("stop_scan"), 2u);  // before starting and at the end
}

TEST_F(BleLinkTest, LateRssiUpdatesTheRowOnceAndIsRememberedForLaterScans) {
  central->peripheral_map["p1"].adv.rssi.reset();
  central->on_list = [&](int pass) {
    if (pass == 3) central->peripheral_map["p1"].adv.rssi = -60;
    if (pass == 5) central->peripheral_map["p1"].adv.rssi = -50;
  };
  make();
  scan();
  // Reported without RSSI, then once more with the first RSSI it got, and no more.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found_text(found[0]), "AA:BB:CC:DD:EE:01 ULVO-P1 none");
  EXPECT_EQ(found_text(found[1]), "AA:BB:CC:DD:EE:01 ULVO-P1 -60");

  // A later scan whose advertisements carry no RSSI reports the one remembered.
  central->on_list = nullptr;
  central->peripheral_map["p1"].adv.rssi.reset();
  found.clear();
  scan();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rssi, std::optional<std::int16_t>(-50));
}

TEST_F(BleLinkTest, ScanWithoutUlvoDeviceRunsItsLimitAndCancelEndsItEarly) {
  central->peripheral_map["p1"].adv.local_name = "OTHER";
  make();
  const auto full = scan();
  EXPECT_GE(full, BLE_SCAN_LIMIT_MS);
  EXPECT_LT(full, BLE_SCAN_LIMIT_MS + BLE_SCAN_PAUSE_MS + 1);

  std::atomic<bool> cancel{false};
  central->on_list = [&](int pass) {
    if (pass >= 2) cancel = true;
  };
  central->list_fails = true;  // a failing pass is skipped, the scan goes on
  const auto stopped_stop_scans = central->count("stop_scan");
  const auto short_scan = scan(cancel);
  EXPECT_LT(short_scan, 10 * BLE_SCAN_PAUSE_MS);
  EXPECT_EQ(central->count("stop_scan"), stopped_stop_scans + 2);
}

TEST_F(BleLinkTest, ScanFailuresAreLoggedNotReturned) {
  const struct {
    const char* name;
    std::function<void(FakeCentral&)> script;
    std::string log;
  } cases[] = {
      {"no adapter", [](FakeCentral& c) { c.adapter_list = std::vector<std::string>{}; },
       "[ble] 扫描失败: 未找到 BLE 适配器（请确认系统蓝牙已开启）\n"},
      {"adapters fail", [](FakeCentral& c) { c.adapter_list = ble_error("no bus"); },
       "[ble] 扫描失败: 获取 BLE 适配器失败: no bus\n"},
      {"start fails", [](FakeCentral& c) { c.scan_start = ble_error("busy"); },
       "[ble] 扫描失败: 启动 BLE 扫描失败: busy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central = std::make_shared<FakeCentral>();
    c.script(*central);
    make();
    ::testing::internal::CaptureStderr();
    scan();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    EXPECT_TRUE(found.empty());
    link.reset();
  }
  central = std::make_shared<FakeCentral>();
  central->adapter_list = std::vector<std::string>{};
  make();
  EXPECT_EQ(ble_connect_first(*link, sink).error(),
            "未发现 BLE 设备（请确认系统蓝牙已开启且设备处于广播状态）");
  EXPECT_EQ(connect().error(), "未找到 BLE 适配器（请确认系统蓝牙已开启）");
}

// ---- connect ----

TEST_F(BleLinkTest, ConnectSubscribesWritesTheOpeningRequestsAndSyncsTheClock) {
  make();
  scan();
  auto connection = connect();
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_TRUE(ble_link_connected(*link));
  ASSERT_TRUE(central->stream());
  const auto calls = central->calls();
  const std::vector<std::string> expected_tail = {
      "connect p1",     "discover",        "notifications",  "subscribe fff1",
      "subscribe fff2", "write fff4 3000", "write fff4 3000"};
  auto at = std::find(calls.begin(), calls.end(), "connect p1");
  ASSERT_NE(at, calls.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 7), expected_tail);
  EXPECT_EQ(central->count("lookup"), 0u);  // found by the scan, no new lookup
  // the loop's first time sync follows the opening writes
  for (int i = 0; i < 500 && central->writes().size() < 3; ++i) std::this_thread::sleep_for(2ms);
  const auto writes = central->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], hex("80 01 02 83 00"));
  EXPECT_EQ(writes[1], hex("80 01 04 85 00"));
  EXPECT_EQ(writes[2], hex("91 04 80 85 74 67 75 02"));
}

TEST_F(BleLinkTest, ConnectLooksUpIdsTheScanDidNotSee) {
  make();
  auto connection = connect("aa:bb:cc:dd:ee:01");  // compared upper-cased
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_EQ(central->count("lookup"), 1u);
  EXPECT_EQ(connect("aa:bb:cc:dd:ee:77").error(), "未发现 BLE 设备 aa:bb:cc:dd:ee:77");
  EXPECT_FALSE(ble_link_connected(*link));
}

// The adapter is found once for the process; the ids a scan saw are looked up (upper-cased) in
// what that scan found, and a new scan starts from an empty map.
TEST_F(BleLinkTest, AdapterIsKeptAndEachScanStartsAFreshMapOfIds) {
  make();
  scan();
  central->peripheral_map["p1"].listed = false;  // gone: no lookup could find it any more
  auto from_scan = connect("aa:bb:cc:dd:ee:01");
  ASSERT_TRUE(from_scan.has_value()) << from_scan.error();
  EXPECT_EQ(central->count("lookup"), 0u);
  scan();  // does not see p1
  auto after_scan = connect();
  ASSERT_FALSE(after_scan.has_value());
  EXPECT_EQ(after_scan.error(), "未发现 BLE 设备 " + kId1);
  EXPECT_EQ(central->count("lookup"), 1u);
  EXPECT_EQ(central->count("adapters"), 1u);
}

TEST_F(BleLinkTest, ConnectAttemptsRetryOnceAfterALookup) {
  const struct {
    const char* name;
    std::vector<BleResult<void>> outcomes;
    std::string error;  // empty: connected
    std::vector<std::string> logs;
  } cases[] = {
      {"timeout then success",
       {ble_timeout(), {}},
       "",
       {"[ble]   connect 超时（第 1 次，10000 ms）", "[ble]   已重新枚举到外设，准备重试",
        "[ble]   connect 成功（第 2 次，耗时 0 ms）"}},
      {"timeout then error",
       {ble_timeout(), ble_error("boom")},
       "BLE 连接失败: boom",
       {"[ble]   connect 失败（第 2 次，耗时 0 ms）: boom", "[ble] 连接失败，总耗时 0 ms"}},
      {"two timeouts",
       {ble_timeout(), ble_timeout()},
       "BLE 连接超时（10000 ms，未收到系统回调）",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central = std::make_shared<FakeCentral>();
    central->add("p1", ulvo(0x01, "ULVO-P1", -40));
    central->connect_outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    make();
    ::testing::internal::CaptureStderr();
    auto result = connect();
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      EXPECT_EQ(result.error(), c.error);
      EXPECT_FALSE(ble_link_connected(*link));
      ble_reset(*link);
      EXPECT_EQ(central->count("disconnect"), 0u);  // nothing was stored
    }
    for (const auto& line : c.logs) EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
    link.reset();
  }
}

TEST_F(BleLinkTest, DiscoveryAndServiceErrors) {
  const struct {
    const char* name;
    std::function<void(FakeCentral&)> script;
    std::string error;
  } cases[] = {
      {"discovery times out", [](FakeCentral& c) { c.discover_outcome = ble_timeout(); },
       "BLE 发现服务超时"},
      {"discovery fails", [](FakeCentral& c) { c.discover_outcome = ble_error("gatt"); },
       "BLE 发现服务失败: gatt"},
      {"the service list fails", [](FakeCentral& c) { c.services_fail = true; },
       "BLE 发现服务失败: object list unavailable"},
      {"nothing notifies",
       [](FakeCentral& c) {
         c.service_list = {{"0000180f-0000-1000-8000-00805f9b34fb",
                            {{"00002a19-0000-1000-8000-00805f9b34fb", 0x02, "b"}}}};
       },
       "未发现可订阅的 Notify 特征"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central = std::make_shared<FakeCentral>();
    central->add("p1", ulvo(0x01, "ULVO-P1", -40));
    c.script(*central);
    make();
    EXPECT_EQ(connect().error(), c.error);
    EXPECT_FALSE(ble_link_connected(*link));
    // connected but unusable: given up at once, so that it advertises again
    EXPECT_EQ(central->count("disconnect p1"), 1u);
    link.reset();
  }
}

TEST_F(BleLinkTest, ServiceChoiceAndWriteCharacteristic) {
  const std::string other = "0000abcd-0000-1000-8000-00805f9b34fb";
  const struct {
    const char* name;
    std::vector<BleService> services;
    std::size_t subscriptions;
    std::size_t writes;
  } cases[] = {
      {"first notifying service when fff0 is missing",
       {{"0000180f-0000-1000-8000-00805f9b34fb",
         {{"00002a19-0000-1000-8000-00805f9b34fb", 0x02, "b"}}},
        {other, {{kFff1, 0x10, "c1"}, {std::string(BLE_WRITE_CHAR_UUID), 0x04, "c4"}}}},
       1,
       3},
      {"fff0 without fff4: nothing written",
       {{std::string(BLE_SERVICE_UUID), {{kFff1, 0x10, "c1"}}}},
       1,
       0},
      {"a notifying fff4 is written to, never subscribed",
       {{std::string(BLE_SERVICE_UUID),
         {{std::string(BLE_WRITE_CHAR_UUID), 0x14, "c4"}, {kFff1, 0x10, "c1"}}}},
       1,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central = std::make_shared<FakeCentral>();
    central->add("p1", ulvo(0x01, "ULVO-P1", -40));
    central->service_list = c.services;
    make();
    ASSERT_TRUE(connect().has_value());
    EXPECT_EQ(central->count("subscribe"), c.subscriptions);
    central->stream()->push({kFff1, hex("07 01 50")});
    ASSERT_TRUE(sink->wait_for(records::event::kRealtimeUpdate, 1));
    EXPECT_EQ(central->writes().size(), c.writes);
    link.reset();
    sink = std::make_shared<RecordingSink>();
  }
}

TEST_F(BleLinkTest, FailedSubscriptionsWarnButConnect) {
  central->subscribe_outcomes[kFff1] = ble_timeout();
  central->subscribe_outcomes[kFff2] = ble_error("denied");
  make();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(connect().has_value());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ble]   subscribe " + kFff1 + " 超时（1500 ms）\n"), std::string::npos);
  EXPECT_NE(log.find("[ble]   subscribe " + kFff2 + " 失败: denied\n"), std::string::npos);
  EXPECT_NE(log.find("[ble] 警告：未发现可订阅的 Notify 特征，设备主动推送将收不到\n"),
            std::string::npos);
  EXPECT_NE(log.find("（订阅 0 个特征）"), std::string::npos);
  EXPECT_TRUE(ble_link_connected(*link));
}

// ---- loop, caches, reset ----

TEST_F(BleLinkTest, LoopEmitsEveryNotificationAndChangesOnly) {
  make();
  ASSERT_TRUE(connect().has_value());
  push(kFff1, "01 05 02 74");  // half a record: the unchanged values are still sent
  ASSERT_TRUE(sink->wait_for(records::event::kRealtimeUpdate, 1));
  EXPECT_EQ(sink->named(records::event::kRealtimeUpdate)[0].payload["cell_count"], 0);
  push(kFff1, "0E 80 0E 18 01");
  push(kFff2, "");  // empty: nothing at all
  push(kFff2, "22 03 41 42 43 61 09 05 02 F6 FF 80 85 74 67 01");
  ASSERT_TRUE(sink->wait_for(records::event::kAlarmsUpdate, 1));  // sent last for a notification
  const auto realtime = sink->named(records::event::kRealtimeUpdate);
  EXPECT_EQ(realtime.size(), 3u);
  EXPECT_EQ(realtime[1].payload["cell_voltage"], records::Json::parse("[3700,3712]"));
  const auto alarms = sink->named(records::event::kAlarmsUpdate);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(
      alarms[0].payload.dump(),
      R"([{"alarm_type":4,"cell_index":2,"error_value":-10,"error_value_high":0,"timestamp":1735689600,"state":1}])");
  // info rows: once with the first time sync, once with the model
  const auto info = sink->named(records::event::kDeviceInfoUpdate);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(ble_cached_device_info(*link), protocol::device_info_rows([] {
              protocol::DeviceInfo i;
              i.model = "ABC";
              i.device_timestamp = 0x67748580;
              return i;
            }()));
  EXPECT_EQ(records::to_json(ble_cached_realtime(*link)), realtime.back().payload);
  EXPECT_EQ(ble_cached_alarms(*link).size(), 1u);
}

TEST_F(BleLinkTest, CycleEndSyncsTheClockAndResendsRows) {
  make();
  ASSERT_TRUE(connect().has_value());
  clock.set_unix(0x67748600);
  push(kFff1, "90 00");
  ASSERT_TRUE(sink->wait_for(records::event::kDeviceInfoUpdate, 1));
  EXPECT_EQ(central->writes().back(), ble_request_time_sync(0x67748600));
  protocol::DeviceInfo info;
  info.device_timestamp = 0x67748600;
  EXPECT_EQ(ble_cached_device_info(*link), protocol::device_info_rows(info));
}

// The device time is taken only when the device got it.
TEST_F(BleLinkTest, FailedTimeSyncLeavesTheDeviceTimeAlone) {
  central->writes_fail = true;
  make();
  ASSERT_TRUE(connect().has_value());
  push(kFff1, "90 00");
  push(kFff1, "07 01 50");
  ASSERT_TRUE(sink->wait_for(records::event::kRealtimeUpdate, 2));
  EXPECT_TRUE(sink->named(records::event::kDeviceInfoUpdate).empty());
  EXPECT_EQ(central->writes().size(), 4u);  // two opening writes, two time syncs
}

TEST_F(BleLinkTest, DeviceInfoIsAskedAgainAfterTwoSecondsOfNotifications) {
  make();
  ASSERT_TRUE(connect().has_value());
  const std::size_t opening = 3;  // open, device info, and the loop's time sync at its start
  for (int i = 0; i < 1000 && central->writes().size() < opening; ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(central->writes().size(), opening);
  std::vector<int> asked_at;
  for (int i = 1; i <= 10; ++i) {
    const auto before = central->writes().size();
    clock.advance(500ms);
    push(kFff1, "07 01 50");
    ASSERT_TRUE(sink->wait_for(records::event::kRealtimeUpdate, i));
    if (central->writes().size() > before) {
      EXPECT_EQ(central->writes().back(), ble_request_device_info());
      asked_at.push_back(i * 500);
    }
  }
  EXPECT_EQ(asked_at, (std::vector<int>{2000, 4000}));
  EXPECT_EQ(central->writes().size(), opening + 2);
  // the loop's writes have their time limit too
  EXPECT_EQ(central->count("write fff4 3000"), opening + 2);
  // a device that pushes no alarms never gets an alarm event
  EXPECT_TRUE(sink->named(records::event::kAlarmsUpdate).empty());
  EXPECT_TRUE(ble_cached_alarms(*link).empty());
}

TEST_F(BleLinkTest, StreamEndAndResetEndTheConnection) {
  make();
  ASSERT_TRUE(connect().has_value());
  central->stream()->close();  // the device went away
  ASSERT_TRUE(sink->wait_for(records::event::kDisconnected, 1));
  EXPECT_FALSE(ble_link_connected(*link));
  EXPECT_TRUE(sink->named(records::event::kDisconnected)[0].payload.is_null());

  ASSERT_TRUE(connect().has_value());
  push(kFff1, "07 01 50", 1);
  ASSERT_TRUE(sink->wait_for(records::event::kDeviceInfoUpdate, 1));  // after the realtime record
  EXPECT_EQ(ble_cached_realtime(*link).soc, 80);
  ble_reset(*link);
  EXPECT_FALSE(ble_link_connected(*link));
  EXPECT_EQ(ble_cached_realtime(*link), records::RealtimeData{});
  EXPECT_TRUE(ble_cached_device_info(*link).empty());
  // the reset ends the stream, and the loop announces it
  ASSERT_TRUE(sink->wait_for(records::event::kDisconnected, 2));
  link.reset();  // waits for the background disconnect
  // once by the second connect (the first peripheral was still stored), once by the reset
  EXPECT_EQ(central->count("disconnect p1"), 2u);
}

// A stack that never reports the end of a connection cannot keep a loop waiting.
TEST_F(BleLinkTest, ResetEndsTheLoopWithoutHelpFromTheStack) {
  central->disconnect_ends_streams = false;
  make();
  ASSERT_TRUE(connect().has_value());
  ble_reset(*link);
  ASSERT_TRUE(sink->wait_for(records::event::kDisconnected, 1));
  EXPECT_TRUE(central->stream()->closed());
}

TEST_F(BleLinkTest, ResetWithoutPeripheralEmptiesAndSpawnsNothing) {
  make();
  ble_reset(*link);
  EXPECT_FALSE(ble_link_connected(*link));
  link.reset();  // waits for the runtime's work
  EXPECT_EQ(central->count("disconnect"), 0u);
}

// Opening the stream failed: the connection can deliver nothing, so it has ended.
TEST_F(BleLinkTest, UnopenableStreamCountsAsItsEnd) {
  central->stream_fails = true;
  make();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(connect().has_value());
  ASSERT_TRUE(sink->wait_for(records::event::kDisconnected, 1));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ble] 订阅通知失败: stream refused\n"),
            std::string::npos);
  EXPECT_FALSE(ble_link_connected(*link));
}

TEST_F(BleLinkTest, OlderConnectionsNeverEndANewerOne) {
  central->disconnect_ends_streams = false;  // the new connect ends the old loop itself
  make();
  auto first = connect();
  ASSERT_TRUE(first.has_value());
  auto old_stream = central->stream(0);
  auto second_sink = std::make_shared<RecordingSink>();
  auto second = ble_connect(*link, second_sink, kId1);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  // The old loop meets its ended stream and stops without a word.
  EXPECT_TRUE(old_stream->closed());
  ble_drop_connection(*link, *first);  // aimed at the old one: the new one stays
  EXPECT_TRUE(ble_link_connected(*link));
  central->stream(1)->push({kFff1, hex("08 01 63")});
  ASSERT_TRUE(second_sink->wait_for(records::event::kRealtimeUpdate, 1));
  EXPECT_EQ(ble_cached_realtime(*link).soh, 99);
  EXPECT_TRUE(sink->named(records::event::kDisconnected).empty());

  ble_drop_connection(*link, *second);
  EXPECT_FALSE(ble_link_connected(*link));
  ASSERT_TRUE(second_sink->wait_for(records::event::kDisconnected, 1));
  link.reset();
  EXPECT_TRUE(sink->named(records::event::kDisconnected).empty());
}

// ---- a reset, a scan and a connect that meet ----

// Lets every held call answer when it goes (declared after the calls' futures, which wait).
struct Released {
  std::shared_ptr<FakeCentral> central;
  Gate* gate = nullptr;
  explicit Released(std::shared_ptr<FakeCentral> c) : central(std::move(c)) {}
  Released(std::shared_ptr<FakeCentral> c, Gate& g) : central(std::move(c)), gate(&g) {}
  ~Released() {
    central->release_hanging();
    if (gate) gate->open();
  }
};

// A reset does not wait for a connect under way: the call the connect waits in is abandoned (or
// its late answer is not used), and the connect drops what it made itself.
TEST_F(BleLinkTest, AResetEndsAConnectUnderWayAndLeavesNoConnectionBehind) {
  // Where a gated call holds the connect while the reset comes.
  enum class Gated { None, Connect, LastSubscription, StreamOpening };
  const struct {
    const char* name;
    std::set<std::string> hanging;  // calls that never answer
    Gated gated;                    // or: that call answers only as the reset is done
    std::size_t disconnects;        // of p1 by the link (a cancelled connect is withdrawn by the
                                    // central itself)
    bool write_only = false;        // the service has nothing to subscribe
  } cases[] = {
      {"connect never answers", {"connect"}, Gated::None, 0},
      // The stack made the connection before it heard of the reset: only the link can end it.
      {"the connect succeeds as the reset comes", {}, Gated::Connect, 1},
      {"discovery never answers", {"discover"}, Gated::None, 1},
      {"a subscription never answers", {"subscribe"}, Gated::None, 1},
      {"the answer comes after the reset", {}, Gated::LastSubscription, 1},
      // No call follows: only the connect's last look, under the lock it stores with, sees it.
      {"the stream opens as the reset comes, nothing to subscribe",
       {},
       Gated::StreamOpening,
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central = std::make_shared<FakeCentral>();
    central->add("p1", ulvo(0x01, "ULVO-P1", -40));
    central->set_hanging(c.hanging);
    if (c.write_only) {
      central->service_list = {{std::string(BLE_SERVICE_UUID), {{testing::kFff4, 0x0C, "c4"}}}};
    }
    Gate gate;
    if (c.gated == Gated::Connect) {
      central->on_connect = [&](const std::string&) { gate.pass(); };
    } else if (c.gated == Gated::LastSubscription) {
      central->on_subscribe = [&](const std::string& uuid) {
        if (uuid == kFff2) gate.pass();
      };
    } else if (c.gated == Gated::StreamOpening) {
      central->on_notifications = [&] { gate.pass(); };
    }
    sink = std::make_shared<RecordingSink>();
    make();
    auto connecting = std::async(std::launch::async, [&] { return connect(); });
    auto resetting = std::async(std::launch::async, [&] {
      ASSERT_TRUE(c.gated != Gated::None ? gate.wait_reached() : central->wait_hanging());
      ble_reset(*link);
    });
    // Whatever fails, nothing is left waiting once this iteration ends.
    const Released released{central, gate};
    EXPECT_EQ(resetting.wait_for(10s), std::future_status::ready) << "the reset waited";
    gate.open();
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready) << "the connect went on";
    const auto result = connecting.get();
    ASSERT_FALSE(result.has_value()) << "connected after the reset";
    EXPECT_EQ(result.error(), "BLE 连接已取消");
    EXPECT_FALSE(ble_link_connected(*link));
    if (central->stream()) {
      EXPECT_TRUE(central->stream()->closed());
    }
    for (const auto& call : c.hanging) EXPECT_EQ(central->count("abandon " + call), 1u);
    link.reset();  // waits for the background disconnect
    EXPECT_EQ(central->count("disconnect p1"), c.disconnects)
        << ::testing::PrintToString(central->calls());
    // Nothing was written and no loop ran: the page hears nothing of this connection.
    EXPECT_TRUE(central->writes().empty());
    EXPECT_TRUE(sink->events().empty());
  }
}

// A scan waiting in a call that never answers is ended by a reset as well.
TEST_F(BleLinkTest, AResetEndsAScanWaitingInTheStack) {
  const char* calls[] = {"start_scan", "list"};
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    central->set_hanging({call});
    make();
    auto scanning = std::async(std::launch::async, [&] { scan(); });
    const Released released{central};
    ASSERT_TRUE(central->wait_hanging());
    ble_reset(*link);
    ASSERT_EQ(scanning.wait_for(10s), std::future_status::ready) << "the scan went on";
    EXPECT_EQ(central->count(std::string("abandon ") + call), 1u);
    // The scan still asks for the discovery to stop.
    const auto calls_made = central->calls();
    EXPECT_EQ(calls_made.back(), "stop_scan") << ::testing::PrintToString(calls_made);
    link.reset();
    central = std::make_shared<FakeCentral>();
    central->add("p1", ulvo(0x01, "ULVO-P1", -40));
  }
}

// A wired connect ends the scan under way at once, also inside a stack call that never answers,
// and a scan about to begin when it asked never starts the discovery; a Bluetooth connect under
// way is left alone.
TEST_F(BleLinkTest, CancellingTheScanEndsAScanAtOnceAndLeavesAConnectAlone) {
  const auto fresh = [&](std::set<std::string> hanging) {
    link.reset();
    central = std::make_shared<FakeCentral>();
    central->add("p1", ulvo(0x01, "ULVO-P1", -40));
    central->set_hanging(std::move(hanging));
    make();
  };
  {
    SCOPED_TRACE("a scan waiting for its discovery to start");
    fresh({"start_scan"});
    std::atomic<bool> cancel{false};
    auto scanning = std::async(std::launch::async, [&] { scan(cancel); });
    const Released released{central};
    ASSERT_TRUE(central->wait_hanging());
    cancel = true;
    ble_cancel_scan(*link);
    ASSERT_EQ(scanning.wait_for(10s), std::future_status::ready) << "the scan went on";
    EXPECT_EQ(central->count("abandon start_scan"), 1u);
  }
  {
    SCOPED_TRACE("a scan that begins after the cancel was asked for");
    fresh({"start_scan"});
    const std::atomic<bool> cancel{true};
    ble_cancel_scan(*link);
    auto scanning = std::async(std::launch::async, [&] { scan(cancel); });
    const Released released{central};
    ASSERT_EQ(scanning.wait_for(10s), std::future_status::ready) << "the scan went on";
    EXPECT_EQ(central->count("start_scan"), 0u);
  }
  {
    SCOPED_TRACE("a connect waiting for its Connect");
    fresh({"connect"});
    auto connecting = std::async(std::launch::async, [&] { return connect(); });
    const Released released{central};
    ASSERT_TRUE(central->wait_hanging());
    ble_cancel_scan(*link);
    central->release_hanging();
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(connecting.get().has_value());
    EXPECT_TRUE(ble_link_connected(*link));
  }
}

// A reconnect to the same device: the reset's Disconnect must not reach the device after the new
// Connect, or it ends the connection just made.
TEST_F(BleLinkTest, AConnectStartsOnlyOnceTheResetsDisconnectIsDone) {
  central->on_disconnect = [](const std::string&) { std::this_thread::sleep_for(100ms); };
  make();
  ASSERT_TRUE(connect().has_value());
  ble_reset(*link);
  ASSERT_TRUE(connect().has_value());
  const auto calls = central->calls();
  const auto connects = [&] {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == "connect p1") at.push_back(i);
    }
    return at;
  }();
  ASSERT_EQ(connects.size(), 2u);
  const auto done = std::find(calls.begin(), calls.end(), "end disconnect p1");
  ASSERT_NE(done, calls.end());
  EXPECT_LT(static_cast<std::size_t>(done - calls.begin()), connects[1])
      << ::testing::PrintToString(calls);
  EXPECT_TRUE(ble_link_connected(*link));
}

// A connect still waiting for the link when a reset comes (a second click, then the close) was
// asked for before that reset: it gives up once it has the link, before it touches any device or
// the connection a newer connect may hold by then.
TEST_F(BleLinkTest, AConnectWaitingForTheLinkGivesUpOnAResetThatCameMeanwhile) {
  const struct {
    const char* name;
    std::function<Result<BleConnectionId>(BleLink&, std::shared_ptr<RecordingSink>)> call;
  } waiting[] = {
      {"a connect", [](BleLink& l, auto s) { return ble_connect(l, s, "AA:BB:CC:DD:EE:02"); }},
      {"a connect to the first device found",
       [](BleLink& l, auto s) { return ble_connect_first(l, s); }},
  };
  for (const auto& w : waiting) {
    SCOPED_TRACE(w.name);
    central = std::make_shared<FakeCentral>();
    central->add("p2", ulvo(0x02, "ULVO-P2", -30));
    Gate held;
    central->on_connect = [&](const std::string& p) {
      if (p == "p1") held.pass();
    };
    central->add("p1", ulvo(0x01, "ULVO-P1", -40));
    make();
    auto holding = std::async(std::launch::async, [&] { return connect(); });
    ASSERT_TRUE(held.wait_reached());
    auto queued = std::async(std::launch::async, [&] { return w.call(*link, sink); });
    while (link->state().waiting_for_link.load() == 0) std::this_thread::sleep_for(1ms);
    ble_reset(*link);
    held.open();
    ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
    const auto second = queued.get();
    ASSERT_FALSE(second.has_value()) << "connected after the reset";
    EXPECT_EQ(second.error(), "BLE 连接已取消");
    EXPECT_FALSE(holding.get().has_value());
    EXPECT_FALSE(ble_link_connected(*link));
    link.reset();
    EXPECT_EQ(central->count("connect p2"), 0u) << ::testing::PrintToString(central->calls());
    EXPECT_EQ(central->count("connect p1"), central->count("disconnect p1"));
  }
}

// A scan that cannot have the link in time (a scan whose stack call never returns holds it) gives
// up with its line and returns, instead of waiting for good.
TEST_F(BleLinkTest, AScanThatCannotHaveTheLinkInTimeGivesUp) {
  Gate stuck;
  central->on_list = [&](int pass) {
    if (pass == 0) stuck.pass();
  };
  make();
  std::thread hung([&] { scan(); });
  ASSERT_TRUE(stuck.wait_reached());
  ::testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  ble_scan(
      *link, never, [](const BleFoundDevice&) {}, began + 200ms);
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ble] 扫描失败: BLE 链路忙（上一次扫描或连接仍未结束），已放弃本次扫描\n");
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  stuck.open();
  hung.join();
  // With the link free again, the same call scans.
  found.clear();
  ble_scan(
      *link, never, [&](const BleFoundDevice& d) { found.push_back(d); },
      std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(found.size(), 1u);
}

TEST_F(BleLinkTest, ConnectFirstTakesTheFirstReportedDevice) {
  central->add("p2", ulvo(0x02, "ULVO-P2", -30));
  make();
  auto connection = ble_connect_first(*link, sink);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(central->count("connect p1"), 1u);
}

}  // namespace
}  // namespace kuvra::device::ble
