// Both device libraries end to end over a real JACK server, loaded into one process: libqs4410
// against the MIRO simulator and libsyxpipe against an echo device, both open at the same time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "miro_model.hpp"
#include "qs4410.h"
#include "sysex_jack_peer.hpp"
#include "syxpipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool jack_available() { return std::getenv("KUVRA_TEST_JACK") != nullptr; }

#define REQUIRE_JACK()                                               \
  if (!jack_available())                                             \
  GTEST_SKIP() << "KUVRA_TEST_JACK is not set: no JACK server (run " \
                  "scripts/test.sh)"

// Payloads from libsyxpipe's receive callback, which runs on the JACK thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Bytes> payloads;

  bool wait_for(size_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return payloads.size() >= count; });
  }
};
Inbox g_inbox;

void on_tunnel_payload(const uint8_t* data, uint32_t len) {
  std::lock_guard lock(g_inbox.mutex);
  g_inbox.payloads.emplace_back(data, data + len);
  g_inbox.cv.notify_all();
}

// JACK's dummy driver drops or repeats the MIDI events of a period in which a client was starved
// of CPU (load from other processes on the machine); the libraries then see a time-out or a stray
// answer, as they would on a broken cable. A check that fails that way is run again, at most
// three times in all.
template <typename Check>
bool eventually(Check check) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (check()) return true;
  }
  return false;
}

std::string qs_list() {
  std::vector<char> buf(8192, 0);
  EXPECT_EQ(QSEnumDevices(buf.data(), 8192), 0);
  return buf.data();
}

std::unique_ptr<miro_sim::SysexJackPeer> start_miro(const std::string& name,
                                                    std::shared_ptr<miro_sim::MiroModel> model) {
  return std::make_unique<miro_sim::SysexJackPeer>(
      name, miro_sim::kMiroOrder, miro_sim::kMiroId,
      [model](const Bytes& report) { return model->handle(report); });
}

class JackEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!jack_available()) return;
    QSSetLogLevel(2);
    SXSetLogLevel(2);
  }
  void TearDown() override {
    QSCloseDevice();
    SXCloseDevice();
  }
};

TEST_F(JackEndToEnd, BothLibrariesAtOnce) {
  REQUIRE_JACK();
  auto model = std::make_shared<miro_sim::MiroModel>();
  auto miro = start_miro("Tamiro Port", model);
  miro_sim::SysexJackPeer echo("ULVO Tunnel", miro_sim::kTunnelOrder, miro_sim::kTunnelId,
                               [](const Bytes& payload) { return std::vector<Bytes>{payload}; });

  const std::string list = qs_list();
  EXPECT_NE(list.find("] Tamiro Port\n"), std::string::npos) << list;
  EXPECT_NE(list.find("[OUT "), std::string::npos) << list;

  const uint8_t miro_id = 0x7D;
  ASSERT_EQ(QSSetManufacturerId(&miro_id, 1), 0);
  ASSERT_EQ(QSOpenDevice("Tamiro"), 0);
  EXPECT_EQ(QSOpenDevice("Tamiro"), 7);
  ASSERT_EQ(SXOpenDevice("ULVO Tunnel"), 0);
  ASSERT_EQ(SXReadDataFromDevice(&on_tunnel_payload), 0);

  // Neither library lists its own or the other library's client ports.
  for (const std::string& text : {qs_list(), [] {
                                    std::vector<char> buf(8192, 0);
                                    SXEnumDevices(buf.data(), 8192);
                                    return std::string(buf.data());
                                  }()}) {
    EXPECT_EQ(text.find("] in\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("] out\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] ULVO Tunnel\n"), std::string::npos) << text;
  }

  QSDeviceStatus status{};
  ASSERT_TRUE(eventually([&] { return QSReadStatus(&status) == 0; }));
  EXPECT_EQ(status.soc, 87);
  EXPECT_EQ(status.current, 1240);
  QSDeviceInfo info{};
  ASSERT_TRUE(eventually([&] { return QSReadDeviceInfo(&info) == 0; }));
  EXPECT_STREQ(info.manufacturer, "深圳市米罗科技有限公司");
  EXPECT_EQ(info.exception_count, 7);
  std::vector<QSDeviceException> records(64);
  uint32_t count = 0;
  ASSERT_TRUE(eventually([&] {
    return QSReadExceptions(records.data(), 64, &count) == 0 && count == 7;
  })) << count;
  EXPECT_EQ(records[6].record_id, 1006u);
  EXPECT_STREQ(records[1].category, "过温异常");
  QSTimeSyncResult sync{};
  ASSERT_TRUE(eventually([&] { return QSSyncTime(0, &sync) == 0; }));
  EXPECT_GT(sync.device_rtc_s, 5000000u);  // set from the host clock, well past 2026-01-01

  // The tunnel carries payloads of every size in its own framing while libqs4410 is open.
  std::vector<Bytes> sent;
  for (size_t n : {1u, 100u, 512u}) {
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7 + n);
    sent.push_back(payload);
  }
  const bool echoed = eventually([&] {
    {
      std::lock_guard lock(g_inbox.mutex);
      g_inbox.payloads.clear();
    }
    for (const Bytes& payload : sent) {
      if (SXWriteDataToDevice(payload.data(), static_cast<uint32_t>(payload.size()), 1000) != 0) {
        return false;
      }
    }
    g_inbox.wait_for(3);
    std::lock_guard lock(g_inbox.mutex);
    return g_inbox.payloads == sent;
  });
  EXPECT_TRUE(echoed) << g_inbox.payloads.size() << " payloads came back";
  Bytes too_long(513, 1);
  EXPECT_EQ(SXWriteDataToDevice(too_long.data(), 513, 1000), 6);
}

