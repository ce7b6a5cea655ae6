// libqs4410's request engine and readers against the MIRO model behind the in-memory backend;
// answers arrive on the backend's driver thread as they would from a real port.
#include "qs_device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>

#include "capture_log.hpp"
#include "fake_backend.hpp"
#include "miro_model.hpp"
#include "miro_protocol.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kQsId[1] = {0x7D};

Bytes unwrap(const Bytes& message) {
  uint8_t body[protocol::kSysexBufferSize];
  uint8_t payload[protocol::kSysexMaxPayload];
  const size_t m =
      protocol::sysex_parse_payload(message.data(), message.size(), kQsId, 1, body, sizeof body);
  const size_t n =
      protocol::sysex_7bit_decode(protocol::BitOrder::MsbFirst, body, m, payload, sizeof payload);
  return Bytes(payload, payload + n);
}

Bytes wrap(const Bytes& payload) {
  Bytes out(protocol::kSysexBufferSize);
  out.resize(protocol::sysex_encode(protocol::BitOrder::MsbFirst, payload.data(), payload.size(),
                                    kQsId, 1, out.data(), out.size()));
  return out;
}

Bytes frame(uint8_t type, const Bytes& payload) {
  Bytes out(payload.size() + protocol::kFrameOverhead);
  protocol::qs_build_frame(type, 0, payload.data(), payload.size(), out.data(), out.size());
  return out;
}

Bytes status_payload(uint32_t rtc) {
  Bytes p(38, 0);
  p[0] = 50;
  for (int i = 0; i < 4; ++i) p[34 + i] = static_cast<uint8_t>(rtc >> (8 * i));
  return p;
}

// A device written as a function from report to answer frames.
using Device = std::function<std::vector<Bytes>(const Bytes& report)>;

struct QsFixture {
  explicit QsFixture(miro_sim::Config config = {})
      : model(config, [this] { return model_seconds.load(); }),
        port(midi_device::Flavor::Qs4410, protocol::BitOrder::MsbFirst, id, backend, log),
        device(port, qs4410::Timeouts{150, 60, 100}, [] { return uint64_t{1772323205000}; }) {
    backend.inputs = {"Tamiro Port"};
    backend.outputs = {"Tamiro Port"};
    use_device([this](const Bytes& report) { return model.handle(report); });
  }
  // Closing waits for the driver thread, which must not call into a destroyed device.
  ~QsFixture() { device.close(); }
  void use_device(Device answer) {
    backend.set_responder([answer](const Bytes& message) {
      std::vector<Bytes> replies;
      for (const auto& f : answer(unwrap(message))) replies.push_back(wrap(f));
      return replies;
    });
  }
  // The command bytes of every report sent so far.
  std::string commands() {
    std::string out;
    for (const auto& m : backend.sent()) out += std::to_string(unwrap(m).at(0)) + " ";
    return out;
  }
  std::atomic<uint64_t> model_seconds{0};
  midi_device::FakeBackend backend;
  CaptureLog log;
  protocol::ManufacturerId id{kQsId, 1};
  miro_sim::MiroModel model;
  midi_device::MidiPort port;
  qs4410::QsDevice device;
};

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    unsetenv("TZ");
    tzset();
  }
};

TEST(QsReadStatus, ReadsTheDevice) {
  QsFixture f;
  QSDeviceStatus s{};
  EXPECT_EQ(f.device.read_status(&s), 5);  // nothing open
  ASSERT_EQ(f.device.open("Tamiro"), 0);
  EXPECT_EQ(f.device.read_status(nullptr), 6);
  ASSERT_EQ(f.device.read_status(&s), 0);
  EXPECT_EQ(s.soc, 87);
  EXPECT_EQ(s.current, 1240);
  EXPECT_DOUBLE_EQ(s.temperature, 25.3);
  EXPECT_EQ(s.rtc, 1000u);
  EXPECT_EQ(s.soh, 9850);
}

