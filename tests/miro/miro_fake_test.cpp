// The MIRO link and readers against the scripted fake libqs4410 and a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "device/miro/miro_link.hpp"
#include "device/miro/miro_readers.hpp"
#include "device/miro/miro_records.hpp"
#include "fake_clock.hpp"
#include "fake_qs4410.hpp"

namespace kuvra::device {
namespace {

using test::fake_frame;
using test::fake_qs4410;
using test::FakeClock;
using test::Frame;

// Copies the text and pads it with zero bytes up to `size`; text longer than `size` is kept whole.
// For example, "RX300" with size 19 gives 5 text bytes and 14 zeros.
Frame text_bytes(std::string_view text, std::size_t size) {
  Frame bytes(text.begin(), text.end());
  bytes.resize(std::max(size, bytes.size()), 0);
  return bytes;
}

// Page answers by page number; the answer carries the page number first.
using Pages = std::map<std::uint8_t, Frame>;

// Answers only reports of at least two bytes whose first byte is 0x02, reading the second byte as
// the page number. Other reports and unknown pages get no frames, so the request waits out its
// timeout. A report {0x02, 1} with a 40-byte page 1 yields one type-3 frame with a 41-byte
// payload.
std::vector<Frame> page_answer(const Pages& pages, const Frame& report) {
  if (report.size() < 2 || report[0] != 0x02) return {};
  const auto page = pages.find(report[1]);
  if (page == pages.end()) return {};
  Frame payload{page->first};
  payload.insert(payload.end(), page->second.begin(), page->second.end());
  return {fake_frame(3, payload)};
}

std::string row(const std::vector<protocol::DataItem>& rows, std::string_view param) {
  for (const auto& item : rows) {
    if (item.param == param) return item.value;
  }
  return "<none>";
}

// The scripted library is process-wide, so it is reset before and after each test. Otherwise
// answers, results and call logs would carry over between tests.
class MiroFake : public ::testing::Test {
 protected:
  void SetUp() override { fake_qs4410().reset(); }
  void TearDown() override { fake_qs4410().reset(); }

  // Clears the recorded sleeps and the library call log after the open, so later counts and sleep
  // checks see only what the test itself does.
  void open_link(const std::string& port = "Tamiro Port") {
    ASSERT_TRUE(miro_open(link, port).has_value());
    clock.sleeps.clear();
    fake_qs4410().calls.clear();
  }

  // Declared before `link` so the clock exists when the link is constructed with it.
  FakeClock clock;
  MiroLink link{clock};
};

TEST_F(MiroFake, EnumerateClassifiesAndLogs) {
  auto& fake = fake_qs4410();
  // Only "[IN n]" lines become ports: the "[OUT 0]" twin of "Tamiro Port" must not show up twice.
  // "ULVO" names are not MIRO candidates.
  fake.port_list = "[IN 0] Tamiro Port\n[OUT 0] Tamiro Port\n[IN 1] USB PB-2\n[IN 2] ULVO \"X\"\n";
  ::testing::internal::CaptureStderr();
  const auto candidates = miro_enumerate();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(candidates.has_value());
  // "Tamiro Port" is a strong match (true) and "USB PB-2" a weak one (false). The ULVO port is
  // absent from the candidates but is named in the log as left for the other link.
  EXPECT_EQ(*candidates, (std::vector<MiroCandidate>{{"Tamiro Port", true}, {"USB PB-2", false}}));
  EXPECT_NE(log.find("[miro] QSEnumDevices 枚举到 MIDI 端口: [\"Tamiro Port\", \"USB PB-2\", "
                     "\"ULVO \\\\\"X\\\\\"\"]；MIRO 候选: [\"Tamiro Port(强匹配)\", "
                     "\"USB PB-2(弱匹配待确认)\"]；留给 ULVO MIDI: [\"ULVO \\\\\"X\\\\\"\"]\n"),
            std::string::npos)
      << log;

  // A nonzero enumeration code turns the whole listing into an error carrying that code.
  fake.enum_result = 6;
  EXPECT_EQ(miro_enumerate().error(), "QSEnumDevices 失败，错误码 6");
}

// The listing, the probe and the link look where their options point them, as the other links
// do, and not in the program's own folders (where the scripted library lies).
TEST_F(MiroFake, SearchFoldersComeFromTheOptions) {
  // A folder that cannot exist, so the library lookup is bound to fail whichever call makes it.
  const std::filesystem::path nowhere = "/nonexistent/kuvra-miro-dir";
  // The options carry a function that returns the folders to search; every call below uses it
  // instead of the default folders.
  const MiroOptions elsewhere{[&] { return std::vector<std::filesystem::path>{nowhere}; }};
  // The error names the library file and lists each searched folder, so one expected text serves
  // the listing, the open and the connect.
  const std::string not_found =
      "未找到 MIRO 库 (libqs4410.so)，已搜索目录: [\"" + nowhere.string() + "\"]";
  EXPECT_EQ(miro_enumerate(elsewhere).error(), not_found);
  MiroLink pointed{clock, elsewhere};
  EXPECT_EQ(miro_open(pointed, "Tamiro Port").error(), not_found);
  EXPECT_EQ(miro_connect_first(pointed).error(), not_found);
  ::testing::internal::CaptureStderr();
  // The probe has no error channel, so a missing library becomes "no response" and the reason goes
  // only to stderr.
  EXPECT_EQ(miro_probe_model("Tamiro Port", clock, elsewhere), ProbeOutcome::no_response());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(not_found), std::string::npos);
  // No library export may be called when the library was never found.
  EXPECT_TRUE(fake_qs4410().calls.empty());

