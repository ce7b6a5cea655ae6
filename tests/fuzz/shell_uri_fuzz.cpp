// Any URI a page or one of its sub-frames may ask for: the origin read from it, the checks that
// decide whether a document is the program's page (with and without a development server), and
// the page-asset resolver that answers requests of the page's own origin. Whatever the URI, only
// a row of the table is served, with its own bytes and type; a row that does not decompress is
// never served.
#include <brotli/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_assets.hpp"
#include "shell/shell_config.hpp"
#include "shell/webview_host.hpp"

namespace {

using namespace kuvra::shell;

[[noreturn]] void give_up(const char* what, std::string_view uri) {
  std::printf("shell_uri_fuzz: %s: %.*s\n", what, static_cast<int>(uri.size()), uri.data());
  std::fflush(stdout);
  std::abort();
}

struct Row {
  std::string path;
  std::string text;  // empty: a broken stream
  std::vector<std::uint8_t> stream;
};

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                             out.data())) {
    std::abort();
  }
  out.resize(size);
  return out;
}

struct Table {
  std::vector<Row> rows;
  std::vector<PageAsset> assets;
  std::vector<PageAsset> broken_only;
  ShellConfig plain = build_app_context({});
  ShellConfig dev = build_app_context({});

  Table() {
    for (const char* path : {"/index.html", "/assets/index.js", "/assets/index.css", "/docs.html",
                             "/docs/index.html", "/sub/index.html", "/logo.svg", "/a b.png"}) {
      rows.push_back({path, std::string("body of ") + path, {}});
    }
    rows.push_back({"/broken.js", "", {}});
    rows.push_back({"/half.html", "", {}});
    for (auto& row : rows) {
      row.stream = compress(row.text.empty() ? "some text cut short" : row.text);
      if (row.text.empty()) row.stream.resize(row.stream.size() / 2);
    }
    for (const auto& row : rows) {
      assets.push_back({row.path, row.stream});
      if (row.text.empty()) broken_only.push_back(assets.back());
    }
    dev.dev_server_url = "http://localhost:1420";
  }

  const Row* row(std::string_view path) const {
    for (const auto& r : rows) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }
};

void check_origin(const Table& table, std::string_view uri) {
  const std::string origin = origin_of(uri);
  if (!origin.empty()) {
    const auto scheme_end = origin.find("://");
    if (!uri.starts_with(origin) || scheme_end == std::string::npos || scheme_end == 0 ||
        origin.find_first_of("/?#", scheme_end + 3) != std::string::npos) {
      give_up("an origin that is not the URI's scheme and authority", uri);
    }
  }
  const bool embedded = origin == kPageOrigin;
  if (is_page_origin(table.plain, origin) != embedded) give_up("the page origin check", uri);
  if (is_page_origin(table.dev, origin) != (embedded || origin == "http://localhost:1420")) {
    give_up("the development origin check", uri);
  }
}

void check_served(const Table& table, std::string_view uri, std::string_view path) {
  const auto served = resolve_page_asset(table.assets, path);
  if (!served) give_up("the entry document was not served", uri);
  const Row* row = table.row(served->path);
  if (!row || row->text.empty()) give_up("served a row that is not a whole file", uri);
  if (std::string(served->body.begin(), served->body.end()) != row->text) {
    give_up("served other bytes than the row's", uri);
  }
  if (served->content_type != content_type_for(row->path)) give_up("served another type", uri);
  if (resolve_page_asset(table.broken_only, path)) give_up("served a broken row", uri);
  if (resolve_page_asset({}, path)) give_up("served from an empty table", uri);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Table* table = new Table;
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  check_origin(*table, uri);
  // The web view hands the scheme handler the URI's path: what follows the authority, without
  // query and fragment. The raw text is asked for too, as a sub-frame's request could be anything.
  const std::string origin = origin_of(uri);
  std::string_view path = uri.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  check_served(*table, uri, path);
  check_served(*table, uri, uri);
  const std::string type = content_type_for(uri);
  if (type.starts_with("text/") && !type.ends_with("; charset=utf-8")) {
    give_up("a text type without its character set", uri);
  }
  return 0;
}
