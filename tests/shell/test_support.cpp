/*
 * Gives the shell tests Brotli-compressed fixture data. FixtureAssets keeps owned (path, bytes)
 * pairs in files_ and rebuilds its rows_ of PageAsset from them after every change, so table()
 * always reflects each added file.
 */
#include "test_support.hpp"

#include <stdexcept>

#include "shell/brotli_pack.hpp"

namespace kuvra::shell::testing {

Bytes brotli_compress(std::string_view text) {
  auto packed = brotli_pack({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // A failed compression throws, which stops the test at fixture setup instead of letting it build
  // a table with a missing row.
  if (!packed) throw std::runtime_error("brotli compression failed");
  return std::move(*packed);
}

FixtureAssets::FixtureAssets(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, text] : files) files_.emplace_back(path, brotli_compress(text));
  rebuild();
}

void FixtureAssets::add_raw(std::string path, Bytes stored) {
  files_.emplace_back(std::move(path), std::move(stored));
  rebuild();
}

// Clears the rows first, so rows are never duplicated when a file is added after construction.
void FixtureAssets::rebuild() {
  rows_.clear();
  for (const auto& [path, bytes] : files_) rows_.push_back(PageAsset{path, bytes});
}

}  // namespace kuvra::shell::testing
