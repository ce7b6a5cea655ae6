// libsyxpipe's tunnel over the in-memory backend: callback registration across opens and the
// write checks.
#include "syx_device.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "capture_log.hpp"
#include "fake_backend.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kId[3] = {0x00, 0x22, 0x33};
// Reset by every fixture. count_payload adds payload lengths to it, so it counts bytes rather than
// messages.
std::atomic<int> g_received{0};

void count_payload(const uint8_t*, uint32_t len) { g_received += static_cast<int>(len); }

struct SyxFixture {
  SyxFixture() {
    backend.inputs = {"ULVO Port"};
    backend.outputs = {"ULVO Port"};
    g_received = 0;
  }
  ~SyxFixture() { device.close(); }
  midi_device::FakeBackend backend;
  CaptureLog log;
  protocol::ManufacturerId id{kId, 3};
  // Members are built in declaration order. The port needs the backend, log and id declared above
  // it, and the device needs the port.
  midi_device::MidiPort port{midi_device::Flavor::Syxpipe, protocol::BitOrder::LsbFirst, id,
                             backend, log};
  syxpipe::SyxDevice device{port};
};

// Under LsbFirst, header 0x01 gives the first byte its top bit, so the body 0x00 decodes to the
// single byte 0x80.
const Bytes kOneByte = {0xF0, 0x00, 0x22, 0x33, 0x01, 0x00, 0xF7};  // payload 80

TEST(SyxDevice, CallbackLivesUntilClose) {
  SyxFixture f;
  // Before open, read_data returns 3; the same code comes from a write before open and from a
  // second close.
  EXPECT_EQ(f.device.read_data(&count_payload), 3);
  ASSERT_EQ(f.device.open("ULVO"), 0);
  f.backend.deliver_long(kOneByte);  // no callback yet: dropped
  ASSERT_EQ(f.device.read_data(&count_payload), 0);
  f.backend.deliver_long(kOneByte);
  // One message carrying one payload byte raises the count to 1.
  EXPECT_EQ(g_received.load(), 1);
  ASSERT_EQ(f.device.close(), 0);
  EXPECT_EQ(f.device.close(), 3);
  ASSERT_EQ(f.device.open("ULVO"), 0);
  f.backend.deliver_long(kOneByte);  // must be registered again after a new open
  // The count is still 1: the close cleared the callback, so after a reopen it must be registered
  // again.
  EXPECT_EQ(g_received.load(), 1);
}

TEST(SyxDevice, WriteChecks) {
  SyxFixture f;
  const Bytes payload(513, 1);
  EXPECT_EQ(f.device.write(payload.data(), 1, 1000), 3);
  f.backend.outputs = {"Other"};
  ASSERT_EQ(f.device.open("ULVO"), 0);  // input alone
  // 513 bytes is over the payload limit and is refused with 6, as a null buffer is below; with no
  // output port open, a valid length gets 3.
  EXPECT_EQ(f.device.write(payload.data(), 513, 1000), 6);
  EXPECT_EQ(f.device.write(payload.data(), 1, 1000), 3);
  f.device.close();
  f.backend.outputs = {"ULVO Port"};
  ASSERT_EQ(f.device.open("ULVO"), 0);
  // With an output port open, a full 512-byte payload is written and returns 0.
  EXPECT_EQ(f.device.write(payload.data(), 512, 1000), 0);
  EXPECT_EQ(f.device.write(nullptr, 1, 1000), 6);
}

}  // namespace