  const auto here = program_folder();
  ASSERT_TRUE(here.has_value());
  // Pointing the options at the program folder must find the scripted library, proving the options
  // and not a built-in path decide the search.
  const MiroOptions beside{[&] { return std::vector<std::filesystem::path>{*here}; }};
  fake_qs4410().port_list = "[IN 0] Tamiro Port\n";
  EXPECT_TRUE(miro_enumerate(beside).has_value());
  MiroLink found{clock, beside};
  EXPECT_TRUE(miro_open(found, "Tamiro Port").has_value());
  miro_close(found);
}

TEST_F(MiroFake, ProbeOutcomes) {
  // The 0xFF bytes after the model text must be dropped, so the outcome carries just "RX300".
  const Frame model_page = text_bytes("RX300\xFF\xFF", 40);
  struct Case {
    const char* what;
    // A null function leaves the fake's default behaviour after the reset; the default open
    // succeeds, as the "model" case opens only once.
    std::function<std::int32_t(const std::string&)> open;
    std::function<std::vector<Frame>(const Frame&)> answer;
    ProbeOutcome outcome;
    int opens;
    // Virtual milliseconds the probe spends. From the traces, a pass starts with a 300 ms wait, an
    // unanswered read costs 600 ms, reads are 200 ms apart, and the two passes are 300 ms apart.
    long long elapsed_ms;
  };
  const Case cases[] = {
      {"model", nullptr,
       [&](const Frame& r) {
         return page_answer({{1, model_page}}, r);
       },
       ProbeOutcome::with_model("RX300"), 1, 300},
      {"model on the third read", nullptr,
       [&, reads = 0](const Frame& r) mutable {
         // The first two reads go unanswered, costing 2 × (600 + 200) after the 300 ms start. The
         // third read is answered at once.
         return ++reads < 3 ? std::vector<Frame>{} : page_answer({{1, model_page}}, r);
       },
       ProbeOutcome::with_model("RX300"), 1, 300 + 2 * (600 + 200)},
      {"in use", [](const std::string&) { return 7; }, nullptr, ProbeOutcome::in_use(), 1, 0},
      {"busy", [](const std::string&) { return 2; }, nullptr, ProbeOutcome::port_busy(), 2, 300},
      {"silent", nullptr, nullptr, ProbeOutcome::no_response(), 2,
       2 * (300 + 4 * 600 + 3 * 200) + 300},
      {"short page", nullptr,
       [&](const Frame& r) {
         // A 19-byte page is answered at once but refused. Each pass then costs only its 300 ms
         // start and three 200 ms gaps, with no 600 ms timeouts.
         return page_answer({{1, text_bytes("RX300", 19)}}, r);
       },
       ProbeOutcome::no_response(), 2, 2 * (300 + 3 * 200) + 300},
      {"blank model", nullptr,
       [&](const Frame& r) {
         // A model field of only spaces counts as no model, with the same timing as the short
         // page.
         return page_answer({{1, text_bytes("   ", 40)}}, r);
       },
       ProbeOutcome::no_response(), 2, 2 * (300 + 3 * 200) + 300},
  };
  for (const Case& c : cases) {
    auto& fake = fake_qs4410();
    fake.reset();
    fake.open = c.open;
    fake.answer = c.answer;
    // A fresh clock per case, so `elapsed_ms` measures this probe alone.
    FakeClock probe_clock;
    EXPECT_EQ(miro_probe_model("USB PB-2", probe_clock), c.outcome) << c.what;
    EXPECT_EQ(fake.count("QSOpenDevice"), c.opens) << c.what;
    // Every case, including those whose open fails, must set the id 0x7D exactly once and before
    // any open.
    EXPECT_EQ(fake.manufacturer_id, Frame{0x7D}) << c.what;
    EXPECT_EQ(fake.count("QSSetManufacturerId"), 1) << c.what << ": once per probe";
    EXPECT_EQ(fake.calls.front(), "QSSetManufacturerId") << c.what << ": before the first open";
    // Checks that each case leaves no port open, whether it ended by success, failure or silence.
    EXPECT_FALSE(fake.port_open) << c.what << ": every opened port is closed again";
    EXPECT_EQ(probe_clock.elapsed_ms(), c.elapsed_ms) << c.what;
  }
}

TEST_F(MiroFake, ProbeLogsTheHintAfterTwoPasses) {
  auto& fake = fake_qs4410();
  // Every open fails with code 2, so the probe runs both passes and then gives the busy outcome.
  fake.open = [](const std::string&) { return 2; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(miro_probe_model("USB PB-2", clock), ProbeOutcome::port_busy());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Each failed open is logged with its code and a hint about a held port or stuck driver.
  EXPECT_NE(
      log.find("[miro] 型号探测(USB PB-2): QSOpenDevice 失败，错误码 2（端口被占用或驱动卡死）"),
      std::string::npos);
  // After both passes the summary names the PortBusy outcome.
  EXPECT_NE(log.find("[miro] 型号探测(USB PB-2): 2 轮均未读到型号（PortBusy）；端口被其它程序独占"),
            std::string::npos)
      << log;
}

TEST_F(MiroFake, ProbeFailuresBeforeReading) {
  auto& fake = fake_qs4410();
  // A failing manufacturer id stops the probe before any open.
  fake.set_id_result = 6;
  EXPECT_EQ(miro_probe_model("USB PB-2", clock), ProbeOutcome::no_response());
  EXPECT_EQ(fake.count("QSOpenDevice"), 0);

  fake.reset();
  // A name with an embedded NUL byte is refused before any open.
  EXPECT_EQ(miro_probe_model(std::string("A\0B", 3), clock), ProbeOutcome::no_response());
  EXPECT_EQ(fake.count("QSOpenDevice"), 0);

  fake.reset();
  // When the receive callback cannot be registered, each pass closes its port without writing.
  // Hence two closes and no writes.
  fake.read_data_result = 3;
  EXPECT_EQ(miro_probe_model("USB PB-2", clock), ProbeOutcome::no_response());
  EXPECT_EQ(fake.count("QSCloseDevice"), 2);
  EXPECT_EQ(fake.count("QSWriteData"), 0);
}

TEST_F(MiroFake, ConnectFirstOpensOnlyTheFirstStrongCandidate) {
  auto& fake = fake_qs4410();
  fake.port_list = "[IN 0] USB PB\n[IN 1] Tamiro A\n[IN 2] Tamiro B\n";
  // Only "Tamiro A" fails; it is the first strong candidate, so its error ends the connect.
  fake.open = [](const std::string& name) { return name == "Tamiro A" ? 2 : 0; };
  EXPECT_EQ(miro_connect_first(link).error(), "QSOpenDevice 失败，错误码 2（Tamiro A）");
  // Neither "Tamiro B" nor the weak "USB PB" is tried after the first strong candidate fails.
  EXPECT_EQ(fake.opened_names, std::vector<std::string>{"Tamiro A"});

  fake.reset();
  fake.port_list = "[IN 0] USB PB\n[IN 1] Tamiro B\n";
  // With one strong candidate, the weak "USB PB" is skipped and the strong port is opened
  // directly.
  EXPECT_EQ(miro_connect_first(link).value(), "Tamiro B");
  EXPECT_TRUE(link.port_open);
  EXPECT_EQ(link.port_name, "Tamiro B");
}

TEST_F(MiroFake, ConnectFirstProbesWeakCandidatesInOrder) {
  auto& fake = fake_qs4410();
  fake.port_list = "[IN 0] PB 1\n[IN 1] PB 2\n[IN 2] PB 3\n";
  fake.answer = [&](const Frame& report) {
    // Only "PB 2" answers; the other weak ports stay silent.
    if (fake.opened_names.back() != "PB 2") return std::vector<Frame>{};
    return page_answer({{1, text_bytes("RX300", 40)}}, report);
  };
  EXPECT_EQ(miro_connect_first(link).value(), "PB 2");
  // "PB 1" is opened by both probe passes. "PB 2" is opened once by its successful probe and once
  // more as the link itself.
  EXPECT_EQ(fake.opened_names, (std::vector<std::string>{"PB 1", "PB 1", "PB 2", "PB 2"}));
  EXPECT_TRUE(link.port_open);

  miro_close(link);
  fake.reset();
  fake.port_list = "[IN 0] PB 1\n[IN 1] Other\n";
  // The silent weak port and the non-candidate leave nothing to connect, and the link stays
  // closed.
  EXPECT_EQ(miro_connect_first(link).error(), "未发现 MIRO 设备");
  EXPECT_FALSE(link.port_open);
}

TEST_F(MiroFake, OpenAndClose) {
  auto& fake = fake_qs4410();
  // Values left over from an earlier session; the open must reset some of them and keep others.
  link.device_clock = 77;
  link.expected_exception_count = 3;
  link.cycle_count = 9;
  link.alarm_cache.push_back({"r:1", {}});
  ASSERT_TRUE(miro_open(link, "Tamiro Port").has_value());
  EXPECT_EQ(fake.manufacturer_id, Frame{0x7D});
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"QSSetManufacturerId", "QSOpenDevice"}))
      << "the id is set before the open";
  EXPECT_TRUE(link.port_open);
  EXPECT_EQ(link.port_name, "Tamiro Port");
  // A fresh open sets the exception-reading budget to 6; the budget test counts it down from
  // there.
  EXPECT_EQ(link.read_budget, 6u);
  EXPECT_EQ(link.expected_exception_count, 0u);
  EXPECT_EQ(link.cycle_count, 0);
  EXPECT_TRUE(link.alarm_cache.empty());
  EXPECT_EQ(link.device_clock, 77u) << "open keeps the last clock";
  EXPECT_EQ(fake.count("QSReadData"), 0) << "requests register the callback themselves";

  // The port is still open, so the fake answers the second open with code 7, and the error names
  // the port.
  EXPECT_EQ(miro_open(link, "Tamiro Port").error(), "QSOpenDevice 失败，错误码 7（Tamiro Port）");

  miro_close(link);
  EXPECT_FALSE(link.port_open);
  EXPECT_TRUE(link.port_name.empty());
  // Close clears the device clock, although open keeps it.
  EXPECT_EQ(link.device_clock, 0u);
  EXPECT_EQ(link.read_budget, 0u);
  EXPECT_TRUE(link.library.has_value()) << "the library stays bound";
  EXPECT_EQ(fake.count("QSCloseDevice"), 1);
  // A second close on a closed link is a no-op toward the library.
  miro_close(link);
  EXPECT_EQ(fake.count("QSCloseDevice"), 1) << "closing a closed link does not call the library";

  // A name with an embedded NUL is refused with its own message.
  EXPECT_EQ(miro_open(link, std::string("A\0B", 3)).error(), "设备名含非法字符");
  fake.set_id_result = 6;
  // A failing manufacturer id aborts the open, and the link is not marked open.
  EXPECT_EQ(miro_open(link, "Tamiro Port").error(), "QSSetManufacturerId 失败，错误码 6");
  EXPECT_FALSE(link.port_open);
}