// A request sent at once after the device is opened reaches it: the program's handshake opens
// the port and sends its first message straight away, and has no answer to wait for otherwise.
TEST_F(JackEndToEnd, TheFirstMessageAfterOpeningArrives) {
  REQUIRE_JACK();
  miro_sim::SysexJackPeer echo("ULVO Fresh", miro_sim::kTunnelOrder, miro_sim::kTunnelId,
                               [](const Bytes& payload) { return std::vector<Bytes>{payload}; });
  const Bytes payload{0x55, 0x01, 0x02};
  for (int open = 0; open < 20; ++open) {
    SCOPED_TRACE(open);
    {
      std::lock_guard lock(g_inbox.mutex);
      g_inbox.payloads.clear();
    }
    ASSERT_EQ(SXOpenDevice("ULVO Fresh"), 0);
    ASSERT_EQ(SXReadDataFromDevice(&on_tunnel_payload), 0);
    ASSERT_EQ(SXWriteDataToDevice(payload.data(), static_cast<uint32_t>(payload.size()), 1000), 0);
    EXPECT_TRUE(g_inbox.wait_for(1)) << "the first message was lost";
    ASSERT_EQ(SXCloseDevice(), 0);
  }
}

TEST_F(JackEndToEnd, FaultyDevice) {
  REQUIRE_JACK();
  miro_sim::Config config;
  config.faults.unanswered_page = 3;
  config.faults.short_status = true;
  auto miro = start_miro("USB PB-2", std::make_shared<miro_sim::MiroModel>(config));
  ASSERT_EQ(QSOpenDevice("PB-2"), 0);
  QSDeviceInfo info;
  std::memset(&info, 0x33, sizeof info);
  EXPECT_EQ(QSReadDeviceInfo(&info), 5);
  EXPECT_EQ(info.soc, 0x33);
  QSDeviceStatus status{};
  EXPECT_TRUE(eventually([&] { return QSReadStatus(&status) == 9; }));
  // Raw access: the program's own request path sees every frame through QSReadData.
  static Inbox raw;
  raw.payloads.clear();
  ASSERT_EQ(QSReadData([](const uint8_t* data, uint32_t len) {
              std::lock_guard lock(raw.mutex);
              raw.payloads.emplace_back(data, data + len);
              raw.cv.notify_all();
            }),
            0);
  uint8_t report[64];
  const uint8_t page = 0;
  const uint32_t n = QSBuildReport(0x02, &page, 1, report, 64);
  ASSERT_TRUE(eventually([&] { return QSWriteData(report, n, 1000) == 0 && raw.wait_for(1); }));
  uint8_t type = 0;
  const uint8_t* payload = nullptr;
  uint32_t payload_len = 0;
  ASSERT_EQ(QSParseFrame(raw.payloads[0].data(), static_cast<uint32_t>(raw.payloads[0].size()),
                         &type, nullptr, &payload, &payload_len),
            0);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(payload_len, 41u);
  ASSERT_EQ(QSCloseDevice(), 0);
  EXPECT_EQ(QSReadData(nullptr), 3);
}

TEST(SysexExports, ChecksWithoutADevice) {
  const uint8_t two[2] = {0x01, 0x02};
  EXPECT_EQ(SXSetManufacturerId(two, 2), 6);
  const uint8_t high[1] = {0x80};
  EXPECT_EQ(SXSetManufacturerId(high, 1), 6);
  EXPECT_EQ(QSSetManufacturerId(high, 1), 6);
  EXPECT_EQ(QSSetManufacturerId(nullptr, 1), 6);
  EXPECT_EQ(SXReadDataFromDevice(&on_tunnel_payload), 3);
  EXPECT_EQ(SXCloseDevice(), 3);
  EXPECT_EQ(SXOpenBridge(), 2);
  EXPECT_EQ(SXOpenDeviceByFd(3), 2);
  EXPECT_EQ(QSOpenBridge(), 2);
  EXPECT_EQ(SXOpenDeviceById(SYSEX_NO_PORT, SYSEX_NO_PORT), 6);
  uint8_t buf[4];
  uint32_t count = 9;
  EXPECT_EQ(QSGetWriteBuffer(buf, 4, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SXGetWriteBuffer(nullptr, 4, &count), 6);
  EXPECT_EQ(SXEnumDevices(nullptr, 10), 6);
  const char* check = "123456789";
  EXPECT_EQ(QSCrc16(reinterpret_cast<const uint8_t*>(check), 9), 0x29B1);
  QSDeviceStatus status{};
  EXPECT_EQ(QSReadStatus(&status), 5);
  QSTimeSyncResult sync{};
  EXPECT_EQ(QSSyncTime(0, &sync), 4);
}

}  // namespace
