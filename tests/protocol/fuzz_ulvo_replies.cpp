// A ULVO device answering with fuzzed frames over the scripted link: every query's reply decoder,
// the connection status and the authentication challenge see them. The target builds the frames
// itself (LEN, N and CRC-8 computed) unless a record asks for raw bytes, so the decoders behind
// the checksum get the fuzzer's attention.
//
// Input: byte 0 picks the exchange; then records, each a control byte
//   bits 0-1: 0 = built frame: length L, then L bytes: frame type, body
//             1 = raw bytes: length L, then L bytes sent as they are
//             2 = the next request's answers start here
//             3 = an end frame
//   bits 2-7: delay before the frame, in 40 ms steps (time-outs and deadlines are reached)
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol/frame.hpp"
#include "protocol/ulvo/auth.hpp"
#include "protocol/ulvo/device_text.hpp"
#include "protocol/ulvo/queries.hpp"
#include "scripted_transport.hpp"
#include "test_bytes.hpp"

namespace {

using namespace kuvra::protocol;
using kuvra::Bytes;
using testing::ScriptedFrame;
using testing::ScriptedTransport;

void script_replies(ScriptedTransport& link, std::span<const std::uint8_t> input) {
  std::vector<ScriptedFrame> group;
  while (!input.empty()) {
    const std::uint8_t control = input[0];
    input = input.subspan(1);
    const std::uint64_t delay = (control >> 2) * std::uint64_t{40};
    const int kind = control & 3;
    if (kind == 2) {
      link.reply(std::move(group));
      group.clear();
      continue;
    }
    if (kind == 3) {
      group.push_back({testing::kEnd, delay});
      continue;
    }
    if (input.empty()) break;
    const std::size_t length = std::min<std::size_t>(input[0], input.size() - 1);
    const auto bytes = input.subspan(1, length);
    input = input.subspan(1 + length);
    if (kind == 1) {
      group.push_back({Bytes(bytes.begin(), bytes.end()), delay});
    } else if (!bytes.empty()) {
      const Bytes body(bytes.begin() + 1, bytes.end());
      group.push_back({testing::device_frame(bytes[0], body), delay});
    }
  }
  link.reply(std::move(group));
}

bool valid_text(const std::string& text) {
  return is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ScriptedTransport link;
  script_replies(link, std::span(data + 1, size - 1));
  switch (data[0] % 6) {
    case 0:
      if (const auto record = query_realtime(link)) {
        // The three lists of one direction describe the same ports.
        if (record->in_types.size() != record->in_voltages.size() ||
            record->in_types.size() != record->in_currents.size() ||
            record->out_types.size() != record->out_voltages.size() ||
            record->out_types.size() != record->out_currents.size()) {
          std::abort();
        }
      }
      break;
    case 1:
      if (const auto rows = query_device_info(link)) {
        for (const auto& row : *rows) {
          if (!valid_text(row.param) || !valid_text(row.value)) std::abort();
        }
      }
      break;
    case 2:
      if (const auto alarms = query_exceptions(link); alarms && alarms->size() > 20) std::abort();
      break;
    case 3:
      if (const auto model = query_connection(link, link.clock())) {
        if (!valid_text(*model)) std::abort();
      }
      break;
    case 4: {
      // Keys of every length up to four: shorter ones count as padded with zeros.
      static constexpr std::uint8_t kKey[4] = {0x5A, 0xC3, 0x0F, 0x96};
      const auto verdict = authenticate(link, std::span(kKey, (data[0] / 6) % 5));
      if (verdict && !*verdict) std::abort();
      // Every request of the handshake is a whole host frame: one challenge, at most three tries.
      if (link.writes().size() > 4) std::abort();
      for (const Bytes& frame : link.writes()) {
        if (frame.empty() || frame[0] != HEAD_REQUEST || !verify_checksum(frame)) std::abort();
      }
      break;
    }
    default:
      (void)set_timestamp(link, static_cast<std::uint32_t>(size * 2654435761u));
      break;
  }
  return 0;
}