// A close that cannot take the gate in time still reaches the library as soon as the gate frees,
// so the next open does not find the port pair still open.
TEST_F(MiroFake, ACloseBehindABusyGateCompletesWhenTheGateFrees) {
  using namespace std::chrono_literals;
  auto& fake = fake_qs4410();
  // Empty folder options and a 10 ms limit on waiting for the library gate.
  MiroLink impatient{clock, MiroOptions{{}, 10ms}};
  ASSERT_TRUE(miro_open(impatient, "Tamiro Port").has_value());
  // Taking the gate with no wait leaves the close below unable to get it within its 10 ms.
  auto holder = acquire_qs4410_gate(0ms);
  ASSERT_TRUE(holder.has_value());
  ::testing::internal::CaptureStderr();
  miro_close(impatient);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[miro] MIRO 库正被另一个操作占用，等待 10 ms 后仍未释放；关闭推迟到该库空闲时完成\n");
  // The link is marked closed at once, even though the library close is still pending.
  EXPECT_FALSE(impatient.port_open);
  EXPECT_TRUE(impatient.port_name.empty());
  EXPECT_EQ(fake.count("QSCloseDevice"), 0);

  // Releasing the gate runs the deferred close, so the reopen below finds the port free.
  holder->release();
  EXPECT_EQ(fake.count("QSCloseDevice"), 1);
  EXPECT_TRUE(miro_open(impatient, "Tamiro Port").has_value());
  miro_close(impatient);
  EXPECT_EQ(fake.count("QSCloseDevice"), 2);
}

