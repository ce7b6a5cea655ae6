#pragma once
// Helpers shared by the shell's suites: Brotli streams for fixture tables and a fixture asset table
// that owns its bytes.
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "shell/page_assets.hpp"

namespace kuvra::shell::testing {

Bytes brotli_compress(std::string_view text);

// A page-asset table built from (path, stored bytes) rows.
class FixtureAssets {
 public:
  // Rows of (path, file text): stored compressed.
  explicit FixtureAssets(const std::vector<std::pair<std::string, std::string>>& files);
  // Adds a row whose stored bytes are given as they are (e.g. a broken stream).
  void add_raw(std::string path, Bytes stored);
  PageAssets table() const { return rows_; }

 private:
  void rebuild();
  std::vector<std::pair<std::string, Bytes>> files_;
  std::vector<PageAsset> rows_;
};

}  // namespace kuvra::shell::testing
