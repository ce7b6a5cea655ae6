// The poll loop's MIRO exception refresh against the MIRO simulator over the test JACK server.
#include <gtest/gtest.h>

#include <mutex>

#include "sim_records.hpp"

namespace kuvra::app::testing {
namespace {

// An alarm list or "miro://init" as the core sent it.
struct Sent {
  std::string event;
  std::size_t alarms = 0;
  std::chrono::steady_clock::time_point at;
};

std::vector<std::size_t> sizes(const std::vector<Sent>& lists) {
  std::vector<std::size_t> out;
  for (const auto& list : lists) out.push_back(list.alarms);
  return out;
}

// The refresh period (6 s of real time here) well above what one reading of the log takes.
class MiroRefresh : public DeviceCoreFixture {
 protected:
  MiroRefresh() : DeviceCoreFixture(5.0) {}

  struct Seen {
    std::mutex mutex;
    std::vector<Sent> sent;
  };

  // Connects a simulated MIRO device holding `records` exception records and waits for the end of
  // its post-connect reading.
  void connect_miro(const std::string& records) {
    const std::string port = unique("Tamiro Refresh" + records);
    sim = miro_sim(port, {"--records", records, "--batch", "5"});
    start();
    hooks->set_hook([seen = seen](std::string_view name, const Json& payload) {
      if (name != "alarms://update" && name != "miro://init") return;
      std::lock_guard lock(seen->mutex);
      seen->sent.push_back({std::string(name), payload.size(), std::chrono::steady_clock::now()});
    });
    EXPECT_EQ(call_text("connect_device", connect_args(port, "miro")), connect_answer("MIRO"));
    ASSERT_TRUE(wait_event("miro://init", 2, 30s));
  }

  // The alarm lists sent so far: during the post-connect reading, and by the poll loop after it.
  std::pair<std::vector<Sent>, std::vector<Sent>> alarm_lists() {
    std::lock_guard lock(seen->mutex);
    std::pair<std::vector<Sent>, std::vector<Sent>> lists;
    int inits = 0;
    for (const Sent& s : seen->sent) {
      if (s.event == "miro://init") ++inits;
      if (s.event == "alarms://update") (inits < 2 ? lists.first : lists.second).push_back(s);
    }
    return lists;
  }

  std::unique_ptr<ChildProcess> sim;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST_F(MiroRefresh, AFullyCachedLogIsNotReadAgain) {
  connect_miro("7");
  std::this_thread::sleep_for(7500ms);  // past the first refresh time on the scaled clock
  const auto [after_connect, refreshed] = alarm_lists();
  ASSERT_FALSE(after_connect.empty());
  EXPECT_EQ(after_connect.back().alarms, 7u);
  EXPECT_TRUE(refreshed.empty()) << refreshed.size() << " refreshes";
  EXPECT_FALSE(event_texts("realtime://update").empty());
}

TEST_F(MiroRefresh, RecordsStillMissingAreReadAgainEvery30Seconds) {
  // The device reports 70 records; reading in 64s of batches of 5, the library never gets the one
  // that overflows the first 64, so one stays missing.
  connect_miro("70");
  const auto first = alarm_lists().first.size();
  ASSERT_TRUE(wait_event("alarms://update", first + 2, 30s));
  const auto [after_connect, refreshed] = alarm_lists();
  EXPECT_EQ(sizes(refreshed), (std::vector<std::size_t>{69, 69}));
  ASSERT_EQ(refreshed.size(), 2u);
  // 30 s on the scaled clock apart, less what one reading may take longer than the other.
  EXPECT_GE(refreshed[1].at - refreshed[0].at, 3000ms);
}

}  // namespace
}  // namespace kuvra::app::testing
