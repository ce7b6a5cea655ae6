/*
 * Runs the challenge-response exchange over a Transport. It requests a challenge, reads one reply,
 * and XORs the first four challenge bytes with the key. That answer is sent up to three times
 * until the device accepts. The handshake wrappers reduce this to a bool, using either a given key
 * or the one loaded once for the process.
 */
#include "protocol/ulvo/auth.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "protocol/frame.hpp"
#include "protocol/ulvo/packet.hpp"

namespace kuvra::protocol {
namespace {

// Each wait for a device frame gets 500 ms.
constexpr std::uint64_t kAuthReadMs = 500;
constexpr int kResponseTries = 3;

}  // namespace

Result<bool> authenticate(Transport& link, std::span<const std::uint8_t> key) {
  if (auto sent = send_request(link, auth_request(AUTH_CHALLENGE)); !sent)
    return fail(sent.error());
  const auto frame = link.read_packet(kAuthReadMs, HEAD_RESPONSE);
  if (!frame) return fail(frame.error());
  const auto challenge = parse_packet(*frame);
  if (!challenge) return fail(fmt::format("Challenge parse error: {}", challenge.error()));
  // Only the first four payload bytes are used; any further bytes are ignored.
  if (challenge->payload.size() < 4) return fail("Challenge response too short");

  Bytes response(4);
  for (std::size_t i = 0; i < 4; ++i) {
    response[i] = challenge->payload[i] ^ (i < key.size() ? key[i] : 0);
  }
  const Bytes request = auth_request(AUTH_RESPONSE, response);
  // The same answer is resent each time; reply time-outs, unparsable replies and rejections just
  // use up an attempt, while a failed send ends at once.
  for (int attempt = 0; attempt < kResponseTries; ++attempt) {
    if (auto sent = send_request(link, request); !sent) return fail(sent.error());
    const auto reply = link.read_packet(kAuthReadMs, HEAD_RESPONSE);
    if (!reply) continue;
    const auto verdict = parse_packet(*reply);
    // A first payload byte of 0 is acceptance.
    if (verdict && !verdict->payload.empty() && verdict->payload[0] == 0) return true;
  }
  return fail("Authentication failed after retries");
}

bool ulvo_handshake(Transport& link, const Result<AuthKey>& key) {
  if (!key) {
    log_line(fmt::format("[connect] {}", key.error()));
    return false;
  }
  return authenticate(link, key->bytes()).has_value();
}

bool ulvo_handshake(Transport& link) { return ulvo_handshake(link, configured_auth_key()); }

}  // namespace kuvra::protocol