TEST_F(MiroFake, RequestTakesTheFirstFrameOfTheExpectedType) {
  auto& fake = fake_qs4410();
  open_link();
  fake.answer = [](const Frame&) {
    // In order: a frame the parser refuses, an empty type-1 frame, a type-2 frame, and two filled
    // type-1 frames.
    return std::vector<Frame>{{test::kBadFrame, 1, 2},
                              fake_frame(1, {}),
                              fake_frame(2, {9}),
                              fake_frame(1, {7, 8}),
                              fake_frame(1, {5})};
  };
  const Frame payload{0x33};
  // The unparseable frame, the empty type-1 frame and the type-2 frame are all passed over, so the
  // first filled type-1 payload {7, 8} is returned.
  EXPECT_EQ(miro_request(*link.library, 0x01, payload, 1, 1500, clock), (Bytes{7, 8}));
  // The report sent is the command byte followed by the payload.
  EXPECT_EQ(fake.reports.back(), (Frame{0x01, 0x33}));
  EXPECT_EQ(miro_rx_queue_length(), 1u) << "later frames wait for the next request";
  // The answers arrive during the write, so the request returns without the virtual clock moving.
  EXPECT_EQ(clock.elapsed_ms(), 0);

  fake.answer = [](const Frame&) {
    return std::vector<Frame>{fake_frame(2, {1}), fake_frame(3, {1})};
  };
  EXPECT_EQ(miro_request(*link.library, 0x01, {}, 1, 1500, clock), std::nullopt);
  // With no type-1 frame, the request waits the full 1500 ms and returns nothing.
  EXPECT_EQ(clock.elapsed_ms(), 1500) << "frames of other types do not end the wait";
  EXPECT_EQ(miro_rx_queue_length(), 0u);
}

TEST_F(MiroFake, RequestFailuresGiveNone) {
  auto& fake = fake_qs4410();
  open_link();
  fake.answer = [](const Frame&) { return std::vector<Frame>{fake_frame(1, {1})}; };
  // Report lengths of 0 and 65 are both refused as a broken build, before anything is written.
  for (const std::uint32_t bad_length : {0u, 65u}) {
    fake.report_length = bad_length;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(miro_request(*link.library, 0x0A, {}, 1, 100, clock), std::nullopt);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[miro] 请求命令 0x0A 失败: QSBuildReport 失败（命令包组装异常）"),
              std::string::npos);
  }
  fake.report_length.reset();
  fake.write_result = 4;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(miro_request(*link.library, 0x01, {}, 1, 100, clock), std::nullopt);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[miro] 请求命令 0x01 失败: QSWriteData 失败，错误码 4"),
            std::string::npos);
  fake.write_result = 0;
  fake.read_data_result = 3;
  EXPECT_EQ(miro_request(*link.library, 0x01, {}, 1, 100, clock), std::nullopt);
  // The failed read registration stops the request before writing. The single write counted is the
  // earlier attempt that failed with code 4.
  EXPECT_EQ(fake.count("QSWriteData"), 1) << "nothing is sent without a receive callback";
}

