/*
 * Drives Ch9347Transport through ch9347_open, write_frame and ch9347_close against the scripted
 * library that Ch9347Fixture loads, where each scenario text picks the device mode and which calls
 * fail. Each test compares the library's call trace since the last take_trace, the error text,
 * is_open and mode, the receive callback the library holds and the pauses recorded on
 * VirtualClock. The later tests add the process-wide gate from library_gate, which a close may
 * have to wait for and which a link opened with hold_gate_for_span keeps from its open to its
 * close.
 */
#include "device/ch9347_transport.hpp"

#include <gtest/gtest.h>

#include "ch9347_fixture.hpp"
#include "virtual_clock.hpp"

namespace kuvra::device {
namespace {

using namespace std::chrono_literals;
using testing::Ch9347Fixture;
using testing::VirtualClock;
using Trace = std::vector<std::string>;

// Every open that gets past OpenDevice starts with these four calls, in this order.
const Trace kOpenHead{"SetDeviceFilter(*,1)", "OpenDevice", "GetDeviceMode", "GetChipClass"};
// Every successful open ends with these, the last being ReadDataFromDevice, after which the
// library holds ch9347_on_receive.
const Trace kOpenTail{"SetDevCfg(500,1)", "ReadDataFromDevice"};

// Concatenates the parts in order; join({kOpenHead, {"SetBaudRate(115200)"}, kOpenTail}) gives the
// seven calls of a mode 0 open.
Trace join(std::initializer_list<Trace> parts) {
  Trace out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Ch9347Fixture, OpenCallSequencePerDeviceMode) {
  struct Case {
    const char* scenario;
    Trace trace;
    std::optional<std::string> error;
    std::int32_t mode_after;
  };
  // Only mode 0 sets the baud rate. When that fails the device is closed again and the open fails
  // with mode -1; when OpenDevice fails nothing more is called, not even CloseDevice.
  const Case cases[] = {
      {"mode=0", join({kOpenHead, {"SetBaudRate(115200)"}, kOpenTail}), std::nullopt, 0},
      {"mode=0\nbaud_fails=1", join({kOpenHead, {"SetBaudRate(115200)", "CloseDevice"}}),
       "CH9347 设置波特率失败 (baudRate=115200)", -1},
      {"mode=3", join({kOpenHead, kOpenTail}), std::nullopt, 3},
      {"mode=5", join({kOpenHead, kOpenTail}), std::nullopt, 5},
      {"open_fails=1",
       {"SetDeviceFilter(*,1)", "OpenDevice"},
       "CH9347OpenDevice 失败（设备未连接或被其它程序占用）",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    scenario(c.scenario);
    VirtualClock clock;
    Ch9347Transport link(options(&clock));
    auto opened = ch9347_open(link);
    EXPECT_EQ(take_trace(), c.trace);
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      EXPECT_TRUE(opened) << opened.error();
    }
    EXPECT_EQ(link.is_open(), !c.error);
    EXPECT_EQ(link.mode(), c.mode_after);
    if (!c.error) {
      EXPECT_EQ(registered_callback(), &ch9347_on_receive);
    }

    ASSERT_TRUE(ch9347_close(link));
    // Closing an opened link calls ReadDataFromDevice again, which swaps in
    // ch9347_discard_receive, then CloseDevice; after a failed open the close calls nothing and
    // still returns true.
    EXPECT_EQ(take_trace(), (c.error ? Trace{} : Trace{"ReadDataFromDevice", "CloseDevice"}));
    if (!c.error) {
      EXPECT_EQ(registered_callback(), &ch9347_discard_receive)
          << "the close leaves the bridge with the callback that drops bytes";
    }
    // The only pause is 50 ms in the close of an opened link; the close inside a failed mode 0
    // open takes none.
    EXPECT_EQ(clock.sleeps, c.error ? std::vector<std::chrono::milliseconds>{}
                                    : std::vector<std::chrono::milliseconds>{50ms});
    EXPECT_FALSE(link.is_open());
    EXPECT_EQ(link.mode(), -1);
  }
}

TEST_F(Ch9347Fixture, WritesInChunksOfTheModesSize) {
  struct Case {
    const char* scenario;
    std::size_t bytes;
    Trace writes;
  };
  const Case cases[] = {
      {"mode=3", 100, {"WriteDataToDevice(0,63,1000)", "WriteDataToDevice(0,37,1000)"}},
      {"mode=0", 100, {"WriteDataToDevice(0,100,1000)"}},
      {"mode=5", 100, {"WriteDataToDevice(0,100,1000)"}},
      {"mode=0", 600, {"WriteDataToDevice(0,512,1000)", "WriteDataToDevice(0,88,1000)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + std::to_string(c.bytes));
    scenario(c.scenario);
    Ch9347Transport link(options());
    ASSERT_TRUE(ch9347_open(link));
    // Drops the open's calls so only the writes are compared.
    take_trace();
    EXPECT_TRUE(link.write_frame(Bytes(c.bytes, 0x01)));
    EXPECT_EQ(take_trace(), c.writes);
    ch9347_close(link);
  }
}

TEST_F(Ch9347Fixture, AChunkIsTriedThreeTimes) {
  // The first chunk fails twice and succeeds on the third try; each failed try is followed by a 20
  // ms pause, so 2 × 20 = 40 ms, and the second chunk goes out once.
  scenario("mode=3\nwrite_failures=2");
  VirtualClock clock;
  Ch9347Transport link(options(&clock));
  ASSERT_TRUE(ch9347_open(link));
  take_trace();
  ASSERT_TRUE(link.write_frame(Bytes(100, 0x01)));
  EXPECT_EQ(take_trace(),
            join({Trace(3, "WriteDataToDevice(0,63,1000)"), {"WriteDataToDevice(0,37,1000)"}}));
  EXPECT_EQ(clock.slept(), 40ms);
  ch9347_close(link);

  // With three failures the frame fails after the third try of the first chunk, the second chunk
  // is never sent, and the pauses add up to 3 × 20 = 60 ms.
  scenario("mode=3\nwrite_failures=3");
  VirtualClock failing_clock;
  Ch9347Transport failing(options(&failing_clock));
  ASSERT_TRUE(ch9347_open(failing));
  take_trace();
  auto written = failing.write_frame(Bytes(100, 0x01));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "CH9347 发送失败（重试 3 次）");
  EXPECT_EQ(take_trace(), Trace(3, "WriteDataToDevice(0,63,1000)"));
  EXPECT_EQ(failing_clock.slept(), 60ms);
  ch9347_close(failing);
}

TEST_F(Ch9347Fixture, ClosedOrUnloadedLinks) {
  Ch9347Transport link(options());
  // An empty frame succeeds before any check for an open device; one byte on a closed link fails.
  EXPECT_TRUE(link.write_frame({})) << "zero bytes need no library";
  auto written = link.write_frame({0xAA});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "CH9347 设备未连接");
  EXPECT_TRUE(ch9347_close(link));
  EXPECT_EQ(take_trace(), Trace{}) << "closing a never-opened link calls nothing";

  testing::TempTree empty;
  LinkOptions nowhere;
  // The only search folder is empty, so the open fails, and the CH9347 not-found text names the
  // library but no folders.
  nowhere.search_dirs = [&] { return std::vector<std::filesystem::path>{empty.root}; };
  Ch9347Transport missing(nowhere);
  auto opened = ch9347_open(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "未找到 CH9347 库 (libCH9347DLL.so)");
}

TEST_F(Ch9347Fixture, BytesReceivedBeforeTheOpenCompletesAreDropped) {
  const Bytes stale{0x55, 0x04, 0x90, 0x01, 0x00, 0xFA};
  // Bytes, and a null pointer with a non-zero length, arrive before any open; the open leaves the
  // buffer empty whatever came before.
  ch9347_on_receive(0, stale.data(), static_cast<std::uint32_t>(stale.size()));
  ch9347_on_receive(0, nullptr, 4);
  Ch9347Transport link(options());
  ASSERT_TRUE(ch9347_open(link));
  EXPECT_EQ(ch9347_rx_buffer().size(), 0u);
  ch9347_close(link);
}

TEST_F(Ch9347Fixture, TheCloseEmptiesTheReceiveBuffer) {
  Ch9347Transport link(options());
  ASSERT_TRUE(ch9347_open(link));
  const Bytes stray{0x00, 0x55};
  // Bytes that arrive while the link is open stay in the buffer until the close clears it.
  ch9347_on_receive(0, stray.data(), static_cast<std::uint32_t>(stray.size()));
  EXPECT_EQ(ch9347_rx_buffer().size(), 2u);
  ASSERT_TRUE(ch9347_close(link));
  EXPECT_EQ(ch9347_rx_buffer().size(), 0u);
}

TEST_F(Ch9347Fixture, ALibraryWithoutTheDeviceFilterExportStillOpens) {
  // This library lacks the device filter export, so the open skips that call and the rest of the
  // sequence is unchanged.
  Ch9347Transport link(options_in(CH9347_STANDIN_NO_FILTER_PATH));
  ASSERT_TRUE(ch9347_open(link));
  EXPECT_EQ(take_trace(CH9347_STANDIN_NO_FILTER_PATH),
            (Trace{"OpenDevice", "GetDeviceMode", "GetChipClass", "SetDevCfg(500,1)",
                   "ReadDataFromDevice"}));
  EXPECT_TRUE(link.is_open());
  EXPECT_TRUE(ch9347_close(link));
  EXPECT_EQ(take_trace(CH9347_STANDIN_NO_FILTER_PATH),
            (Trace{"ReadDataFromDevice", "CloseDevice"}));
}

// A close that cannot take the gate in time still reaches the bridge: the discard callback, the
// pause and the close run as soon as the gate frees, before anyone else gets in.
TEST_F(Ch9347Fixture, ACloseBehindABusyGateCompletesWhenTheGateFrees) {
  // A 10 ms gate wait makes the close give up quickly while this test holds the gate.
  LinkOptions impatient = options();
  impatient.gate_wait = 10ms;
  Ch9347Transport link(impatient);
  ASSERT_TRUE(ch9347_open(link));
  take_trace();
  auto holder = library_gate(DeviceLibrary::Ch9347).acquire(0ms);
  ASSERT_TRUE(holder);
  ::testing::internal::CaptureStderr();
  // The close still reports success and marks the link closed at once, but prints the delay on
  // stderr and leaves the library untouched, still holding ch9347_on_receive.
  EXPECT_TRUE(ch9347_close(link));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ch9347] CH9347 库正被另一个操作占用，等待 10 ms 后仍未释放；"
            "关闭推迟到该库空闲时完成\n");
  EXPECT_FALSE(link.is_open());
  EXPECT_EQ(link.mode(), -1);
  EXPECT_EQ(take_trace(), Trace{});
  EXPECT_EQ(registered_callback(), &ch9347_on_receive);

