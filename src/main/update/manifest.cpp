/*
 * Turns the text of a release manifest into a `Release` for one platform key. A cheap character
 * scan first refuses nesting deeper than `kMaxDepth`, and only then does the JSON parser run.
 * After that the version, the optional notes and the platform entry's url and signature are
 * checked in turn. The first fault found is returned as a user-facing text. `this_platform`
 * supplies the key that this build chooses at compile time.
 */
#include "main/update/manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kuvra::app::update {

namespace {

using Json = nlohmann::json;

// A manifest is a few levels deep; refusing deep nesting up front keeps a hostile document from
// costing stack or time in the parser.
constexpr int kMaxDepth = 16;

// Counts open brackets outside string literals only, so `{"a":"[["}` reaches depth 1. Seventeen
// nested `[` return false before the parser sees them.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // A backslash makes the next character inert, so `\"` does not end the string and quotes or
      // brackets after it are still skipped.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

Result<std::string> string_field(const Json& object, std::string_view where, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("更新清单无效: {}缺少字段 \"{}\"", where, key));
  if (!it->is_string())
    return fail(fmt::format("更新清单无效: {}字段 \"{}\" 不是文本", where, key));
  return it->get<std::string>();
}

}  // namespace

std::string_view this_platform() {
#if defined(_WIN32)
  return "windows-x86_64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
  return "unknown";
#endif
}

Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
  if (!nesting_within_limit(text)) return fail("更新清单无效: 嵌套过深");
  // With exceptions off, bad JSON yields a discarded value instead of a throw; that case is tested
  // on the next line.
  const Json root = Json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return fail("更新清单无效: 不是 JSON");
  if (!root.is_object()) return fail("更新清单无效: 不是 JSON 对象");

  Release release;
  // An empty `where` leaves the error text without a location prefix for top-level fields.
  auto version = string_field(root, "", "version");
  if (!version) return fail(version.error());
  auto parsed = parse_semver(*version);
  if (!parsed) return fail(fmt::format("更新清单无效: {}", parsed.error()));
  release.version_text = std::move(*version);
  release.version = std::move(*parsed);

  // An explicit null is treated the same as an absent field, so `notes` stays empty.
  if (const auto notes = root.find("notes"); notes != root.end() && !notes->is_null()) {
    if (!notes->is_string()) return fail("更新清单无效: 字段 \"notes\" 不是文本");
    release.notes = notes->get<std::string>();
  }

  const auto platforms = root.find("platforms");
  if (platforms == root.end()) return fail("更新清单无效: 缺少字段 \"platforms\"");
  if (!platforms->is_object()) return fail("更新清单无效: 字段 \"platforms\" 不是对象");
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end())
    return fail(fmt::format("更新清单中没有本平台 ({}) 的安装包", platform));
  if (!entry->is_object())
    return fail(fmt::format("更新清单无效: 平台 {} 的条目不是对象", platform));
  const std::string where = fmt::format("平台 {} 的条目", platform);

  auto url = string_field(*entry, where, "url");
  if (!url) return fail(url.error());
  // Only the scheme is checked here; the rest of the address is taken as given.
  if (!url->starts_with("https://")) return fail("更新清单无效: 安装包地址不是 https 地址");
  release.url = std::move(*url);

  auto signature_text = string_field(*entry, where, "signature");
  if (!signature_text) return fail(signature_text.error());
  // Only the form of the signature is checked; its algorithm and key are checked later, against
  // the configured key.
  auto signature = parse_signature(*signature_text);
  if (!signature) return fail(signature.error());
  release.signature = std::move(*signature);
  return release;
}

}  // namespace kuvra::app::update