TEST_F(MiroFake, ReceiveQueueHoldsSixteenFrames) {
  open_link();
  const std::uint8_t frame[] = {1, 2};
  // Seventeen frames are pushed, so one goes over the limit of 16. A null frame and a zero-length
  // frame are also offered; none of these three may add an entry.
  for (int i = 0; i < 17; ++i) miro_on_frame(frame, sizeof frame);
  miro_on_frame(nullptr, 2);
  miro_on_frame(frame, 0);
  EXPECT_EQ(miro_rx_queue_length(), 16u);
  // Nothing answers within 10 virtual ms, and the queue is emptied when the request starts.
  miro_request(*link.library, 0x01, {}, 1, 10, clock);
  EXPECT_EQ(miro_rx_queue_length(), 0u) << "each request starts with an empty queue";
}

// Frames arrive on the driver's thread while the request polls the queue.
TEST_F(MiroFake, AnswersFromAnotherThreadReachTheRequest) {
  auto& fake = fake_qs4410();
  open_link();
  std::vector<std::thread> drivers;
  fake.answer = [&](const Frame&) {
    // The callback is copied into the thread, so the thread keeps calling the one the request
    // registered.
    const QSReceiveCallback callback = fake.callback;
    drivers.emplace_back([callback] {
      for (std::uint8_t i = 0; i < 12; ++i) {
        // Eleven type-2 frames come first and the type-1 frame {11} comes last, so the request has
        // to keep polling while other frames pile up.
        const Frame frame = fake_frame(i < 11 ? 2 : 1, {i});
        callback(frame.data(), static_cast<std::uint32_t>(frame.size()));
      }
    });
    return std::vector<Frame>{};
  };
  for (int round = 0; round < 20; ++round) {
    // Uses the real clock with a long timeout, so the result depends only on the frames arriving
    // from the other thread.
    const auto answer = miro_request(*link.library, 0x01, {}, 1, 60000, system_miro_clock());
    // Joined before the next round, so no driver thread outlives its request or pushes into the
    // next request's queue.
    drivers.back().join();
    EXPECT_EQ(answer, Bytes{11});
  }
}

TEST_F(MiroFake, InfoPageChecksThePageNumber) {
  auto& fake = fake_qs4410();
  open_link();
  // The page frame always carries page number 2.
  fake.answer = [](const Frame&) { return std::vector<Frame>{fake_frame(3, {2, 'A', 'B'})}; };
  EXPECT_EQ(miro_read_info_page(*link.library, 2, clock), (Bytes{'A', 'B'}));
  // Asking for page 1 gets a frame marked page 2, which must be rejected rather than taken as page
  // 1.
  EXPECT_EQ(miro_read_info_page(*link.library, 1, clock), std::nullopt);
  EXPECT_EQ(fake.reports.back(), (Frame{0x02, 0x01}));
}

TEST_F(MiroFake, StatusAndClock) {
  auto& fake = fake_qs4410();
  open_link();
  fake.read_status = [](QSDeviceStatus& s) {
    s.soc = 55, s.voltage = 3800, s.current = 1500, s.rtc = 42;
    return 0;
  };
  const auto raw = miro_read_status(link);
  ASSERT_TRUE(raw.has_value());
  // The power value 5700 equals 3800 × 1500 / 1000.
  EXPECT_EQ(raw->power, 5700u);
  // A successful status read stores its rtc as the link's device clock.
  EXPECT_EQ(link.device_clock, 42u);
  // Without a scripted reader, the fake fails the status read with code 5.
  fake.read_status = nullptr;
  EXPECT_EQ(miro_read_status(link).error(), "QSReadStatus 失败，错误码 5");

  std::vector<std::uint64_t> synced;
  fake.sync_time = [&](std::uint64_t ms) {
    synced.push_back(ms);
    return synced.size() == 1 ? 0 : 5;
  };
  EXPECT_TRUE(miro_sync_time(link).has_value());
  // A wall time 5 s before the epoch must be sent as 0 rather than as a negative or wrapped value.
  clock.wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5000));
  EXPECT_EQ(miro_sync_time(link).error(), "QSSyncTime 失败，错误码 5");
  // The first sync sends the fake clock's default wall time in milliseconds.
  EXPECT_EQ(synced, (std::vector<std::uint64_t>{1'780'000'000'000, 0}));
}

