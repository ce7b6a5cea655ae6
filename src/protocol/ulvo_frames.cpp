// Prints every request frame the monitor sends to a ULVO device, in hex, each checked against its
// own CRC: a quick look at the protocol without a device.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "protocol/frame.hpp"
#include "protocol/ulvo/packet.hpp"

namespace {
using kuvra::Bytes;
using namespace kuvra::protocol;

void show(const char* name, const Bytes& frame) {
  fmt::print("{:<34} {:02X}  [{}]\n", name, fmt::join(frame, " "),
             verify_checksum(frame) ? "CRC ok" : "CRC BAD");
}

}  // namespace

int main() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  show("connection query", read_request(CMD_CONNECTION_QUERY));
  show(fmt::format("set timestamp ({})", seconds).c_str(),
       write_request(CMD_SET_TIMESTAMP, u32_le_bytes(seconds)));
  show("realtime values", read_request(CMD_REALTIME));
  show("device information", read_request(CMD_DEVICE_INFO));
  show("exception records", read_request(CMD_EXCEPTIONS));
  show("authentication challenge", auth_request(AUTH_CHALLENGE));
  // The real response depends on the device's challenge and the key; zeros show the layout only.
  show("authentication response (layout)", auth_request(AUTH_RESPONSE, Bytes(4, 0)));
  return 0;
}