TEST(QsReadStatus, FaultsGiveTheirCodes) {
  struct Case {
    const char* name;
    miro_sim::Faults faults;
    int result;
  } cases[] = {
      {"short status", {.short_status = true}, 9},
      {"wrong frame type", {.wrong_frame_type = true}, 5},
      {"bad CRC", {.bad_crc = true}, 5},
  };
  for (const auto& c : cases) {
    QsFixture f({.faults = c.faults});
    ASSERT_EQ(f.device.open("Tamiro"), 0);
    QSDeviceStatus s;
    std::memset(&s, 0x77, sizeof s);
    EXPECT_EQ(f.device.read_status(&s), c.result) << c.name;
    EXPECT_EQ(s.soc, 0x77) << c.name;  // untouched
  }
}

TEST(QsReadStatus, OtherAnswersReachTheUserCallbackOnly) {
  QsFixture f;
  static std::atomic<int> seen{0};
  seen = 0;
  f.use_device([](const Bytes&) {
    return std::vector<Bytes>{frame(protocol::kTypeExceptionLog, {0, 0})};
  });
  ASSERT_EQ(f.device.open("Tamiro"), 0);
  ASSERT_EQ(f.device.read_data([](const uint8_t*, uint32_t) { ++seen; }), 0);
  QSDeviceStatus s{};
  EXPECT_EQ(f.device.read_status(&s), 5);
  EXPECT_EQ(seen.load(), 1);
  // After the close the callback is gone and reading it back needs an open pair.
  ASSERT_EQ(f.device.close(), 0);
  EXPECT_EQ(f.device.read_data([](const uint8_t*, uint32_t) { ++seen; }), 3);
  ASSERT_EQ(f.device.open("Tamiro"), 0);
  f.backend.deliver_long(wrap(frame(1, status_payload(5))));
  EXPECT_EQ(seen.load(), 1);
}

// Every status field the device information carries over (soh and the clock are not kept).
void expect_status_fields(const QSDeviceInfo& info, const QSDeviceStatus& status) {
  EXPECT_EQ(info.cell_count, status.cell_count);
  EXPECT_EQ(info.capacity, status.capacity);
  EXPECT_EQ(info.current, status.current);
  EXPECT_DOUBLE_EQ(info.temperature, status.temperature);
  EXPECT_EQ(info.opaque_byte, status.opaque_byte);
  EXPECT_EQ(info.cell_voltage[0], status.cell_voltage[0]);
  EXPECT_EQ(info.cell_voltage[1], status.cell_voltage[1]);
  EXPECT_EQ(info.soc, status.soc);
  EXPECT_EQ(info.cycle_count, status.cycle_count);
  EXPECT_EQ(info.voltage, status.voltage);
}

TEST(QsReadDeviceInfo, FullRead) {
  QsFixture f;
  ASSERT_EQ(f.device.open("Tamiro"), 0);
  QSDeviceStatus status{};
  ASSERT_EQ(f.device.read_status(&status), 0);
  QSDeviceInfo info;
  std::memset(&info, 0x77, sizeof info);
  ASSERT_EQ(f.device.read_device_info(&info), 0);
  EXPECT_STREQ(info.manufacturer, "深圳市米罗科技有限公司");
  EXPECT_STREQ(info.model, "MR-4410");
  EXPECT_STREQ(info.serial_number, "MR4410A2026000123");
  EXPECT_STREQ(info.battery_maker, "宁德新能源");
  EXPECT_STREQ(info.battery_model, "ICR18650-26J");
  EXPECT_STREQ(info.production_date, "20260315");
  EXPECT_STREQ(info.cell1_serial, "C1-26A0001234");
  EXPECT_STREQ(info.cell2_serial, "C2-26A0005678");
  EXPECT_STREQ(info.safety_years_text, "5年");
  expect_status_fields(info, status);
  EXPECT_EQ(info.capacity, 20000u);
  EXPECT_EQ(info.cycle_count, 42);
  EXPECT_EQ(info.exception_count, 7);
  EXPECT_EQ(f.commands(), "1 2 2 2 2 2 2 1 ");
}