Pages full_pages() {
  // One 240-byte image that is split into six 40-byte pages, numbered 0 to 5.
  Frame block(240, 0);
  const auto put = [&](std::size_t offset, std::string_view text) {
    std::copy(text.begin(), text.end(), block.begin() + offset);
  };
  put(0, "Maker Co");
  put(40, "RX300");
  // Offset 60 lies in page 1, so the serial arrives together with the model.
  put(60, "SN-1");
  // The battery maker is stored as two GBK bytes, and the reader must convert them to the UTF-8
  // text the battery-maker row expects.
  put(92, "\xD6\xD0");  // GBK
  put(124, "BM-7");
  put(144, "2025/03/07");
  put(164, "ABCGCX-1");
  // A lone space in a second cell code field, which the reader must treat as empty, giving a cell
  // count of 1.
  put(188, " ");
  Pages pages;
  for (std::uint8_t page = 0; page < 6; ++page) {
    // Page n holds bytes n×40 to n×40+39 of the image.
    pages[page] = Frame(block.begin() + page * 40, block.begin() + page * 40 + 40);
  }
  return pages;
}

TEST_F(MiroFake, DeviceInfoFromPages) {
  auto& fake = fake_qs4410();
  open_link();
  fake.answer = [](const Frame& report) { return page_answer(full_pages(), report); };
  fake.read_status = [](QSDeviceStatus& s) {
    s.cycle_count = 12, s.rtc = 1;
    return 0;
  };
  const auto rows = miro_read_device_info(link);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(row(*rows, "生产厂商"), "Maker Co");
  EXPECT_EQ(row(*rows, "型号"), "RX300");
  EXPECT_EQ(row(*rows, "序列号"), "SN-1");
  EXPECT_EQ(row(*rows, "电池厂商"), "中");
  EXPECT_EQ(row(*rows, "电池型号"), "BM-7");
  // The slashes of the stored date come out as dashes.
  EXPECT_EQ(row(*rows, "生产日期"), "2025-03-07");
  EXPECT_EQ(row(*rows, "电芯数量"), "1");
  EXPECT_EQ(row(*rows, "电芯1 编码"), "ABCGCX-1");
  EXPECT_EQ(row(*rows, "电芯循环次数"), "12 次");
  // The timestamp row starts with the Unix time of device clock 1, followed by a space.
  EXPECT_EQ(row(*rows, "时间戳").substr(0, 11), std::to_string(miro_clock_to_unix(1)) + " ");
  EXPECT_EQ(link.cycle_count, 12);
  // When all pages arrive, the library's own device-info reader is never called.
  EXPECT_EQ(fake.count("QSReadDeviceInfo"), 0);
}

TEST_F(MiroFake, DeviceInfoFromThreePagesUsesDefaults) {
  auto& fake = fake_qs4410();
  open_link();
  Pages pages = full_pages();
  // Pages 0, 1 and 3 remain. Three pages are enough here, while the next test gives up with two.
  pages.erase(2), pages.erase(4), pages.erase(5);
  // A page of only 0xFF bytes gives the default maker name.
  pages[0] = Frame(40, 0xFF);
  fake.answer = [pages](const Frame& report) { return page_answer(pages, report); };
  link.device_clock = 5;
  const auto rows = miro_read_device_info(link);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(row(*rows, "生产厂商"), "Tamiro");
  EXPECT_EQ(row(*rows, "型号"), "RX300");
  EXPECT_EQ(row(*rows, "序列号"), "SN-1") << "bytes 60..79 came with page 1";
  EXPECT_EQ(row(*rows, "电池厂商"), "Unknown");
  EXPECT_EQ(row(*rows, "电芯数量"), "<none>");
  EXPECT_EQ(row(*rows, "时间戳").substr(0, 11), std::to_string(miro_clock_to_unix(5)) + " ")
      << "a failed status tail keeps the last clock";
  // Each answered page takes one write, and each of the three missing pages takes two.
  EXPECT_EQ(fake.count("QSWriteData"), 3 + 3 * 2);
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 80), 6);
}

TEST_F(MiroFake, DeviceInfoFallsBackToTheLibraryReader) {
  auto& fake = fake_qs4410();
  open_link();
  Pages pages = full_pages();
  fake.answer = [&](const Frame& report) {
    // Only pages 0 and 1 are answered, too few for the page reader, so it falls back to the
    // library reader.
    return report[1] < 2 ? page_answer(pages, report) : std::vector<Frame>{};
  };
  int tries = 0;
  fake.read_device_info = [&](QSDeviceInfo& info) {
    // The first two library reads fail with code 5; the third fills the record.
    if (++tries < 3) return 5;
    std::strcpy(info.manufacturer, " Maker ");
    std::strcpy(info.model, "RX9");
    std::strcpy(info.production_date, "2025/03/07");
    std::strcpy(info.cell2_serial, " XYZGA5-0001 ");
    info.cycle_count = 33;
    return 0;
  };
  fake.read_status = [](QSDeviceStatus& s) {
    s.rtc = 0;
    return 0;
  };
  link.device_clock = 5;
  ::testing::internal::CaptureStderr();
  const auto rows = miro_read_device_info(link);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_NE(
      log.find("[miro] 产测信息仅读到 2 / 6 页，放弃本次读取\n[miro] 逐页读产测信息失败，回退 "
               "QSReadDeviceInfo\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(row(*rows, "生产厂商"), " Maker ") << "the library's texts are taken unchanged";
  EXPECT_EQ(row(*rows, "序列号"), "");
  EXPECT_EQ(row(*rows, "生产日期"), "2025/03/07");
  // Unlike the maker text, the cell code loses its surrounding spaces.
  EXPECT_EQ(row(*rows, "电芯1 编码"), "XYZGA5-0001");
  // The cell date is derived from the cell code, as the row shows.
  EXPECT_EQ(row(*rows, "电芯1 生产日期"), "2026-10-05");
  EXPECT_EQ(row(*rows, "电芯循环次数"), "33 次");
  EXPECT_EQ(row(*rows, "时间戳"), "未获取") << "a status clock of 0 clears the clock";
  EXPECT_EQ(link.device_clock, 0u);
  // Two 300 ms sleeps are recorded, one for each failed library read.
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 300), 2);

  fake.read_device_info = nullptr;
  fake.calls.clear();
  EXPECT_EQ(miro_read_device_info(link).error(), "QSReadDeviceInfo 失败，错误码 5");
  // The library reader is tried three times before its error is returned.
  EXPECT_EQ(fake.count("QSReadDeviceInfo"), 3);
}

