// The MIDI port layer against the in-memory backend: listing, opening, sending, receiving and
// closing in both libraries' flavours.
#include "midi_port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "capture_log.hpp"
#include "fake_backend.hpp"
#include "jack_port_names.hpp"

namespace {

using midi_device::FakeBackend;
using midi_device::Flavor;
using Bytes = std::vector<uint8_t>;
// This value as an open_device_by_id number means no port on that side.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// The mutex guards frames, and get returns a copy, so the test can check the frames while another
// thread delivers them.
struct Collector : midi_device::FrameHandler {
  void on_frame(const uint8_t* data, uint32_t len) override {
    std::lock_guard lock(mutex);
    frames.emplace_back(data, data + len);
  }
  std::vector<Bytes> get() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::mutex mutex;
  std::vector<Bytes> frames;
};

// One library's port layer over a fake MIDI system.
struct Fixture {
  // libsyxpipe's flavour uses a three-byte id with LSB-first bit order, and libqs4410's a one-byte
  // id with MSB-first. id, backend and log are declared before port, which is given them, so they
  // are built first.
  explicit Fixture(Flavor flavor)
      : id(flavor == Flavor::Syxpipe ? kSyxId : kQsId, flavor == Flavor::Syxpipe ? 3 : 1),
        port(
            flavor,
            flavor == Flavor::Syxpipe ? protocol::BitOrder::LsbFirst : protocol::BitOrder::MsbFirst,
            id, backend, log) {
    // "Other" exists only as an output, so opening it gives a pair without an input.
    backend.inputs = {"Tamiro Port", "USB PB-2"};
    backend.outputs = {"Tamiro Port", "USB PB-2", "Other"};
  }
  // Any pair a test left open is closed before the members go away.
  ~Fixture() { port.close_device(); }
  std::string list(uint32_t size = 8192) {
    // Filling with 'X' would expose a missing terminator. The returned text stops at the first
    // NUL.
    std::vector<char> buf(size, 'X');
    EXPECT_EQ(port.enum_devices(buf.data(), size), 0);
    return buf.data();
  }
  static constexpr uint8_t kSyxId[3] = {0x00, 0x22, 0x33};
  static constexpr uint8_t kQsId[1] = {0x7D};
  FakeBackend backend;
  CaptureLog log;
  protocol::ManufacturerId id;
  midi_device::MidiPort port;
};

TEST(MidiPortList, FormatAndTruncation) {
  Fixture f(Flavor::Syxpipe);
  // The empty entry is left out of the listing, but USB PB-2 keeps its index 2.
  f.backend.inputs = {"Tamiro Port", std::nullopt, "USB PB-2"};
  const std::string full =
      "[IN 0] Tamiro Port\n[IN 2] USB PB-2\n[OUT 0] Tamiro Port\n"
      "[OUT 1] USB PB-2\n[OUT 2] Other\n";
  EXPECT_EQ(f.list(), full);
  // A size of 8 gives the first 7 characters plus the terminator; a size of 1 gives only the
  // terminator.
  EXPECT_EQ(f.list(8), full.substr(0, 7));
  EXPECT_EQ(f.list(1), "");
  char buf[4];
  // A null buffer or a zero size is refused with 6.
  EXPECT_EQ(f.port.enum_devices(nullptr, 4), 6);
  EXPECT_EQ(f.port.enum_devices(buf, 0), 6);
}

// With no inputs, libsyxpipe's flavour lists nothing at all, while libqs4410's still lists the
// outputs.
TEST(MidiPortList, NoInputPorts) {
  Fixture syx(Flavor::Syxpipe);
  syx.backend.inputs.clear();
  EXPECT_EQ(syx.list(), "");
  Fixture qs(Flavor::Qs4410);
  qs.backend.inputs.clear();
  EXPECT_EQ(qs.list(), "[OUT 0] Tamiro Port\n[OUT 1] USB PB-2\n[OUT 2] Other\n");
}

// Matching is by case-sensitive substring, and each side matches on its own. "Other" opens only
// output 2. A null or empty name opens the first ports, and no match returns 1.
TEST(MidiPortOpen, ByNameCases) {
  struct Case {
    const char* name;
    int result;
    int in;
    int out;
  } cases[] = {
      {"Tamiro", 0, 0, 0},    {"PB-2", 0, 1, 1},  {"Other", 0, -1, 2}, {"tamiro", 1, -1, -1},
      {"Missing", 1, -1, -1}, {nullptr, 0, 0, 0}, {"", 0, 0, 0},
  };
  for (Flavor flavor : {Flavor::Syxpipe, Flavor::Qs4410}) {
    for (const auto& c : cases) {
      Fixture f(flavor);
      EXPECT_EQ(f.port.open_device(c.name), c.result) << (c.name ? c.name : "(null)");
      EXPECT_EQ(f.backend.opened_input(), c.in) << (c.name ? c.name : "(null)");
      EXPECT_EQ(f.backend.opened_output(), c.out) << (c.name ? c.name : "(null)");
      EXPECT_EQ(f.port.is_opened(), c.result == 0);
    }
  }
}

// Even a null name fails with 1 when there is no port to take as the first.
TEST(MidiPortOpen, NoPortsAtAll) {
  Fixture f(Flavor::Syxpipe);
  f.backend.inputs.clear();
  f.backend.outputs.clear();
  EXPECT_EQ(f.port.open_device(nullptr), 1);
  EXPECT_TRUE(f.log.has("1 MidiDevice: No matching device found"));
}

// A system that cannot be reached is not one without ports: a listing fails with code 2 and an
// empty text, and no open opens anything of a pair (by name, by the first ports, by numbers).
TEST(MidiPortUnreachable, ListingFailsAndNothingOpens) {
  // Only open_device_by_id with two kNone numbers gives 6, because it is refused before the system
  // is asked. Every other call gives 2, and once the system is reachable again an open succeeds.
  for (Flavor flavor : {Flavor::Syxpipe, Flavor::Qs4410}) {
    Fixture f(flavor);
    f.backend.reachable = false;
    std::vector<char> buf(64, 'X');
    EXPECT_EQ(f.port.enum_devices(buf.data(), 64), 2);
    EXPECT_STREQ(buf.data(), "");
    EXPECT_EQ(f.port.open_device("Tamiro"), 2);
    EXPECT_EQ(f.port.open_device(nullptr), 2);
    EXPECT_EQ(f.port.open_device_by_id(0, 0), 2);
    EXPECT_EQ(f.port.open_device_by_id(kNone, kNone), 6);
    EXPECT_FALSE(f.port.is_opened());
    EXPECT_EQ(f.backend.opened_input(), -1);
    EXPECT_EQ(f.backend.opened_output(), -1);
    f.backend.reachable = true;
    EXPECT_EQ(f.port.open_device("Tamiro"), 0);
  }
}

// CaptureLog lines read "level tag: text". libsyxpipe's flavour logs the search step by step;
// libqs4410's logs only two lines and prints a null name as '(null)'.
TEST(MidiPortOpen, LogLinesOfEachFlavour) {
  Fixture syx(Flavor::Syxpipe);
  ASSERT_EQ(syx.port.open_device("PB-2"), 0);
  for (const char* line :
       {"3 MidiDevice: Searching for device with substring: 'PB-2'",
        "4 MidiDevice: Found 2 MIDI input devices", "4 MidiDevice:   [IN 0] Tamiro Port",
        "3 MidiDevice: Matched MIDI input: [IN 1] USB PB-2",
        "3 MidiDevice: Matched MIDI output: [OUT 1] USB PB-2",
        "3 MidiDevice: Opening MIDI input: USB PB-2 (ID=1)",
        "3 MidiDevice: Device opened: IN='USB PB-2' OUT='USB PB-2'"}) {
    EXPECT_TRUE(syx.log.has(line)) << line;
  }
  Fixture qs(Flavor::Qs4410);
  ASSERT_EQ(qs.port.open_device(nullptr), 0);
  EXPECT_EQ(qs.log.lines(),
            (std::vector<std::string>{"3 QsDevice: Searching for MIDI device: '(null)'",
                                      "3 QsDevice: MIDI device opened: IN='' OUT=''"}));
}

// Open failures return 2 in both flavours. Input failures leave no input open, and a send on the
// failed pair returns 3.
TEST(MidiPortOpen, FailuresLeaveNothingOpen) {
  for (Flavor flavor : {Flavor::Syxpipe, Flavor::Qs4410}) {
    Fixture in_fails(flavor);
    in_fails.backend.open_input_error = 11;
    EXPECT_EQ(in_fails.port.open_device("Tamiro"), 2);
    Fixture start_fails(flavor);
    start_fails.backend.start_input_error = 12;
    EXPECT_EQ(start_fails.port.open_device("Tamiro"), 2);
    EXPECT_EQ(start_fails.backend.opened_input(), -1);
    Fixture out_fails(flavor);
    out_fails.backend.open_output_error = 13;
    EXPECT_EQ(out_fails.port.open_device("Tamiro"), 2);
    EXPECT_EQ(out_fails.backend.opened_input(), -1);
    EXPECT_FALSE(out_fails.port.is_opened());
    EXPECT_EQ(out_fails.port.send_data(Bytes{1}.data(), 1, 100), 3);
  }
  Fixture syx(Flavor::Syxpipe);
  syx.backend.open_output_error = 13;
  syx.port.open_device("Tamiro");
  EXPECT_TRUE(syx.log.has("1 MidiDevice: Failed to open MIDI output device: 13"));
  Fixture qs(Flavor::Qs4410);
  qs.backend.open_input_error = 11;
  qs.port.open_device("Tamiro");
  EXPECT_TRUE(qs.log.has("1 QsDevice: midiInOpen failed 11"));
}

// After an output failure the open input is closed again: stopped first by libsyxpipe's layer,
// closed without a stop by libqs4410's.
TEST(MidiPortOpen, OutputFailureClosesTheInputAsEachFlavourDoes) {
  // input_closes records, for each close of the input, whether it was stopped first.
  for (const auto& [flavor, stopped] :
       {std::pair{Flavor::Syxpipe, true}, std::pair{Flavor::Qs4410, false}}) {
    Fixture f(flavor);
    f.backend.open_output_error = 13;
    EXPECT_EQ(f.port.open_device("Tamiro"), 2);
    EXPECT_EQ(f.backend.input_closes(), std::vector<bool>{stopped});
  }
}

// A second open by name while a pair is open returns 7 and keeps the first pair.
TEST(MidiPortOpen, SecondOpenByNameAndById) {
  Fixture f(Flavor::Syxpipe);
  ASSERT_EQ(f.port.open_device("Tamiro"), 0);
  EXPECT_EQ(f.port.open_device("PB-2"), 7);
  EXPECT_EQ(f.backend.opened_input(), 0);
  // By numbers closes the open pair first.
  EXPECT_EQ(f.port.open_device_by_id(1, 1), 0);
  EXPECT_EQ(f.backend.opened_input(), 1);
  EXPECT_EQ(f.backend.opened_output(), 1);
  EXPECT_TRUE(
      f.log.has("2 MidiDevice: open_device_by_id: device still marked open, closing first"));
  EXPECT_TRUE(f.log.has("3 MidiDevice: Device opened by ID: IN=1 OUT=1"));
}

// A refusal with 6 happens when no given number names an existing port. Numbers past the end are
// skipped: outputs run 0..2 and inputs 0..1, so {9, 1} opens input 1 only. The output comes first
// in the call.
TEST(MidiPortOpen, ByIdCases) {
  struct Case {
    uint32_t out;
    uint32_t in;
    int result;
    int opened_out;
    int opened_in;
  } cases[] = {
      {kNone, kNone, 6, -1, -1}, {5, kNone, 6, -1, -1}, {7, 9, 6, -1, -1},  // nothing: refused
      {2, kNone, 0, 2, -1},      {kNone, 1, 0, -1, 1},  {0, 1, 0, 0, 1},
      {9, 1, 0, -1, 1},  // a number past the last port is skipped
  };
  for (Flavor flavor : {Flavor::Syxpipe, Flavor::Qs4410}) {
    for (const auto& c : cases) {
      Fixture f(flavor);
      EXPECT_EQ(f.port.open_device_by_id(c.out, c.in), c.result) << c.out << " " << c.in;
      EXPECT_EQ(f.port.is_opened(), c.result == 0);
      EXPECT_EQ(f.backend.opened_output(), c.opened_out) << c.out << " " << c.in;
      EXPECT_EQ(f.backend.opened_input(), c.opened_in) << c.out << " " << c.in;
      if (c.result != 0) continue;
      // The success line names the numbers as they were given, input first.
      const std::string numbers = std::to_string(c.in) + " OUT=" + std::to_string(c.out);
      EXPECT_TRUE(f.log.has(flavor == Flavor::Syxpipe
                                ? "3 MidiDevice: Device opened by ID: IN=" + numbers
                                : "3 QsDevice: MIDI device opened by ID IN=" + numbers))
          << numbers;
    }
    // A failed input start is a failed open in both flavours.
    Fixture f(flavor);
    f.backend.start_input_error = 5;
    EXPECT_EQ(f.port.open_device_by_id(0, 0), 2);
    EXPECT_FALSE(f.port.is_opened());
  }
}

// A send takes 1 to 512 bytes. 512 data bytes are 4096 bits, which need 586 seven-bit wire bytes;
// adding F0, a 3-byte id and F7 gives 591. libqs4410's 1-byte id gives 589. One data byte takes
// two wire bytes.
TEST(MidiPortSend, WireBytesAndLimits) {
  Fixture syx(Flavor::Syxpipe);
  ASSERT_EQ(syx.port.open_device("Tamiro"), 0);
  Bytes big(512, 0xAA);
  EXPECT_EQ(syx.port.send_data(big.data(), 512, 1000), 0);
  Bytes over(513, 0);
  EXPECT_EQ(syx.port.send_data(over.data(), 513, 1000), 6);
  EXPECT_EQ(syx.port.send_data(big.data(), 0, 1000), 6);
  EXPECT_EQ(syx.port.send_data(nullptr, 1, 1000), 6);
  const Bytes one = {0x80};
  EXPECT_EQ(syx.port.send_data(one.data(), 1, 1000), 0);
  auto sent = syx.backend.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 591u);
  EXPECT_EQ(sent[1], (Bytes{0xF0, 0x00, 0x22, 0x33, 0x01, 0x00, 0xF7}));