// A status of 34 bytes is too short to parse: its numbers stay 0, but byte 33 is the count.
TEST(QsReadDeviceInfo, AStatusOf34BytesGivesOnlyTheExceptionCount) {
  QsFixture f({.faults = {.short_status = true}, .exception_records = 9});
  ASSERT_EQ(f.device.open("Tamiro"), 0);
  QSDeviceInfo info;
  std::memset(&info, 0x77, sizeof info);
  ASSERT_EQ(f.device.read_device_info(&info), 0);
  EXPECT_STREQ(info.model, "MR-4410");
  EXPECT_EQ(info.exception_count, 9);
  expect_status_fields(info, QSDeviceStatus{});
}

TEST(QsReadDeviceInfo, Failures) {
  QsFixture unanswered({.faults = {.unanswered_page = 3}});
  ASSERT_EQ(unanswered.device.open("Tamiro"), 0);
  QSDeviceInfo info;
  std::memset(&info, 0x77, sizeof info);
  EXPECT_EQ(unanswered.device.read_device_info(&info), 5);
  EXPECT_EQ(info.cell_count, 0x77);
  EXPECT_EQ(unanswered.commands(), "2 2 2 2 ");

  QsFixture same_index;
  same_index.use_device([](const Bytes&) {
    return std::vector<Bytes>{frame(protocol::kTypeInfoPage, Bytes(41, 0))};
  });
  ASSERT_EQ(same_index.device.open("Tamiro"), 0);
  EXPECT_EQ(same_index.device.read_device_info(&info), 9);
  EXPECT_EQ(info.cell_count, 0x77);

  // Pages without a status answer: the texts alone.
  QsFixture no_status;
  no_status.use_device([&](const Bytes& report) {
    return report[0] == protocol::kInfoPageRequest ? no_status.model.handle(report)
                                                   : std::vector<Bytes>{};
  });
  ASSERT_EQ(no_status.device.open("Tamiro"), 0);
  ASSERT_EQ(no_status.device.read_device_info(&info), 0);
  EXPECT_STREQ(info.model, "MR-4410");
  EXPECT_EQ(info.capacity, 0u);
  EXPECT_EQ(info.exception_count, 0);
}

// The simulated device's exception records hold what a two-cell power bank writes: an
// over-voltage names its cell and carries the highest cell's and the pack's voltage in mV; the
// temperatures are whole degrees Celsius (the program shows them with one decimal), with the
// charging (1) or discharging (2) state. A device records alarms only once it has been made: each
// is after the end of its production day in any time zone.
TEST(QsReadExceptions, TheSimulatedRecordsAreOnesATwoCellPowerBankWrites) {
  QsFixture f;
  ASSERT_EQ(f.device.open("Tamiro"), 0);
  QSDeviceInfo info{};
  ASSERT_EQ(f.device.read_device_info(&info), 0);
  ASSERT_STREQ(info.production_date, "20260315");
  constexpr int64_t kProductionDayEndsEverywhere = 1773662400000;  // 2026-03-16 12:00 UTC
  std::vector<QSDeviceException> out(64);
  uint32_t count = 0;
  ASSERT_EQ(f.device.read_exceptions(out.data(), 64, &count), 0);
  ASSERT_EQ(count, 7u);
  std::set<uint8_t> codes;
  for (uint32_t i = 0; i < count; ++i) {
    const QSDeviceException& e = out[i];
    SCOPED_TRACE(i);
    codes.insert(e.code);
    EXPECT_GT(e.time_ms, kProductionDayEndsEverywhere);
    const int low = static_cast<int16_t>(e.raw_value & 0xFFFF);
    const int high = static_cast<int>(e.raw_value >> 16);
    switch (e.code) {
      case 1:
        EXPECT_TRUE(e.state == 1 || e.state == 2) << "cell " << int{e.state};
        EXPECT_TRUE(low >= 4150 && low <= 4500) << low << " mV";
        EXPECT_TRUE(high >= 2 * 3000 && high <= 2 * 4500 && high > low) << high << " mV in all";
        break;
      case 2:
      case 3: {
        EXPECT_TRUE(e.state == 1 || e.state == 2) << int{e.state};
        const bool over = e.code == 2;
        EXPECT_TRUE(over ? low >= 45 && low <= 90 : low >= -30 && low <= 5)
            << low << " degC, " << (over ? "over" : "under");
        EXPECT_EQ(high, 0);
        break;
      }
      default:
        ADD_FAILURE() << "code " << int{e.code};
    }
  }
  EXPECT_EQ(codes, (std::set<uint8_t>{1, 2, 3})) << "every kind of record";
}