// A device holding `records`; each QSReadExceptions call hands out the batch `batches(call)`.
struct ExceptionDevice {
  std::function<std::vector<QSDeviceException>(int call)> batches;
  // Placed at byte 33 of the type-1 status answer to a 0x01 report; the reader takes it as the
  // count the device claims.
  std::uint8_t reported_count = 0;
  int calls = 0;

  // The lambdas hold `this`, so the device must outlive every read that uses the fake. Each read
  // advances the clock by `pass_ms` when a clock is given, and `batches` receives the 1-based call
  // number.
  void install(FakeClock* clock = nullptr, long long pass_ms = 0) {
    auto& fake = fake_qs4410();
    fake.answer = [this](const Frame& report) {
      if (report[0] != 0x01) return std::vector<Frame>{};
      Frame status(38, 0);
      status[33] = reported_count;
      return std::vector<Frame>{fake_frame(1, status)};
    };
    fake.read_exceptions = [this, clock, pass_ms](QSDeviceException* out, std::uint32_t capacity,
                                                  std::uint32_t& count) {
      if (clock) clock->advance(std::chrono::milliseconds(pass_ms));
      const auto batch = batches(++calls);
      // Never copies more records than the caller's capacity allows.
      count = static_cast<std::uint32_t>(std::min<std::size_t>(batch.size(), capacity));
      std::copy_n(batch.begin(), count, out);
      return 0;
    };
  }
};

// A record with code 2; every field not set here is zero.
QSDeviceException record(std::uint32_t id, std::int64_t time_ms = 1000) {
  QSDeviceException r{};
  r.record_id = id;
  r.code = 2;
  r.time_ms = time_ms;
  return r;
}

TEST_F(MiroFake, ExceptionsAreDeduplicated) {
  open_link();
  ExceptionDevice device;
  // The repeated id 5 must be cached once. Id 0 gets a key built from its content instead of its
  // id.
  device.batches = [](int) { return std::vector{record(5), record(5), record(0)}; };
  device.install();
  EXPECT_EQ(miro_read_exceptions(link).value(), 2u);
  // Pass 1 adds two records, and passes 2 and 3 add nothing, which ends the run.
  EXPECT_EQ(device.calls, 3) << "without a reported count two passes without news end it";
  ASSERT_EQ(link.alarm_cache.size(), 2u);
  EXPECT_EQ(link.alarm_cache[0].dedup_key, "r:5");
  EXPECT_EQ(link.alarm_cache[1].dedup_key, "c:2:1000:0:0");
  // One 150 ms sleep separates each pair of passes.
  EXPECT_EQ(std::count(clock.sleeps.begin(), clock.sleeps.end(), 150), 2);
}

