// The BlueZ backend and the link against the mock BlueZ daemon on the private bus of
// scripts/test.sh: a simulated ULVO power bank found, connected, monitored and lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "ble_test_support.hpp"
#include "device/ble/ble_link.hpp"
#include "device/ble/bluez_central.hpp"

namespace kuvra::device::ble {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

const std::string kDeviceId = "AA:BB:CC:DD:EE:01";

// The mock daemon as a child process owning a bus name of its own, so suites running side by side
// on one bus never meet.
class MockDaemon {
 public:
  MockDaemon(const std::string& address, const std::string& name, std::vector<std::string> extra) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> args = {"/usr/bin/python3", MOCK_BLUEZ_PY, "--address",     address,
                                       "--name",           name,          "--interval-ms", "200"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.find("READY") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[64];
      const auto n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    // The read end stays open while the daemon runs: it writes to it at start only.
    out_ = out[0];
    ready_ = seen.find("READY") != std::string::npos;
  }
  ~MockDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

// A bus daemon of the test's own at a fixed address, so that it can be killed under a connection
// and started again where the central looks for it.
class PrivateBus {
 public:
  PrivateBus() {
    char pattern[] = "/tmp/kuvra-bus-XXXXXX";
    if (mkdtemp(pattern)) folder_ = pattern;
  }
  ~PrivateBus() {
    stop();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::string address() const { return "unix:path=" + folder_ + "/bus"; }

  bool start() {
    int out[2];
    if (folder_.empty() || pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string listen = "--address=" + address();
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, STDERR_FILENO);  // its notes on fd limits, not ours to show
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
             "--print-address=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The address is printed once the daemon listens.
    pollfd p{out[0], POLLIN, 0};
    char buffer[256];
    const bool ready = poll(&p, 1, 10000) > 0 && read(out[0], buffer, sizeof buffer) > 0;
    close(out[0]);
    return pid_ > 0 && ready;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

class BluezTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* address = std::getenv("KUVRA_TEST_DBUS");
    if (!address || !*address) {
      GTEST_SKIP() << "KUVRA_TEST_DBUS is not set: these tests need the private D-Bus bus that "
                      "scripts/test.sh starts";
    }
    address_ = address;
    static std::atomic<int> counter{0};
    name_ = "org.bluez.kuvra_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  }
  void TearDown() override {
    link.reset();
    control_.reset();
    control_connection_.reset();
    daemon_.reset();
  }

  void start_daemon(std::vector<std::string> extra = {}) {
    start_mock(std::move(extra));
    central = std::make_shared<BluezCentral>(BluezOptions{address_, name_});
    auto created = BleLink::create({central, nullptr, fast_timings(), 0});
    ASSERT_TRUE(created.has_value());
    link = std::move(*created);
  }
  // The daemon alone (again), for the central and link already there.
  void start_mock(std::vector<std::string> extra = {}) {
    daemon_ = std::make_unique<MockDaemon>(address_, name_, std::move(extra));
    ASSERT_TRUE(daemon_->ready()) << "the mock BlueZ daemon did not start";
    control_connection_ = sdbus::createSessionBusConnectionWithAddress(address_);
    control_ = sdbus::createProxy(*control_connection_, name_, "/org/kuvra/mock");
  }
  // Stops the daemon by its process id, as when bluetoothd ends or crashes.
  void stop_mock() {
    control_.reset();
    control_connection_.reset();
    daemon_.reset();
  }
  static BleTimings fast_timings() {
    BleTimings t;
    t.scan_limit = 2000ms;
    t.scan_settle = 400ms;
    return t;
  }
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    control_->callMethod("Writes").onInterface("org.kuvra.MockBle1").storeResultsTo(out);
    return out;
  }
  std::uint64_t device_time() {
    std::uint64_t t = 0;
    control_->callMethod("DeviceTime").onInterface("org.kuvra.MockBle1").storeResultsTo(t);
    return t;
  }
  std::string filter() {
    std::string f;
    control_->callMethod("Filter").onInterface("org.kuvra.MockBle1").storeResultsTo(f);
    return f;
  }
  void drop() { control_->callMethod("Drop").onInterface("org.kuvra.MockBle1"); }
  void remove() { control_->callMethod("Remove").onInterface("org.kuvra.MockBle1"); }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    control_->callMethod("Calls").onInterface("org.kuvra.MockBle1").storeResultsTo(out);
    return out;
  }
  void connect_mode(const std::string& mode) { set_mode("SetConnectMode", mode); }
  void set_mode(const std::string& knob, const std::string& mode) {
    control_->callMethod(knob).onInterface("org.kuvra.MockBle1").withArguments(mode);
  }