  Fixture qs(Flavor::Qs4410);
  ASSERT_EQ(qs.port.open_device("Tamiro"), 0);
  EXPECT_EQ(qs.port.send_data(big.data(), 512, 1000), 0);
  EXPECT_EQ(qs.port.send_data(one.data(), 1, 1000), 0);
  sent = qs.backend.sent();
  EXPECT_EQ(sent[0].size(), 589u);
  EXPECT_EQ(sent[1], (Bytes{0xF0, 0x7D, 0x40, 0x00, 0xF7}));
  // A new id is used by the very next send.
  const uint8_t id[1] = {0x11};
  // The id object is shared by reference with the port, so the next send reads the new value.
  qs.id.set(id, 1);
  EXPECT_EQ(qs.port.send_data(one.data(), 1, 1000), 0);
  EXPECT_EQ(qs.backend.sent()[2][1], 0x11);
}

TEST(MidiPortSend, InputOnlyAndFailures) {
  Fixture f(Flavor::Syxpipe);
  // No output matches "Tamiro", so the open gives an input-only pair, and a send returns 3.
  f.backend.outputs = {"Elsewhere"};
  ASSERT_EQ(f.port.open_device("Tamiro"), 0);
  EXPECT_EQ(f.port.send_data(Bytes{1}.data(), 1, 100), 3);

  Fixture prep(Flavor::Syxpipe);
  ASSERT_EQ(prep.port.open_device("Tamiro"), 0);
  // The prepare and send steps of the backend each fail the send with 4 and log the code at level
  // 1.
  prep.backend.prepare_error = 7;
  EXPECT_EQ(prep.port.send_data(Bytes{1}.data(), 1, 100), 4);
  EXPECT_TRUE(prep.log.has("1 MidiDevice: send_data: midiOutPrepareHeader failed: 7"));
  prep.backend.prepare_error = 0;
  prep.backend.send_error = 8;
  EXPECT_EQ(prep.port.send_data(Bytes{1}.data(), 1, 100), 4);
  EXPECT_TRUE(prep.log.has("1 MidiDevice: send_data: midiOutLongMsg failed: 8"));
}

