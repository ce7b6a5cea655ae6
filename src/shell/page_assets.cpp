/*
 * Serves the embedded page files. resolve_page_asset normalises a request path, tries fallback
 * paths in a fixed order, decodes the first row that decompresses with brotli_decompress, and
 * labels the body with content_type_for applied to the path that answered rather than the one
 * requested.
 */
#include "shell/page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace kuvra::shell {

Result<Bytes> brotli_decompress(std::span<const std::uint8_t> stream) {
  // The deleter frees the decoder on every return path, errors included.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return fail("brotli decoder could not be created");
  Bytes out;
  // Output comes in 16 KiB rounds; each call decodes as much as fits, and the loop repeats while
  // the decoder wants more room.
  std::array<std::uint8_t, 16384> chunk{};
  size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // next_out has moved past the bytes written, so this appends exactly this round's output.
    out.insert(out.end(), chunk.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with input left over means bytes follow the end of the stream.
        if (available_in != 0) return fail("brotli stream followed by extra bytes");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The whole input was given at once, so asking for more means the stream ended early; an
        // empty stream ends here.
        return fail("brotli stream truncated");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return fail(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
    }
  }
}

std::string content_type_for(std::string_view path) {
  struct Row {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  // Only the last path segment is matched, so dots in directory names do not count;
  // "/assets/app.js" yields "text/javascript; charset=utf-8", and no known extension yields
  // "application/octet-stream".
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& row : kTypes) {
    if (name.ends_with(row.extension)) return std::string(row.type);
  }
  return "application/octet-stream";
}

namespace {

// Linear scan for an exact path; with duplicate paths the first row wins.
const PageAsset* find_row(PageAssets assets, std::string_view path) {
  const auto it = std::find_if(assets.begin(), assets.end(),
                               [&](const PageAsset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

}  // namespace

std::optional<ServedAsset> resolve_page_asset(PageAssets assets, std::string_view request_path) {
  std::string path(request_path);
  // One trailing slash is dropped, so "/" becomes empty and then "/index.html".
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) path = "index.html";
  const std::string key = path.starts_with('/') ? path : "/" + path;

  // For "/settings" this tries "/settings", "/settings.html", "/settings/index.html", then
  // "/index.html", so unknown paths receive the entry document.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    const PageAsset* row = find_row(assets, candidate);
    if (!row) continue;
    auto body = brotli_decompress(row->data);
    // A row that fails to decode is skipped in favour of the next candidate.
    if (!body) continue;
    return ServedAsset{candidate, std::move(*body), content_type_for(candidate)};
  }
  return std::nullopt;
}

}  // namespace kuvra::shell
