#pragma once
// The page's files, stored Brotli-compressed inside the program and decompressed anew for every
// request: only the compressed bytes stay in memory.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kuvra::shell {

// One embedded page file: its path (beginning with "/") and one complete Brotli stream.
struct PageAsset {
  std::string_view path;
  std::span<const std::uint8_t> data;
};

// The read-only table of embedded page files, keyed by path.
using PageAssets = std::span<const PageAsset>;

// The table generated from the page build (linked in from the frontend build).
PageAssets embedded_page_assets();

// The decompressed body of one request together with its content type.
struct ServedAsset {
  std::string path;  // the row that answered
  Bytes body;
  std::string content_type;
};

// Answers a request of the page's own origin: the file itself, else the path with ".html" or
// "/index.html" added, else the entry document. A row whose stream does not decompress counts as
// missing. Empty when not even the entry document can be served.
std::optional<ServedAsset> resolve_page_asset(PageAssets assets, std::string_view request_path);

// The content type sent for a file, by its extension; texts carry "charset=utf-8" so that Chinese
// labels never depend on the web view's guess.
std::string content_type_for(std::string_view path);

// One whole Brotli stream decoded; trailing bytes or a truncated stream are errors.
Result<Bytes> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace kuvra::shell
