#pragma once
// Texts from devices: UTF-8 when valid, else by byte-order mark (UTF-8, UTF-16LE, UTF-16BE), else
// GBK. Malformed or unmappable input becomes U+FFFD; decoding never fails.
#include <cstdint>
#include <span>
#include <string>

namespace kuvra::protocol {

std::string decode_device_text(std::span<const std::uint8_t> bytes);

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace kuvra::protocol
