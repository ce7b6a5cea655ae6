// Version order, the manifest and the minisign file forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/update/manifest.hpp"
#include "main/update/minisign.hpp"
#include "main/update/semver.hpp"

namespace kuvra::app::update {
namespace {

// Each neighbouring pair is compared both ways, so a comparison that is right in one direction
// only still fails. The last entry puts the largest 64-bit unsigned value in the major part, which
// must parse and order above 2.0.0.
TEST(SemVer, OrdersBySemanticVersionPrecedence) {
  // Each version is older than the next.
  const char* ascending[] = {
      "0.9.9",      "0.10.0",       "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
      "1.0.1",      "1.1.0",        "1.10.0",        "2.0.0",         "18446744073709551615.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto older = parse_semver(ascending[i]);
    const auto newer = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(older && newer) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(compare_semver(*older, *newer), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_semver(*newer, *older), std::strong_ordering::greater) << ascending[i + 1];
  }
  // Build metadata after '+' takes no part in precedence, so these two different texts compare
  // equal; the dereferences rely on both parsing.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")),
            std::strong_ordering::equal);
}

TEST(SemVer, RefusesWhatIsNotAStrictSemanticVersion) {
  // Each text lacks a component, has a prefix or a fourth part, has a leading zero in a number or
  // numeric prerelease identifier, has an empty identifier or build part, uses a character outside
  // the allowed set, has spaces or a sign, goes one past the 64-bit maximum, or has a non-ASCII
  // letter.
  for (const char* text : {"", "1", "1.0", "v1.0.0", "1.0.0.0", "01.0.0", "1.02.0", "1.0.0-",
                           "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0+a_b", "1.0.0 ", " 1.0.0",
                           "1.-1.0", "18446744073709551616.0.0", "1.0.0-é"}) {
    const auto parsed = parse_semver(text);
    ASSERT_FALSE(parsed) << '"' << text << '"';
    // The refusal quotes the input as given, so the empty text yields a pair of empty quotes.
    EXPECT_EQ(parsed.error(), fmt::format("版本号无效: \"{}\"", text));
  }
}

// A four-line minisign signature file: untrusted comment, base64 signature line, trusted comment
// and base64 global signature. The manifest tests check the algorithm and trusted comment parsed
// from it.
const char* const kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSf7Otdcparid2AUYq1cmYen/mhQYriRsK27BRwqTX88citfWKUiHVOF2PCrH9Tx/"
    "hzufQBmIPGz75y4fPM5LhFsHbXWh1Gbw4=\n"
    "trusted comment: seed\n"
    "wlYYmFo3z+RwsQnLrZL/jOwID1xz061gAFVy7XCo3hoiVIVf/G0ScPOxD8QGGX7j77g+rcYR6MU44Y9eJM78CA==\n";

// Braced pairs become JSON objects, so this is an object holding version, notes and a platforms
// object with one linux-x86_64 entry of url and signature. Each call returns a fresh copy for a
// test to edit.
nlohmann::json good_manifest() {
  return {{"version", "1.2.0"},
          {"notes", "新版本"},
          {"platforms",
           {{"linux-x86_64",
             {{"url", "https://h/ulvo_monitor/p.tar.gz"}, {"signature", kSignature}}}}}};
}

TEST(Manifest, ReadsTheVersionNotesAndThisPlatformsPackage) {
  const auto release = parse_manifest(good_manifest().dump(), "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version_text, "1.2.0");
  EXPECT_EQ(release->notes, "新版本");
  EXPECT_EQ(release->url, "https://h/ulvo_monitor/p.tar.gz");
  // The algorithm field holds the first two bytes of the decoded signature line; "ED" is the
  // hashed kind, not the legacy one.
  EXPECT_EQ(std::string(release->signature.algorithm.data(), 2), "ED");
  EXPECT_EQ(release->signature.trusted_comment, "seed");

  // A null notes value and a missing notes key must both give an empty optional rather than a
  // refusal.
  for (const bool explicit_null : {true, false}) {
    auto manifest = good_manifest();
    if (explicit_null)
      manifest["notes"] = nullptr;
    else
      manifest.erase("notes");
    const auto without = parse_manifest(manifest.dump(), "linux-x86_64");
    ASSERT_TRUE(without) << without.error();
    EXPECT_FALSE(without->notes);
  }
}

TEST(Manifest, EveryFaultIsAText) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
    const char* expected;
  };
  // Wraps an edit of the good manifest in a callable, so each case builds and dumps its own copy
  // only when the loop runs it.
  auto edited = [](auto edit) {
    return [edit] {
      auto manifest = good_manifest();
      edit(manifest);
      return manifest.dump();
    };
  };
  // Bound to the literal, so one text serves both as the JSON key the edits reach and as the
  // platform parse_manifest looks up.
  auto& platform = "linux-x86_64";
  const Case cases[] = {
      {"not JSON", [] { return std::string("{\"version\":"); }, "更新清单无效: 不是 JSON"},
      {"an array", [] { return std::string("[1]"); }, "不是 JSON 对象"},
      {"too deep", [] { return std::string(100, '[') + std::string(100, ']'); }, "嵌套过深"},
      {"no version", edited([](auto& m) { m.erase("version"); }), "缺少字段 \"version\""},
      {"numeric version", edited([](auto& m) { m["version"] = 2; }), "字段 \"version\" 不是文本"},
      {"bad version", edited([](auto& m) { m["version"] = "latest"; }), "版本号无效: \"latest\""},
      {"numeric notes", edited([](auto& m) { m["notes"] = 1; }), "\"notes\" 不是文本"},
      {"no platforms", edited([](auto& m) { m.erase("platforms"); }), "缺少字段 \"platforms\""},
      {"other platform only", edited([](auto& m) {
         m["platforms"] = {{"windows-x86_64", 1}};
       }),
       "没有本平台"},
      {"no url", edited([&](auto& m) { m["platforms"][platform].erase("url"); }),
       "缺少字段 \"url\""},
      {"http url", edited([&](auto& m) { m["platforms"][platform]["url"] = "http://h/p"; }),
       "不是 https"},
      {"no signature", edited([&](auto& m) { m["platforms"][platform].erase("signature"); }),
       "缺少字段 \"signature\""},
      {"signature of three lines", edited([&](auto& m) {
         m["platforms"][platform]["signature"] = "untrusted comment: x\nAAAA\ntrusted comment: y";
       }),
       "签名格式无效"},
  };
  for (const auto& c : cases) {
    const auto release = parse_manifest(c.text(), platform);
    ASSERT_FALSE(release) << c.name;
    // Only a part of each error is matched, so the full text may add a prefix such as the one the
    // first case expects.
    EXPECT_NE(release.error().find(c.expected), std::string::npos)
        << c.name << ": " << release.error();
  }
}

TEST(Minisign, ReadsTheConfiguredPublicKeyForm) {
  // The public key file "untrusted comment: ...\nRW...\n" as one base64 text.
  const std::string setting =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkVEMjBBNjEwMjJBQzE1RApSV1Jkd1NvQ1lRclMv"
      "aFBLelJFK1ZXUHJ6OUNBL0FablBHZnJKT0twUVlrM3QyQk00cVhwais3cwo=";
  const auto key = parse_public_key_setting(setting);
  ASSERT_TRUE(key) << key.error();
  // The eight-byte key id is rendered as sixteen uppercase hexadecimal digits.
  EXPECT_EQ(key_id_text(key->key_id), "FED20A61022AC15D");
  // Each must be refused: empty, cut to its first 100 characters, not base64 at all, and a short
  // base64 text.
  for (const std::string& bad :
       {std::string(""), setting.substr(0, 100), std::string("not base64!"),
        std::string("dW50cnVzdGVkIGNvbW1lbnQ6IHgK")}) {
    EXPECT_FALSE(parse_public_key_setting(bad)) << bad;
  }
}

}  // namespace
}  // namespace kuvra::app::update
