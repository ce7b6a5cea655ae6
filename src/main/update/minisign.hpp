#pragma once
// minisign signatures over update packages: the public key file, the signature file, and a
// verifier that hashes the package while it arrives. Only prehashed ("ED") signatures are taken.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kuvra::app::update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

struct MinisignSignature {
  std::array<char, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  KeyId key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

// The configured key: the whole public key file (comment line and key line) as one base64 text.
Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_file);
// The key file's text itself.
Result<MinisignPublicKey> parse_public_key_file(std::string_view text);
// The text of a ".minisig" file: four lines.
Result<MinisignSignature> parse_signature(std::string_view text);

// The key id as minisign prints it (upper-case hex, most significant byte first).
std::string key_id_text(const KeyId& id);

// Checks the signature's form and key before any byte is downloaded, so a bad signature fails
// without a transfer.
Result<void> check_signature_key(const MinisignSignature& signature, const MinisignPublicKey& key);

// The global signature over the signature and its trusted comment: shows, before any byte of the
// package, that the comment was written by the holder of the key.
Result<void> check_trusted_comment(const MinisignSignature& signature,
                                   const MinisignPublicKey& key);

// BLAKE2b-512 of the package, fed piece by piece, then checked against the signature and the
// global signature over the trusted comment.
class PrehashVerifier {
 public:
  PrehashVerifier();
  void update(std::span<const std::uint8_t> piece);
  Result<void> finish(const MinisignSignature& signature, const MinisignPublicKey& key);

 private:
  crypto_generichash_blake2b_state state_{};
  bool finished_ = false;
};

}  // namespace kuvra::app::update