TEST(MidiPortSend, WaitForTheDriverIsBoundedByTheTimeout) {
  Fixture f(Flavor::Qs4410);
  ASSERT_EQ(f.port.open_device("Tamiro"), 0);
  // The backend never reports the send as done. The injected sleep keeps the wait from taking real
  // time, and after the 20 ms timeout the send is aborted and returns 4.
  f.backend.never_done = true;
  std::atomic<int> sleeps{0};
  f.port.set_sleep([&](uint32_t) { ++sleeps; });
  EXPECT_EQ(f.port.send_data(Bytes{1}.data(), 1, 20), 4);
  EXPECT_EQ(f.backend.aborted_sends(), 1);
  EXPECT_GT(sleeps.load(), 0);
}

TEST(MidiPortReceive, LongShortAndLog) {
  Fixture f(Flavor::Syxpipe);
  Collector frames;
  ASSERT_EQ(f.port.open_device("Tamiro"), 0);
  f.port.register_callback(&frames);
  const Bytes msg = {0xF0, 0x00, 0x22, 0x33, 0x01, 0x00, 0xF7};
  // This frame carries the wire bytes 01 00, which decode to the single byte 0x80, as sent above.
  f.backend.deliver_long(msg);
  EXPECT_EQ(frames.get(), std::vector<Bytes>{{0x80}});
  EXPECT_TRUE(f.log.has("1 MidiDevice: LONGDATA raw: F0 00 22 33 01 00 F7"));
  // Short messages: ignored outside a SysEx message, appended inside one.
  f.backend.deliver_short(0x00403C90);
  f.backend.deliver_long({0xF0, 0x00, 0x22, 0x33});
  f.backend.deliver_short(0x00000001);  // bytes 01 00 00
  // The body 01 00 00 (three seven-bit bytes) decodes to the two bytes 80 00.
  f.backend.deliver_long({0xF7});
  EXPECT_EQ(frames.get().size(), 2u);
  EXPECT_EQ(frames.get()[1], (Bytes{0x80, 0x00}));
  // Another library's framing is dropped.
  f.backend.deliver_long({0xF0, 0x7D, 0x40, 0x00, 0xF7});
  EXPECT_EQ(frames.get().size(), 2u);
}

