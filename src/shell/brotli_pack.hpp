#pragma once
// The Brotli compression the page table is stored with (quality 11, 22-bit window). Header-only:
// the program itself only decompresses, so the encoder stays out of kuvra_shell; its users link
// libbrotlienc.
#include <brotli/encode.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kuvra::shell {

inline std::optional<std::vector<std::uint8_t>> brotli_pack(std::span<const std::uint8_t> input) {
  size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  std::vector<std::uint8_t> out(size);
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                             out.data())) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace kuvra::shell