TEST_F(MiroFake, ExceptionPassesAreLogged) {
  open_link();
  ExceptionDevice device;
  device.reported_count = 30;
  device.batches = [](int) {
    std::vector<QSDeviceException> batch{record(100, 5999)};
    // A record with code 1, state 3 and a raw value, to check how each field is formatted in the
    // log.
    batch[0].code = 1, batch[0].state = 3, batch[0].raw_value = 0x0F0A1068;
    for (std::uint32_t id = 1; id < 30; ++id) batch.push_back(record(id));
    return batch;
  };
  device.install();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(miro_read_exceptions(link).value(), 30u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[miro] 异常记录第 1 轮：本轮 30 条，新增 30，累积 30/30 条\n"
                     "[miro] 异常原始（本轮 30 条，前 24 条）: "
                     "#0[id=100,t=1,i=3,d=0xF0A1068,ts=5999] #1[id=1,t=2,i=0,d=0x0,ts=1000] "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" #23[id=23,t=2,i=0,d=0x0,ts=1000]\n"), std::string::npos) << log;
  // The raw dump stops after 24 of the 30 records.
  EXPECT_EQ(log.find("#24["), std::string::npos) << "at most 24 records are shown";
  EXPECT_NE(log.find("[miro] 异常记录第 3 轮：本轮 30 条，新增 0，累积 30/30 条\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("异常原始", log.find("异常原始") + 1), std::string::npos)
      << "raw records are shown for the first pass only";
  // Even with all 30 reported records read on pass 1, two more passes run before stopping.
  EXPECT_EQ(device.calls, 3);
}

TEST_F(MiroFake, ExceptionPassLimits) {
  const struct {
    const char* what;
    std::uint8_t reported;
    std::function<std::vector<QSDeviceException>(int)> batches;
    long long pass_ms;
    int passes;
    std::uint32_t expected;
  } cases[] = {
      {"reported 10, only 4 arrive", 10,
       [](int) {
         return std::vector{record(1), record(2), record(3), record(4)};
       },
       0, 5, 10},
      {"all reported records read", 4,
       [](int) {
         return std::vector{record(1), record(2), record(3), record(4)};
       },
       0, 3, 4},
      {"new records every pass", 0,
       [](int call) { return std::vector{record(static_cast<std::uint32_t>(call))}; }, 0, 12, 0},
      {"a new record resets the count of passes without news", 0,
       [](int call) { return std::vector{record(call < 3 ? 1 : 2)}; }, 0, 5, 0},
      {"25 s cap", 0,
       [](int call) { return std::vector{record(static_cast<std::uint32_t>(call))}; }, 3000, 8, 0},
  };
  for (const auto& c : cases) {
    fake_qs4410().reset();
    FakeClock case_clock;
    MiroLink case_link{case_clock};
    ASSERT_TRUE(miro_open(case_link, "Tamiro").has_value());
    ExceptionDevice device;
    device.reported_count = c.reported;
    device.batches = c.batches;
    device.install(&case_clock, c.pass_ms);
    EXPECT_TRUE(miro_read_exceptions(case_link).has_value()) << c.what;
    EXPECT_EQ(device.calls, c.passes) << c.what;
    EXPECT_EQ(case_link.expected_exception_count, c.expected) << c.what;
  }
}

TEST_F(MiroFake, ExceptionFailuresAreRetriedTwice) {
  auto& fake = fake_qs4410();
  open_link();
  fake.read_exceptions = [](QSDeviceException*, std::uint32_t, std::uint32_t&) { return 5; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(miro_read_exceptions(link).error(), "QSReadExceptions 失败，错误码 5");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.count("QSReadExceptions"), 3);
  // The fake has no scripted answer, so the count request waits 1500 ms. The three failed passes
  // are 150 ms apart.
  EXPECT_EQ(clock.elapsed_ms(), 1500 + 2 * 150)
      << "an unanswered count request waits 1500 ms; failed passes are 150 ms apart";
  EXPECT_NE(
      log.find("[miro] 异常记录第 1 轮读取失败（QSReadExceptions 失败，错误码 5），已累积 0/0 条"),
      std::string::npos);
  EXPECT_EQ(log.find("读取失败", log.find("读取失败") + 1), std::string::npos)
      << "the same failure is logged once per run";

  link.alarm_cache.push_back({"r:1", {}});
  // A failing run still succeeds when the cache already holds a record, returning the cached
  // count.
  EXPECT_EQ(miro_read_exceptions(link).value(), 1u) << "cached records make the run succeed";

  // A success between failures restores the retry allowance.
  int call = 0;
  fake.read_exceptions = [&](QSDeviceException* out, std::uint32_t, std::uint32_t& count) {
    ++call;
    if (call == 3) {
      out[0] = record(9);
      count = 1;
      return 0;
    }
    // Calls 1, 2, 4 and 5 fail, call 3 brings record 9, and calls 6 and 7 succeed with no news.
    // That makes seven calls, leaving r:1 and r:9 in the cache.
    return call < 6 ? 5 : 0;
  };
  fake.calls.clear();
  EXPECT_EQ(miro_read_exceptions(link).value(), 2u);
  EXPECT_EQ(fake.count("QSReadExceptions"), 7) << "failures after the success are retried again";
}

TEST_F(MiroFake, ExceptionReadingBudget) {
  open_link();
  ExceptionDevice device;
  device.batches = [](int) { return std::vector<QSDeviceException>{}; };
  device.install();
  // Six reads count the budget down from 6 to 0. The unsigned loop stops when `expected` wraps
  // past 0.
  for (std::uint32_t expected = 5; expected + 1 > 0; --expected) {
    miro_read_exceptions(link);
    EXPECT_EQ(link.read_budget, expected);
  }
  miro_read_exceptions(link);
  EXPECT_EQ(link.read_budget, 0u) << "the budget never goes below 0";
}

TEST_F(MiroFake, AlarmsReadOnceAndSortByTime) {
  open_link();
  ExceptionDevice device;
  device.batches = [](int) {
    return std::vector{record(1, 30'000), record(2, 10'000), record(3, 30'000), record(4, 20'000)};
  };
  device.install();
  const auto alarms = miro_alarms(link);
  ASSERT_TRUE(alarms.has_value());
  std::vector<std::uint32_t> times;
  for (const auto& alarm : *alarms) times.push_back(alarm.timestamp);
  // Record times in milliseconds come out as seconds, sorted in ascending order.
  EXPECT_EQ(times, (std::vector<std::uint32_t>{10, 20, 30, 30}));
  const int reads = device.calls;
  EXPECT_TRUE(miro_alarms(link).has_value());
  EXPECT_EQ(device.calls, reads) << "a filled cache is answered without reading";
  // Once the cache is filled, no further exception read is called for.
  EXPECT_FALSE(miro_needs_exception_read(link));
}

}  // namespace
}  // namespace kuvra::device
