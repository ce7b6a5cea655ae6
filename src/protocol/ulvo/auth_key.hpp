#pragma once
// The ULVO authentication key: a per-user setting, never part of the program. It is read once,
// kept in an immutable object and never logged, shown or written anywhere.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kuvra::protocol {

class AuthKey {
 public:
  // Exactly 8 hexadecimal digits, most significant byte first: "0A1B2C3D" is 0A 1B 2C 3D.
  static std::optional<AuthKey> from_hex(std::string_view text);

  std::span<const std::uint8_t, 4> bytes() const { return bytes_; }

 private:
  explicit AuthKey(std::array<std::uint8_t, 4> bytes) : bytes_(bytes) {}
  const std::array<std::uint8_t, 4> bytes_;
};

// Where a key may come from: the environment variable ULVO_AUTH_KEY first, else the per-user file.
struct AuthKeySources {
  std::optional<std::string> environment;
  std::filesystem::path file;
};

// The real sources of this process: ULVO_AUTH_KEY and $XDG_CONFIG_HOME/kuvra/ulvo_auth_key or
// ~/.config/kuvra/ulvo_auth_key (%APPDATA%\kuvra\ulvo_auth_key on Windows).
AuthKeySources auth_key_sources();

// The key, or the Chinese message that says why there is none. Messages never quote the value.
Result<AuthKey> load_auth_key(const AuthKeySources& sources);

// The key of this process, loaded from auth_key_sources() at the first call (start-up).
const Result<AuthKey>& configured_auth_key();

}  // namespace kuvra::protocol
