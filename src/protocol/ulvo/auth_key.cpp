/*
 * Locates and parses the authentication key. auth_key_sources gathers the environment value and
 * the per-user file path. load_auth_key prefers the environment value and otherwise reads the
 * file, each parsed by AuthKey::from_hex after trimming white space. configured_auth_key runs this
 * pair once and keeps the result, key or message, for every later call.
 */
#include "protocol/ulvo/auth_key.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

namespace kuvra::protocol {
namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// An empty or all-white-space input gives an empty view, which from_hex then rejects for its
// length.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so a blank ULVO_AUTH_KEY falls through to the file.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string path_text(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

constexpr const char* kFormatHint = "应为 8 位十六进制数字";

}  // namespace

std::optional<AuthKey> AuthKey::from_hex(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto digit = hex_digit(text[i]);
    if (!digit) return std::nullopt;
    // Two digits fill one byte, high nibble first: "1f" gives 0x01 after the first digit and 0x1F
    // after the second.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | *digit);
  }
  return AuthKey(bytes);
}

AuthKeySources auth_key_sources() {
  AuthKeySources sources;
  sources.environment = environment_value("ULVO_AUTH_KEY");
#ifdef _WIN32
  // Read as wide text, matching the wide native path type on Windows.
  if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata != nullptr && *appdata != L'\0') {
    sources.file = std::filesystem::path(appdata) / "kuvra" / "ulvo_auth_key";
  }
#else
  const auto config = environment_value("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead; with neither, the file path
  // stays empty.
  if (config && std::filesystem::path(*config).is_absolute()) {
    sources.file = std::filesystem::path(*config) / "kuvra" / "ulvo_auth_key";
  } else if (const auto home = environment_value("HOME")) {
    sources.file = std::filesystem::path(*home) / ".config" / "kuvra" / "ulvo_auth_key";
  }
#endif
  return sources;
}

Result<AuthKey> load_auth_key(const AuthKeySources& sources) {
  // A set but malformed variable is an error at once; the file is not consulted as a fallback.
  if (sources.environment) {
    if (auto key = AuthKey::from_hex(trim_ascii(*sources.environment))) return *key;
    return fail(fmt::format("环境变量 ULVO_AUTH_KEY 格式无效：{}", kFormatHint));
  }
  std::error_code ec;
  // A failed existence check that sets ec is treated like a missing file.
  if (sources.file.empty() || !std::filesystem::exists(sources.file, ec)) {
    return fail(fmt::format(
        "未配置 ULVO 认证密钥：请设置环境变量 ULVO_AUTH_KEY（8 位十六进制数字），或写入文件 {}",
        sources.file.empty() ? std::string("~/.config/kuvra/ulvo_auth_key")
                             : path_text(sources.file)));
  }
  std::ifstream in(sources.file, std::ios::binary);
  if (!in) return fail(fmt::format("无法读取 ULVO 认证密钥文件 {}", path_text(sources.file)));
  char buffer[64];  // a key with a line end fits many times over
  // Only the first 64 bytes are read; a longer file is judged on those alone.
  in.read(buffer, sizeof buffer);
  const std::string_view content(buffer, static_cast<std::size_t>(in.gcount()));
  if (auto key = AuthKey::from_hex(trim_ascii(content))) return *key;
  return fail(
      fmt::format("ULVO 认证密钥文件 {} 格式无效：{}", path_text(sources.file), kFormatHint));
}

const Result<AuthKey>& configured_auth_key() {
  // A function-local static is initialised once, thread-safely, so changes to the environment or
  // the file after the first call are not seen.
  static const Result<AuthKey> key = load_auth_key(auth_key_sources());
  return key;
}

}  // namespace kuvra::protocol