// Without a frame callback short messages are not looked at, even inside a SysEx message; long
// messages still reach the reassembler.
TEST(MidiPortReceive, ShortMessagesWithoutAFrameCallbackAreIgnored) {
  Fixture f(Flavor::Syxpipe);
  Collector frames;
  ASSERT_EQ(f.port.open_device("Tamiro"), 0);
  // The short message arrives before any callback is registered and is skipped, so the body stays
  // 01 00.
  f.backend.deliver_long({0xF0, 0x00, 0x22, 0x33, 0x01, 0x00});
  f.backend.deliver_short(0x00000001);  // would add 01 00 00
  f.port.register_callback(&frames);
  f.backend.deliver_long({0xF7});
  EXPECT_EQ(frames.get(), std::vector<Bytes>{{0x80}});
}

// The receiver keeps the id it had at open. Until a close and reopen, only the old id's message
// passes; after it, only the new one's does.
TEST(MidiPortReceive, IdChangeReachesTheReceiverAtTheNextOpen) {
  Fixture f(Flavor::Qs4410);
  Collector frames;
  ASSERT_EQ(f.port.open_device("Tamiro"), 0);
  f.port.register_callback(&frames);
  const uint8_t id[3] = {0x01, 0x02, 0x03};
  f.id.set(id, 3);
  const Bytes old_id = {0xF0, 0x7D, 0x00, 0x05, 0xF7};
  const Bytes new_id = {0xF0, 0x01, 0x02, 0x03, 0x00, 0x05, 0xF7};
  f.backend.deliver_long(old_id);
  f.backend.deliver_long(new_id);
  EXPECT_EQ(frames.get().size(), 1u);
  ASSERT_EQ(f.port.close_device(), 0);
  ASSERT_EQ(f.port.open_device("Tamiro"), 0);
  f.backend.deliver_long(old_id);
  f.backend.deliver_long(new_id);
  EXPECT_EQ(frames.get().size(), 2u);
}

