// The MIRO link end to end: the real libqs4410 talks over a JACK server to the MIRO simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/library_search.hpp"
#include "device/miro/miro_link.hpp"
#include "device/miro/miro_readers.hpp"
#include "device/miro/miro_records.hpp"
#include "tools/devsim/child_process.hpp"

namespace kuvra::device {
namespace {

using namespace std::chrono_literals;

// miro_sim on the test's JACK server, stopped by its PID when the test ends.
class Simulator : public devsim::ChildProcess {
 public:
  explicit Simulator(std::vector<std::string> args)
      : ChildProcess([&] {
          args.insert(args.begin(), MIRO_SIM_PATH);
          return std::move(args);
        }()) {}
};

std::string row(const std::vector<protocol::DataItem>& rows, std::string_view param) {
  for (const auto& item : rows) {
    if (item.param == param) return item.value;
  }
  return "<none>";
}

class MiroEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KUVRA_TEST_JACK") == nullptr) {
      GTEST_SKIP() << "needs the JACK server of scripts/test.sh (KUVRA_TEST_JACK unset)";
    }
    set_resource_dir(QS4410_DIR);
  }

  // A port name of this process only, so suites running side by side never meet.
  std::string unique_port(std::string_view stem) {
    return std::string(stem) + " " + std::to_string(getpid());
  }

  // Under heavy load (many test processes side by side) a request or its answer occasionally
  // goes missing between the library and the simulator. The poll loop rides over such a miss by
  // reading again; the tests do the same for the single reads they check.
  static Result<protocol::RawRealtime> read_status(MiroLink& link) {
    auto status = miro_read_status(link);
    for (int retry = 0; retry < 4 && !status && status.error().ends_with(" 5"); ++retry) {
      status = miro_read_status(link);
    }
    return status;
  }

  // Waits until libqs4410 lists the port; its candidate entry.
  std::optional<MiroCandidate> listed(const std::string& port) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (auto candidates = miro_enumerate()) {
        for (const auto& candidate : *candidates) {
          if (candidate.name == port) return candidate;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
};

TEST_F(MiroEndToEnd, ReadsASimulatedDevice) {
  // Outside UTC+8 the device clock only reads true when its epoch follows the local zone. The
  // zone is set before any library thread runs and stays for the rest of the process.
  setenv("TZ", "EST5", 1);
  tzset();
  const std::string port = unique_port("Tamiro E2E");
  Simulator sim({"--port", port, "--records", "7", "--batch", "5"});
  ASSERT_TRUE(sim.wait_ready(30s));
  const auto candidate = listed(port);
  ASSERT_TRUE(candidate.has_value()) << "the simulator's port is not listed";
  EXPECT_TRUE(candidate->strong);

  EXPECT_EQ(miro_probe_model(port), ProbeOutcome::with_model("MR-4410"));

  MiroLink link;
  ASSERT_TRUE(miro_open(link, port).has_value());
  EXPECT_EQ(miro_probe_model(port), ProbeOutcome::in_use());

  const auto status = read_status(link);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->cell_voltages, (std::vector<std::uint32_t>{3800, 3801}));
  EXPECT_EQ(status->temperatures, (std::vector<std::int16_t>{253}));
  EXPECT_EQ(status->soc, 87);
  EXPECT_EQ(status->soh, 99);
  EXPECT_EQ(status->power, 7600u * 1240 / 1000);
  EXPECT_EQ(status->energy, 87u * 20000 / 100 * 7600 / 1000);
  EXPECT_GE(link.device_clock, 1000u);

  const auto rows = miro_read_device_info(link);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(row(*rows, "生产厂商"), "深圳市米罗科技有限公司");
  EXPECT_EQ(row(*rows, "型号"), "MR-4410");
  EXPECT_EQ(row(*rows, "序列号"), "MR4410A2026000123");
  EXPECT_EQ(row(*rows, "电池厂商"), "宁德新能源");
  EXPECT_EQ(row(*rows, "电池型号"), "ICR18650-26J");
  EXPECT_EQ(row(*rows, "生产日期"), "2026-03-15");
  EXPECT_EQ(row(*rows, "电芯1 编码"), "C1-26A0001234");
  EXPECT_EQ(row(*rows, "电芯2 编码"), "C2-26A0005678");
  EXPECT_EQ(row(*rows, "电芯循环次数"), "42 次");

  const auto cached = miro_read_exceptions(link);
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_EQ(*cached, 7u);
  EXPECT_FALSE(miro_needs_exception_read(link));
  const auto alarms = miro_alarms(link);
  ASSERT_TRUE(alarms.has_value());
  ASSERT_EQ(alarms->size(), 7u);
  EXPECT_TRUE(std::is_sorted(alarms->begin(), alarms->end(), [](const auto& a, const auto& b) {
    return a.timestamp < b.timestamp;
  }));

  const auto synced = miro_sync_time(link);
  ASSERT_TRUE(synced.has_value()) << synced.error();
  ASSERT_TRUE(read_status(link).has_value());
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_NEAR(static_cast<double>(miro_clock_to_unix(link.device_clock)), static_cast<double>(now),
              5.0)
      << "the device clock, set from local time, reads back as the current time";

  miro_close(link);
  EXPECT_FALSE(link.port_open);
  EXPECT_EQ(miro_probe_model(port), ProbeOutcome::with_model("MR-4410"))
      << "the port is free again after close";
}

TEST_F(MiroEndToEnd, ShortStatusAnswerFailsTheStatusRead) {
  const std::string port = unique_port("Tamiro Short");
  Simulator sim({"--port", port, "--short-status"});
  ASSERT_TRUE(sim.wait_ready(30s));
  ASSERT_TRUE(listed(port).has_value());
  MiroLink link;
  ASSERT_TRUE(miro_open(link, port).has_value());
  EXPECT_EQ(read_status(link).error(), "QSReadStatus 失败，错误码 9");
  miro_close(link);
}

}  // namespace
}  // namespace kuvra::device