  std::vector<BleFoundDevice> scan() {
    std::vector<BleFoundDevice> found;
    const std::atomic<bool> never{false};
    ble_scan(*link, never, [&](const BleFoundDevice& d) { found.push_back(d); });
    return found;
  }
  // Into a fresh sink: the scan lists the device, it connects and its first record arrives.
  void monitor_anew() {
    sink = std::make_shared<RecordingSink>();
    ASSERT_EQ(scan().size(), 1u);
    ASSERT_TRUE(ble_connect(*link, sink, kDeviceId).has_value());
    ASSERT_TRUE(sink->wait_for(records::event::kRealtimeUpdate, 1));
  }
  // Polls `check` until it holds, in real time: the link's threads and the daemon do the work.
  template <typename F>
  static bool eventually(F check, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string address_;
  std::string name_;
  std::unique_ptr<MockDaemon> daemon_;
  std::shared_ptr<BluezCentral> central;
  std::unique_ptr<BleLink> link;
  std::unique_ptr<sdbus::IConnection> control_connection_;
  std::unique_ptr<sdbus::IProxy> control_;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(BluezTest, ScanListsTheAdvertisingUlvoDeviceOnly) {
  start_daemon();
  const auto found = scan();
  // The remembered ULVO-OLD is not advertising and the speaker is no ULVO device.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, kDeviceId);
  EXPECT_EQ(found[0].name, "ULVO-SIM");
  ASSERT_TRUE(found[0].rssi);
  EXPECT_TRUE(*found[0].rssi == -60 || *found[0].rssi == -61) << *found[0].rssi;
  EXPECT_EQ(filter(), "le");
}

TEST_F(BluezTest, ConnectedDeviceIsMonitoredUntilItDrops) {
  start_daemon();
  scan();
  auto connection = ble_connect(*link, sink, kDeviceId);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_TRUE(ble_link_connected(*link));

  records::RealtimeData expected;
  expected.cell_voltage = {3700, 3712};
  expected.temperature = {250, 260};
  expected.in_interfaces = {{1, 5000, 1000}, {2, 5000, 500}};  // Lightning carries 5 V
  expected.soc = 80;
  expected.soh = 99;
  expected.power = 1000;
  expected.energy = 10000;
  EXPECT_TRUE(eventually([&] { return ble_cached_realtime(*link) == expected; }));
  // The loop fills its cache before it emits: the event with the cached record follows.
  // The device keeps pushing, so both are read afresh until they meet.
  const auto last_event_is_cache = [&](std::string_view name, const auto& cached) {
    return eventually([&] {
      const auto events = sink->named(name);
      return !events.empty() && events.back().payload == records::to_json(cached());
    });
  };
  EXPECT_TRUE(last_event_is_cache(records::event::kRealtimeUpdate,
                                  [&] { return ble_cached_realtime(*link); }));

  EXPECT_TRUE(eventually([&] {
    for (const auto& row : ble_cached_device_info(*link)) {
      if (row.value == "PB-01") return true;
    }
    return false;
  }));
  EXPECT_TRUE(last_event_is_cache(records::event::kDeviceInfoUpdate,
                                  [&] { return ble_cached_device_info(*link); }));

  ASSERT_TRUE(sink->wait_for(records::event::kAlarmsUpdate, 2));
  const auto alarms = ble_cached_alarms(*link);
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0], (protocol::AlarmItem{4, 2, -10, 0, 0x679D6400, 1}));
  EXPECT_EQ(alarms[1], (protocol::AlarmItem{2, 1, 2950, 0, 0x679D6401, 0}));
  // A device records alarms only once it has been made (its production date is 2025-01-15): each
  // is after the end of that day in any time zone.
  for (const auto& alarm : alarms) EXPECT_GT(alarm.timestamp, 1737028800u);

  // The opening writes and the time sync, each a write without response.
  ASSERT_TRUE(eventually([&] { return writes().size() >= 3; }));
  const auto written = writes();
  EXPECT_EQ(written[0], "8001028300:command");
  EXPECT_EQ(written[1], "8001048500:command");
  EXPECT_EQ(written[2].substr(0, 4), "9104");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_TRUE(eventually([&] { return device_time() != 0; }));
  EXPECT_LE(std::llabs(static_cast<long long>(device_time()) - now), 5);

