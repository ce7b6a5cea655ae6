// libqs4410's readers over its real port layer, with a device that answers every report with
// fuzzed MIDI traffic: the six-page device information, the multi-round exception reading, the
// status and the clock setting, each answer going through the short and long message handlers,
// the SysEx reassembler and the frame parser.
//
// Input: byte 0 picks up to four reader calls (two bits each), byte 1 the exception capacity;
// then the answers of the reports in the order they are sent. Each answer is a list of messages,
// each a control byte
//   bits 0-1: 0 = a frame the target builds (CRC-16 and SysEx packing computed): type, length L,
//                 then L payload bytes; sent as one long message
//             1 = the same frame sent as short messages of three bytes
//             2 = raw bytes sent as a long message: length L, then L bytes
//             3 = the end of this answer
//   bits 2-7: the frame's header word (built frames)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "miro_protocol.hpp"
#include "one_port_backend.hpp"
#include "qs_device.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kQsId[1] = {0x7D};

class ScriptedDevice : public fuzz::OnePortBackend {
 public:
  std::span<const uint8_t> script;

 private:
  // The device answers at once, on the sending thread: the reader's request is armed before the
  // send, so it sees the answer without waiting.
  void on_send() override { answer(); }

  uint8_t take() {
    if (script.empty()) return 0;
    const uint8_t byte = script[0];
    script = script.subspan(1);
    return byte;
  }
  std::span<const uint8_t> take_bytes(size_t length) {
    length = std::min(length, script.size());
    const auto bytes = script.first(length);
    script = script.subspan(length);
    return bytes;
  }

  Bytes built_message(uint8_t control) {
    const uint8_t type = take();
    const auto payload = take_bytes(take());
    uint8_t frame[256 + protocol::kFrameOverhead];
    const size_t n = protocol::qs_build_frame(type, control >> 2, payload.data(), payload.size(),
                                              frame, sizeof frame);
    Bytes message(protocol::kSysexBufferSize);
    message.resize(protocol::sysex_encode(protocol::BitOrder::MsbFirst, frame, n, kQsId, 1,
                                          message.data(), message.size()));
    return message;
  }

  void answer() {
    while (!script.empty() && sink != nullptr) {
      const uint8_t control = take();
      switch (control & 3) {
        case 0: {
          const Bytes message = built_message(control);
          sink->on_long_message(message.data(), message.size());
          break;
        }
        case 1: {
          const Bytes message = built_message(control);
          for (size_t i = 0; i < message.size(); i += 3) {
            uint32_t packed = 0;
            for (size_t k = 0; k < 3 && i + k < message.size(); ++k) {
              packed |= uint32_t{message[i + k]} << (8 * k);
            }
            sink->on_short_message(packed);
          }
          break;
        }
        case 2: {
          const auto bytes = take_bytes(take());
          sink->on_long_message(bytes.data(), bytes.size());
          break;
        }
        default:
          return;
      }
    }
  }
};

bool terminated(const char* field, size_t size) {
  return std::memchr(field, '\0', size) != nullptr;
}

struct Rig {
  protocol::ManufacturerId id{kQsId, 1};
  fuzz::BufferLog log;
  ScriptedDevice backend;
  midi_device::MidiPort port{midi_device::Flavor::Qs4410, protocol::BitOrder::MsbFirst, id, backend,
                             log};
  // No waiting: an answer is either there when the reader looks or it never comes.
  qs4410::QsDevice device{port, qs4410::Timeouts{0, 0, 0}, [] { return uint64_t{1772323205000}; }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // A fresh port per input: no half-received message carries over into the next one.
  Rig rig;
  if (rig.device.open("Tamiro") != 0) std::abort();
  rig.backend.script = std::span(data + 2, size - 2);
  qs4410::QsDevice& device = rig.device;
  for (int call = 0; call < 4; ++call) {
    switch ((data[0] >> (2 * call)) & 3) {
      case 0: {
        QSDeviceStatus status;
        device.read_status(&status);
        break;
      }
      case 1: {
        QSDeviceInfo info;
        if (device.read_device_info(&info) == 0) {
          for (const char* field :
               {info.manufacturer, info.model, info.serial_number, info.battery_maker,
                info.battery_model, info.cell1_serial, info.cell2_serial}) {
            if (!terminated(field, 64)) std::abort();
          }
          if (!terminated(info.production_date, sizeof info.production_date)) std::abort();
        }
        break;
      }
      case 2: {
        QSDeviceException records[64];
        const uint32_t capacity = data[1] % 65;
        uint32_t count = 0;
        device.read_exceptions(records, capacity, &count);
        if (count > capacity) std::abort();
        for (uint32_t i = 0; i < count; ++i) {
          if (!terminated(records[i].name, 32) || !terminated(records[i].value_text, 32)) {
            std::abort();
          }
        }
        break;
      }
      default: {
        QSTimeSyncResult result;
        device.sync_time(data[1] & 1 ? 0 : uint64_t{data[1]} << 32, &result);
        break;
      }
    }
  }
  device.close();
  return 0;
}
