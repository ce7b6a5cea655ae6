#pragma once
// Challenge-response authentication: the device sends four challenge bytes, the host answers them
// XORed with the shared key, the device accepts or rejects.
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "protocol/transport.hpp"
#include "protocol/ulvo/auth_key.hpp"

namespace kuvra::protocol {

// True on acceptance; every other outcome is an error text. A key shorter than 4 bytes counts as
// padded with zeros.
Result<bool> authenticate(Transport& link, std::span<const std::uint8_t> key);

// authenticate with `key`; false on any failure. Without a key nothing is sent: the reason is
// logged and the handshake fails at once.
bool ulvo_handshake(Transport& link, const Result<AuthKey>& key);

// ulvo_handshake with the key configured for this process.
bool ulvo_handshake(Transport& link);

}  // namespace kuvra::protocol