  drop();
  ASSERT_TRUE(sink->wait_for(records::event::kDisconnected, 1));
  EXPECT_FALSE(ble_link_connected(*link));
}

// Whatever ends it, the connection's stream ends and the loop says "disconnected".
TEST_F(BluezTest, TheConnectionEndsWhenItsDeviceOrBluezGoesAway) {
  const struct {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"device object removed", [this] { remove(); }},
      {"BlueZ ends", [this] { stop_mock(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link.reset();
    stop_mock();
    start_daemon();
    ASSERT_NO_FATAL_FAILURE(monitor_anew());
    c.end();
    ASSERT_TRUE(sink->wait_for(records::event::kDisconnected, 1));
    EXPECT_FALSE(ble_link_connected(*link));
  }
  // BlueZ back under the same name: the same central finds and connects the device again.
  start_mock();
  monitor_anew();
}

// The bus daemon itself dies under a connection: the connection ends as when BlueZ goes away, the
// process stays up, and the next scan connects to the bus afresh.
TEST_F(BluezTest, LostBusEndsTheConnectionAndTheNextScanConnectsAfresh) {
  PrivateBus bus;
  ASSERT_TRUE(bus.start());
  address_ = bus.address();
  start_daemon();
  ASSERT_NO_FATAL_FAILURE(monitor_anew());
  bus.stop();
  ASSERT_TRUE(sink->wait_for(records::event::kDisconnected, 1));
  EXPECT_FALSE(ble_link_connected(*link));

  stop_mock();
  ASSERT_TRUE(bus.start());
  start_mock();
  monitor_anew();
}

TEST_F(BluezTest, BackendMapsFlagsAndFallsBackToWritesWithResponse) {
  start_daemon();
  scan();
  auto listed = central->peripherals("/org/bluez/hci0", std::nullopt, {});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);  // the simulated power bank and the speaker
  std::string device;
  for (const auto& p : *listed) {
    auto adv = central->advertisement(p, {});
    ASSERT_TRUE(adv.has_value() && adv->has_value());
    if ((*adv)->local_name == "ULVO-SIM") {
      device = p;
      EXPECT_EQ(ble_format_address((*adv)->address), kDeviceId);
      EXPECT_TRUE((*adv)->rssi.has_value());
    }
  }
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(ble_format_address(central->address(device)), kDeviceId);
  ASSERT_TRUE(central->connect(device, 2000ms, {}).has_value());
  ASSERT_TRUE(central->discover_services(device, 2000ms, {}).has_value());
  const auto listed_services = central->services(device, {});
  ASSERT_TRUE(listed_services.has_value());
  const auto& services = *listed_services;
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].uuid, BLE_SERVICE_UUID);
  ASSERT_EQ(services[0].characteristics.size(), 3u);
  EXPECT_EQ(services[0].characteristics[0].properties, 0x12);  // read, notify
  EXPECT_EQ(services[0].characteristics[1].properties, 0x10);
  BleCharacteristic write_char = services[0].characteristics[2];
  EXPECT_EQ(write_char.uuid, BLE_WRITE_CHAR_UUID);
  EXPECT_EQ(write_char.properties, 0x0C);
  const Bytes probe = {0x63, 0x00};
  ASSERT_TRUE(central->write(device, write_char, probe, 2000ms, {}).has_value());
  write_char.properties = BLE_WRITE_PROPERTY;  // a characteristic without write-without-response
  ASSERT_TRUE(central->write(device, write_char, probe, 2000ms, {}).has_value());
  EXPECT_EQ(writes(), (std::vector<std::string>{"6300:command", "6300:request"}));
  central->disconnect(device, 2000ms);
  EXPECT_FALSE(central->discover_services(device, 500ms, {}).has_value());
}

TEST_F(BluezTest, ConnectTimeOutDisconnectsAndErrorsAreWorded) {
  start_daemon();
  auto timings = fast_timings();
  timings.connect = 300ms;
  auto created = BleLink::create({central, nullptr, timings, 0});
  ASSERT_TRUE(created.has_value());
  link = std::move(*created);
  scan();
  connect_mode("hang");
  set_mode("SetDisconnectMode", "hang");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ble_connect(*link, sink, kDeviceId).error(), "BLE 连接超时（300 ms，未收到系统回调）");
  // Two attempts of 300 ms and a lookup: a clean-up that is never answered adds nothing (it
  // used to add the 10 s of a call limit to each attempt).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // each timed-out attempt is given up with a disconnect
  EXPECT_TRUE(eventually([&] {
    return calls() == std::vector<std::string>{"Connect", "Disconnect", "Connect", "Disconnect"};
  })) << ::testing::PrintToString(calls());
  connect_mode("fail");
  EXPECT_EQ(ble_connect(*link, sink, kDeviceId).error(), "BLE 连接失败: Page Timeout");
  EXPECT_FALSE(ble_link_connected(*link));

  // A service listing that fails is told as such, with its cause, not as a device without
  // services.
  connect_mode("ok");
  set_mode("SetDisconnectMode", "ok");
  set_mode("SetObjectsMode", "fail");
  EXPECT_EQ(ble_connect(*link, sink, kDeviceId).error(), "BLE 发现服务失败: Operation timed out");
  EXPECT_FALSE(ble_link_connected(*link));
}

TEST_F(BluezTest, NoAdapterNoServiceAndNoBusAreErrorTexts) {
  start_daemon({"--no-adapter"});
  EXPECT_EQ(ble_connect(*link, sink, kDeviceId).error(),
            "未找到 BLE 适配器（请确认系统蓝牙已开启）");
  EXPECT_TRUE(scan().empty());

  auto nobody = std::make_shared<BluezCentral>(BluezOptions{address_, name_ + "_absent"});
  auto absent = nobody->adapters({});
  ASSERT_FALSE(absent.has_value());
  EXPECT_FALSE(absent.error().message.empty());

  auto no_bus =
      std::make_shared<BluezCentral>(BluezOptions{"unix:path=/nonexistent/kuvra-bus", name_});
  auto created = BleLink::create({no_bus, nullptr, {}, 1});
  ASSERT_TRUE(created.has_value());
  const auto error = ble_connect(**created, sink, kDeviceId);
  ASSERT_FALSE(error.has_value());
  EXPECT_TRUE(error.error().starts_with("获取 BLE 适配器失败: D-Bus: ")) << error.error();
}

}  // namespace
}  // namespace kuvra::device::ble
