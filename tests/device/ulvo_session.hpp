#pragma once
// One whole ULVO session against the simulated device, and the outcomes of its fault knobs, for
// every link that carries ULVO frames. The expected values are the simulated device's record.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "protocol/transport.hpp"
#include "protocol/ulvo/auth.hpp"
#include "protocol/ulvo/queries.hpp"

namespace kuvra::device::testing {

// The simulator's default test key (never a real device's).
inline constexpr std::array<std::uint8_t, 4> kTestKey{0x5A, 0xA5, 0x3C, 0xC3};
inline constexpr std::uint32_t kSetTime = 1767225600;  // 2026-01-01 00:00:00 UTC
// When the simulated device recorded its alarms: 2026-04-01 00:00:00 UTC, after it was made.
inline constexpr std::uint32_t kAlarmTime = 1775001600;

inline protocol::RawRealtime expected_realtime() {
  protocol::RawRealtime r;
  r.cell_voltages = {3700, 3712};
  r.temperatures = {251, 263};
  r.in_types = {2};
  r.in_voltages = {5000};
  r.in_currents = {1500};
  r.out_types = {1, 3};
  r.out_voltages = {9000, 5000};
  r.out_currents = {2000, 500};
  r.power = 20500;
  r.energy = 64380;
  r.soc = 87;
  r.soh = 98;
  return r;
}

// Handshake, set timestamp, realtime, device information, alarms and the connection probe.
inline void expect_full_session(protocol::Transport& link) {
  auto accepted = protocol::authenticate(link, kTestKey);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_TRUE(*accepted);

  auto set = protocol::set_timestamp(link, kSetTime);
  ASSERT_TRUE(set) << set.error();

  auto realtime = protocol::query_realtime(link);
  ASSERT_TRUE(realtime) << realtime.error();
  EXPECT_EQ(*realtime, expected_realtime());

  auto rows = protocol::query_device_info(link);
  ASSERT_TRUE(rows) << rows.error();
  std::map<std::string, std::string> by_label;
  for (const auto& row : *rows) by_label[row.param] = row.value;
  const std::map<std::string, std::string> expected{
      {"生产厂商", "优沃科技"},  // GBK, two parts
      {"型号", "ULVO-P20-SIM"},
      {"序列号", "UV2026SIM0001"},
      {"生产日期", "2026-03-15"},
      {"额定能量", "74000 mWh"},
      {"安全年限", "5 years"},
      {"电池类型", "三元锂"},
      {"电池厂商", "宁德时代"},  // UTF-16LE with its mark, two parts
      {"电池型号", "NCM-21700-SIM"},
      {"电芯循环次数", "123 次"},
      {"协议芯片版本", "1.0.2.3"},
      {"BMS芯片版本", "2.1.0.0"},
      {"固件版本", "3.4.5.6"},
      {"电芯数量", "2"},
      {"电芯1 编码", "ABCG10-0001, XYZG10-2"},  // first text in two parts
      {"电芯1 生产日期", "2026-01-31, 2026-01-31"},
      {"电芯2 编码", "QWERTYG1Y12"},
      {"电芯2 生产日期", "2026-01-30"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(by_label[label], value) << label;
  EXPECT_EQ(by_label["时间戳"].rfind(std::to_string(kSetTime) + " (", 0), 0u) << by_label["时间戳"];

  auto alarms = protocol::query_exceptions(link);
  ASSERT_TRUE(alarms) << alarms.error();
  EXPECT_EQ(*alarms, (std::vector<protocol::AlarmItem>{{1, 2, 4250, 0, kAlarmTime, 1},
                                                       {2, 1, 2950, 0, kAlarmTime, 2},
                                                       {3, 2, 600, 0, kAlarmTime, 1}}));

  // Last: the probe returns as soon as it has the model, while the device goes on sending the
  // rest of its information, which a following request could take for its answer.
  auto model = protocol::query_connection(link);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(*model, "ULVO-P20-SIM");
}

// A device scenario and what the link then shows.
enum class Outcome { FullSession, NoAnswer, Rejected, RealtimeRefused, DiesAfterHandshake };
struct KnobCase {
  const char* scenario;
  Outcome outcome;
};
inline const KnobCase kKnobCases[] = {
    {"split=1", Outcome::FullSession},
    {"split=63", Outcome::FullSession},
    {"split=coalesced\nnoise=9", Outcome::FullSession},
    {"no_end=1", Outcome::FullSession},
    {"reject=2", Outcome::FullSession},
    {"silent=1", Outcome::NoAnswer},
    {"bad_crc=1", Outcome::NoAnswer},
    {"reject=3", Outcome::Rejected},
    {"realtime_status=2", Outcome::RealtimeRefused},
    {"die_after=2", Outcome::DiesAfterHandshake},
};

inline void expect_outcome(protocol::Transport& link, const KnobCase& c,
                           const std::string& timeout_text) {
  SCOPED_TRACE(c.scenario);
  switch (c.outcome) {
    case Outcome::FullSession:
      expect_full_session(link);
      return;
    case Outcome::NoAnswer: {
      auto accepted = protocol::authenticate(link, kTestKey);
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error(), timeout_text);
      return;
    }
    case Outcome::Rejected: {
      auto accepted = protocol::authenticate(link, kTestKey);
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error(), "Authentication failed after retries");
      return;
    }
    case Outcome::RealtimeRefused: {
      auto realtime = protocol::query_realtime(link);
      ASSERT_FALSE(realtime);
      EXPECT_EQ(realtime.error(), "Realtime query failed: 2");
      return;
    }
    case Outcome::DiesAfterHandshake: {
      EXPECT_TRUE(protocol::authenticate(link, kTestKey));
      auto realtime = protocol::query_realtime(link);
      ASSERT_FALSE(realtime);
      EXPECT_EQ(realtime.error(), timeout_text);
      return;
    }
  }
}

}  // namespace kuvra::device::testing