TEST(QsReadExceptions, Batches) {
  struct Case {
    uint32_t records;
    uint32_t batch;
    uint32_t capacity;
    int result;
    uint32_t count;
    size_t requests;
  } cases[] = {
      {100, 5, 64, 0, 64, 13},  // the thirteenth batch fills the last 4 places
      {7, 5, 64, 0, 7, 3},      // 5, 2, then an empty batch ends the read
      {0, 5, 64, 0, 0, 1},
      {7, 5, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    QsFixture f({.faults = {}, .exception_records = c.records, .batch_size = c.batch});
    ASSERT_EQ(f.device.open("Tamiro"), 0);
    std::vector<QSDeviceException> out(64);
    uint32_t count = 99;
    EXPECT_EQ(f.device.read_exceptions(out.data(), c.capacity, &count), c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(f.backend.sent().size(), c.requests) << c.records << "/" << c.capacity;
    if (count > 0) {
      EXPECT_EQ(out[count - 1].record_id, 1000 + count - 1);
    }
  }
  // Silence after some records ends the read with what came.
  QsFixture quiet;
  std::atomic<int> batches{0};
  quiet.use_device([&](const Bytes& report) {
    if (report[0] == protocol::kExceptionLogRequest && batches++ > 0) return std::vector<Bytes>{};
    return quiet.model.handle(report);
  });
  ASSERT_EQ(quiet.device.open("Tamiro"), 0);
  std::vector<QSDeviceException> some(64);
  uint32_t got = 99;
  EXPECT_EQ(quiet.device.read_exceptions(some.data(), 64, &got), 0);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(quiet.commands(), "3 3 ");

  QsFixture silent({.faults = {.wrong_frame_type = true}});
  ASSERT_EQ(silent.device.open("Tamiro"), 0);
  QSDeviceException one[1];
  uint32_t count = 1;
  EXPECT_EQ(silent.device.read_exceptions(one, 1, &count), 5);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(silent.device.read_exceptions(nullptr, 1, &count), 6);
}

TEST(QsSyncTime, SetsTheDeviceClock) {
  for (const char* zone : {"UTC", "CST-8"}) {
    ScopedTz tz(zone);
    QsFixture f;
    ASSERT_EQ(f.device.open("Tamiro"), 0);
    QSTimeSyncResult r{};
    ASSERT_EQ(f.device.sync_time(0, &r), 0) << zone;
    // 2026-03-01 00:00:05 UTC, written to the device in the host's local time.
    const int64_t offset = std::string(zone) == "UTC" ? 0 : 8 * 3600;
    EXPECT_EQ(r.host_epoch_ms, 1772323205000u);
    EXPECT_EQ(r.device_rtc_s, 5097605u + offset);
    EXPECT_EQ(r.drift_s, offset);
    EXPECT_EQ(f.commands(), "1 12 12 1 ");
  }
}

TEST(QsSyncTime, Failures) {
  QsFixture stuck({.faults = {.clock_stuck = true}});
  QSTimeSyncResult r{};
  EXPECT_EQ(stuck.device.sync_time(0, &r), 4);  // nothing open
  ASSERT_EQ(stuck.device.open("Tamiro"), 0);
  EXPECT_EQ(stuck.device.sync_time(0, nullptr), 6);
  EXPECT_EQ(stuck.device.sync_time(1772323205000, &r), 5);
  EXPECT_EQ(stuck.commands(), "1 12 12 1 1 1 1 1 1 1 1 1 1 ");
  EXPECT_EQ(r.device_rtc_s, 0u);
}

// The drift is signed and exact for every host time, up to the top of the 64-bit range.
TEST(QsSyncTime, DriftForHostTimesAcrossTheRange) {
  constexpr uint64_t kEpoch = 1767225600000;
  constexpr uint64_t kTop = UINT64_MAX;
  const struct {
    uint64_t host_ms;
    int64_t drift;
  } cases[] = {
      {1767225000000, 700},  // 600 s before 2026
      {kEpoch, 100},
      {kEpoch + 999, 100},
      {1, 100 + 1767225599},
      {kTop, 100 - static_cast<int64_t>((kTop - kEpoch) / 1000)},
      {kTop - kEpoch + 1, 100 - static_cast<int64_t>((kTop - 2 * kEpoch + 1) / 1000)},
      {uint64_t{1} << 63, 100 - static_cast<int64_t>(((uint64_t{1} << 63) - kEpoch) / 1000)},
  };
  for (const auto& c : cases) {
    QsFixture f;
    std::atomic<uint32_t> rtc{0};
    f.use_device([&](const Bytes& report) {
      if (report[0] == protocol::kClockReport) {
        rtc = 100;
        return std::vector<Bytes>{};
      }
      return std::vector<Bytes>{frame(protocol::kTypeStatus, status_payload(rtc))};
    });
    ASSERT_EQ(f.device.open("Tamiro"), 0);
    QSTimeSyncResult r{};
    ASSERT_EQ(f.device.sync_time(c.host_ms, &r), 0) << c.host_ms;
    EXPECT_EQ(r.host_epoch_ms, c.host_ms);
    EXPECT_EQ(r.drift_s, c.drift) << c.host_ms;
  }
}

// A clock report that cannot be sent gives 4; after the first, the second is not tried.
TEST(QsSyncTime, AClockReportThatCannotBeSent) {
  for (const int failing : {1, 2}) {
    QsFixture f;
    std::atomic<int> reports{0};
    f.backend.send_result = [&](const Bytes& message) -> uint32_t {
      if (unwrap(message).at(0) != protocol::kClockReport) return 0;
      return ++reports == failing ? 5 : 0;
    };
    ASSERT_EQ(f.device.open("Tamiro"), 0);
    QSTimeSyncResult r{};
    r.device_rtc_s = 77;
    EXPECT_EQ(f.device.sync_time(1772323205000, &r), 4) << failing;
    EXPECT_EQ(f.backend.send_attempts(), 1 + failing) << "status request, then the reports";
    EXPECT_EQ(f.commands(), failing == 1 ? "1 " : "1 12 ");
    EXPECT_EQ(r.device_rtc_s, 77u);
  }
}

// An answer that comes after its request timed out is taken into the slot, and the next request
// throws it away when it arms the slot instead of returning it.
TEST(QsRequest, ALateAnswerIsDiscardedByTheNextRequest) {
  QsFixture f;
  std::atomic<bool> answer{false};
  f.use_device([&](const Bytes&) {
    if (!answer) return std::vector<Bytes>{};
    return std::vector<Bytes>{frame(protocol::kTypeStatus, status_payload(222))};
  });
  ASSERT_EQ(f.device.open("Tamiro"), 0);
  QSDeviceStatus s{};
  EXPECT_EQ(f.device.read_status(&s), 5);
  f.backend.deliver_long(wrap(frame(protocol::kTypeStatus, status_payload(111))));
  answer = true;
  ASSERT_EQ(f.device.read_status(&s), 0);
  EXPECT_EQ(s.rtc, 222u);
}

}  // namespace