  // Releasing the gate runs the deferred close, callback swap then CloseDevice, before the next
  // open, which then succeeds on the same link object.
  holder->release();
  EXPECT_EQ(take_trace(), (Trace{"ReadDataFromDevice", "CloseDevice"}));
  EXPECT_EQ(registered_callback(), &ch9347_discard_receive);
  ASSERT_TRUE(ch9347_open(link));
  EXPECT_TRUE(link.is_open());
  EXPECT_TRUE(ch9347_close(link));
}

TEST_F(Ch9347Fixture, ATemporaryLinkHoldsTheGateFromOpenToClose) {
  // A plain link's open and close come first; its close leaves the gate free for the probe.
  Ch9347Transport connection(options());
  ASSERT_TRUE(ch9347_open(connection));
  ASSERT_TRUE(ch9347_close(connection));

  LinkOptions probe_options = options();
  // The probe keeps the gate from its open until its close, so no one else takes it even at zero
  // wait, while its own write still passes.
  probe_options.hold_gate_for_span = true;
  Ch9347Transport probe(probe_options);
  ASSERT_TRUE(ch9347_open(probe));
  EXPECT_FALSE(library_gate(DeviceLibrary::Ch9347).acquire(0ms));
  EXPECT_TRUE(probe.write_frame({0xAA})) << "the probe's own calls pass its gate";

  LinkOptions impatient = options();
  impatient.gate_wait = 10ms;
  Ch9347Transport other(impatient);
  // Another link's open waits its 10 ms and fails with the busy text, without the deferral note a
  // close adds.
  auto blocked = ch9347_open(other);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "CH9347 库正被另一个操作占用，等待 10 ms 后仍未释放");

  ASSERT_TRUE(ch9347_close(probe));
  EXPECT_TRUE(library_gate(DeviceLibrary::Ch9347).acquire(0ms));
}

// Matches "ch9347" anywhere in the name ignoring case; a space inside the chip name or an empty
// name is no match.
TEST(IsCh9347Port, MatchesTheChipNameInAnyCase) {
  EXPECT_TRUE(is_ch9347_port("USB CH9347 MIDI"));
  EXPECT_TRUE(is_ch9347_port("ch9347"));
  EXPECT_TRUE(is_ch9347_port("Adapter cH9347"));
  EXPECT_FALSE(is_ch9347_port("CH934 7"));
  EXPECT_FALSE(is_ch9347_port(""));
}

}  // namespace
}  // namespace kuvra::device