TEST(MidiPortClose, ClosesAndMutes) {
  Fixture f(Flavor::Syxpipe);
  Collector frames;
  // Closing with nothing open returns 3.
  EXPECT_EQ(f.port.close_device(), 3);
  ASSERT_EQ(f.port.open_device("Tamiro"), 0);
  f.port.register_callback(&frames);
  f.backend.deliver_long({0xF0, 0x00, 0x22, 0x33});  // a partial message is discarded on close
  ASSERT_EQ(f.port.close_device(), 0);
  EXPECT_EQ(f.backend.opened_input(), -1);
  EXPECT_EQ(f.backend.opened_output(), -1);
  EXPECT_TRUE(f.log.has("3 MidiDevice: MIDI device closed"));
  // Bytes delivered while closed are ignored. After the reopen, a tail with no F0 start gives no
  // frame.
  f.backend.deliver_long({0x00, 0x05, 0xF7});
  ASSERT_EQ(f.port.open_device("Tamiro"), 0);
  f.backend.deliver_long({0x00, 0x05, 0xF7});
  EXPECT_TRUE(frames.get().empty());
}

// The client part up to the first colon is dropped. The rest is cut to 31 bytes without splitting
// a UTF-8 character, and a name without a colon is kept whole.
TEST(JackPortNames, ShortNamesAndOwnClients) {
  using midi_device::short_port_name;
  struct Case {
    std::string full;
    std::string listed;
  } cases[] = {
      {"sim Tamiro Port out:Tamiro Port", "Tamiro Port"},
      {"a2j:USB PB-2 [20] (capture): port", "USB PB-2 [20] (capture): port"},
      {"client:" + std::string(40, 'x'), std::string(31, 'x')},
      // 10 three-byte characters are 30 bytes; the 11th would split at byte 31.
      {"c:充电宝监测设备端口一二三", "充电宝监测设备端口一"},
      {"c:a充电宝监测设备端口一二三", "a充电宝监测设备端口一"},
      {"no colon", "no colon"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_port_name(c.full), c.listed) << c.full;
  // The libraries' own client names are recognized; a device's client is not.
  EXPECT_TRUE(midi_device::is_own_client("syxpipe in-01:in"));
  EXPECT_TRUE(midi_device::is_own_client("qs4410 out:out"));
  EXPECT_FALSE(midi_device::is_own_client("sim Tamiro Port in:Tamiro Port"));
}

}  // namespace
