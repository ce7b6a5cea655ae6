/*
 * Checks how a request path is turned into a served page row, which content type a path gets, and
 * that the table compiled into the program matches the page build. resolve_page_asset tries a
 * sequence of candidate rows for each request, skips any row whose stored bytes fail to
 * decompress, and falls back to /index.html. The embedded table is compared file by file with the
 * directory KUVRA_PAGE_DIST, and each stored row's Brotli stream header is read bit by bit to
 * check how it was compressed.
 */
#include "shell/page_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>

#include "test_support.hpp"

namespace kuvra::shell {
namespace {

using testing::brotli_compress;
using testing::FixtureAssets;

// Copies the bytes into a std::string, so a served body can be compared with file contents or
// searched with find.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class ResolvePageAsset : public ::testing::Test {
 protected:
  // A fresh table for each test. Rows added later with add_raw hold exactly the bytes given, which
  // lets a test plant stored data that does not decompress.
  FixtureAssets assets{{
      {"/index.html", "<!doctype html>入口"},
      {"/about.html", "about page"},
      {"/docs/index.html", "docs index"},
      {"/assets/app-1a2b.js", "export const x = 1;"},
      {"/assets/app-1a2b.css", "body{}"},
  }};
};

TEST_F(ResolvePageAsset, AnswersEachRequestByTheRuleOfCandidates) {
  struct Case {
    std::string request;
    std::string row;
  };
  // The candidates, traced through these cases: an empty request or "/" gives the entry document;
  // a leading slash is added when missing; "/about" has no exact row, so "/about.html" answers it;
  // "/docs" has no "/docs.html", so "/docs/index.html" answers it; a trailing slash behaves the
  // same as none; anything left over gets "/index.html".
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app-1a2b.js", "/assets/app-1a2b.js"},
      {"assets/app-1a2b.css", "/assets/app-1a2b.css"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/no/such/file.js", "/index.html"},
      {"/monitor", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = resolve_page_asset(assets.table(), c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.row) << c.request;
  }
}

TEST_F(ResolvePageAsset, RowThatFailsToDecompressFallsThroughToTheNextCandidate) {
  // Three ways a stored row can fail: a stream cut in half, four bytes that do not form a stream,
  // and a complete stream followed by one extra byte. Each is skipped, and the request falls
  // through to the entry document.
  Bytes truncated = brotli_compress("a long enough text that is cut in the middle of its stream");
  truncated.resize(truncated.size() / 2);
  assets.add_raw("/broken.js", truncated);
  assets.add_raw("/garbage.html", Bytes{0xff, 0xff, 0xff, 0xff});
  Bytes trailing = brotli_compress("complete");
  trailing.push_back(0x00);
  assets.add_raw("/trailing.css", trailing);

  // "/garbage" has no exact row, so it reaches the broken "/garbage.html" as its next candidate
  // before falling back.
  for (const char* request : {"/broken.js", "/garbage", "/trailing.css"}) {
    auto served = resolve_page_asset(assets.table(), request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->path, "/index.html") << request;
  }
}

TEST(ResolvePageAssetWithoutEntry, FailsWhenNoCandidateHits) {
  FixtureAssets only_script{{{"/app.js", "x"}}};
  // With no entry document there is nothing to fall back to, so "/" and unknown paths fail.
  EXPECT_FALSE(resolve_page_asset(only_script.table(), "/"));
  EXPECT_FALSE(resolve_page_asset(only_script.table(), "/other"));
  EXPECT_TRUE(resolve_page_asset(only_script.table(), "/app.js"));

  FixtureAssets broken_entry({});
  // A single entry row that does not decompress also fails, because no candidate remains after it.
  broken_entry.add_raw("/index.html", Bytes{1, 2, 3});
  EXPECT_FALSE(resolve_page_asset(broken_entry.table(), "/"));
}

TEST(ContentType, FollowsTheExtensionAndNamesUtf8ForTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-ab.js", "text/javascript; charset=utf-8"},
      {"/assets/index-ab.css", "text/css; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/data.bin", "application/octet-stream"},
      {"/html", "application/octet-stream"},
  };
  // "/html" has no dot, so it gets the octet-stream default even though its name is "html".
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

// The table compiled into the program holds the page build byte for byte.
TEST(EmbeddedPage, EveryFileOfTheBuildIsServedByteForByte) {
  namespace fs = std::filesystem;
  const PageAssets table = embedded_page_assets();
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(KUVRA_PAGE_DIST)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string path = "/";
    // Builds the request path by putting "/" in front of the path relative to the build directory,
    // using generic separators, so it matches the table's row keys.
    path += fs::relative(entry.path(), KUVRA_PAGE_DIST).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    auto served = resolve_page_asset(table, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->path, path);
    EXPECT_EQ(text_of(served->body), expected) << path;
  }
  // One entry document, one script module, one stylesheet.
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(table.size(), 3u);
  for (const auto& row : table) {
    // Each stored row is strictly shorter than its decoded body, which shows the stored data is
    // compressed and not the raw file.
    EXPECT_LT(row.data.size(), resolve_page_asset(table, row.path)->body.size()) << row.path;
  }
}

TEST(EmbeddedPage, EntryDocumentNamesTheOtherTwoRows) {
  const PageAssets table = embedded_page_assets();
  const std::string html = text_of(resolve_page_asset(table, "/")->body);
  for (const auto& row : table) {
    if (row.path == "/index.html") continue;
    EXPECT_NE(html.find(std::string(row.path)), std::string::npos) << row.path;
    EXPECT_TRUE(row.path.ends_with(".js") || row.path.ends_with(".css")) << row.path;
  }
}

// The head of a Brotli stream (RFC 7932, section 9): its window and its first meta-block header.
struct StreamHead {
  int window_bits = 0;
  bool last = false;   // ISLAST of the first meta-block
  bool empty = false;  // ISLASTEMPTY
  bool metadata = false;
  size_t length = 0;  // MLEN
};

// Reads bits from the least significant end of each byte upward, as Brotli orders them, and take
// throws out_of_range if the stream ends first. Window bits: a first bit of 0 means 16. Otherwise
// the next 3 bits n, when nonzero, give 17+n (n=5 gives 22). When n is 0, 3 more bits m give 17
// for m=0 and 8+m otherwise.
StreamHead read_head(std::span<const std::uint8_t> stream) {
  size_t bit = 0;
  auto take = [&](int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
      if (bit / 8 >= stream.size()) throw std::out_of_range("stream too short");
      value |= ((stream[bit / 8] >> (bit % 8)) & 1u) << i;
    }
    return value;
  };
  StreamHead head;
  if (take(1) == 0) {
    head.window_bits = 16;
  } else if (const unsigned n = take(3); n != 0) {
    head.window_bits = static_cast<int>(17 + n);
  } else {
    const unsigned m = take(3);
    head.window_bits = m == 0 ? 17 : static_cast<int>(8 + m);
  }
  head.last = take(1) == 1;
  if (head.last) {
    head.empty = take(1) == 1;
    if (head.empty) return head;
  }
  // A nibble field of 3 marks a metadata block, which has no length read here. Otherwise the
  // length uses 4*(nibbles+4) bits plus one. For the 70000-byte text, 16 bits reach only 65536, so
  // nibbles is 1: 20 bits hold 69999, and the reader gives 70000.
  const unsigned nibbles = take(2);
  head.metadata = nibbles == 3;
  if (!head.metadata) head.length = take(static_cast<int>(4 * (nibbles + 4))) + 1u;
  return head;
}

// Every stored file is one complete stream with a 22-bit window and a single compressed meta-block
// that holds the whole file, and it decodes with the standard dictionary and transforms.
TEST(EmbeddedPage, EachRowIsOneStreamOfASingleMetaBlockWithA22BitWindow) {
  const PageAssets table = embedded_page_assets();
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    const auto body = brotli_decompress(row.data);
    ASSERT_TRUE(body) << row.path << ": " << body.error();
    const StreamHead head = read_head(row.data);
    EXPECT_EQ(head.window_bits, 22) << row.path;
    EXPECT_TRUE(head.last && !head.empty && !head.metadata) << row.path;
    EXPECT_EQ(head.length, body->size()) << row.path;
  }
  // The reader itself, on streams of known heads: an empty input, and a long text.
  const StreamHead empty = read_head(brotli_compress(""));
  EXPECT_TRUE(empty.last && empty.empty);
  const std::string text(70000, 'x');
  const StreamHead packed = read_head(brotli_compress(text));
  EXPECT_EQ(packed.window_bits, 22);
  EXPECT_TRUE(packed.last && !packed.empty);
  EXPECT_EQ(packed.length, text.size());
}

}  // namespace
}  // namespace kuvra::shell
