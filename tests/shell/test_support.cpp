#include "test_support.hpp"

#include <brotli/encode.h>

#include <stdexcept>

namespace kuvra::shell::testing {

Bytes brotli_compress(std::string_view text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  Bytes out(size);
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

FixtureAssets::FixtureAssets(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, text] : files) files_.emplace_back(path, brotli_compress(text));
  rebuild();
}

void FixtureAssets::add_raw(std::string path, Bytes stored) {
  files_.emplace_back(std::move(path), std::move(stored));
  rebuild();
}

void FixtureAssets::rebuild() {
  rows_.clear();
  for (const auto& [path, bytes] : files_) rows_.push_back(PageAsset{path, bytes});
}

}  // namespace kuvra::shell::testing
