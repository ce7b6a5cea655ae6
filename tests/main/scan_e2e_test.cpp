// The scan end to end over the test JACK server: MIRO candidates, MIDI ports and their model
// probes against the simulators, a scan during a connection, and a probe that never answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"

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
  start();
  EXPECT_EQ(call_text("start_scan"), "null");
  ASSERT_TRUE(wait_event("scan://done", 1, 60s));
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
