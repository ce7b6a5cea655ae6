/*
 * Parses minisign key and signature texts and checks a prehashed signature over a package. The
 * parsers split lines, decode base64 and require exact byte lengths before they copy into fixed
 * arrays. `check_signature_key` accepts only "ED" signatures whose key id matches.
 * `PrehashVerifier` feeds the package into BLAKE2b, then `finish` verifies the detached signature
 * over that hash and, after that, the global signature over the trusted comment. Each libsodium
 * use goes through `init_sodium` first.
 */
#include "main/update/minisign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace kuvra::app::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kHashBytes = crypto_generichash_blake2b_BYTES_MAX;  // 64: BLAKE2b-512

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no safe way to go on without a working RNG/crypto
  });
}

// Decodes standard base64 (padding required); nothing else may surround it.
bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  init_sodium();
  // An upper bound on the decoded size: 56 base64 characters give at most 42 bytes, and the buffer
  // holds 45. The real length is written into `length`.
  out.assign(text.size() / 4 * 3 + 3, 0);
  size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, and `end` must reach the end of the text, so trailing spaces or
  // junk make the decode fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(length);
  return true;
}

// Splits into lines on "\n", dropping one "\r" before each and a final empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // "a\r\nb\n" gives {"a", "b"}, because the loop stops at the end and drops one final empty line.
  // "a\n\n" still gives {"a", ""}.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  std::vector<std::uint8_t> raw;
  // The decoded key line is two algorithm bytes ("Ed"), an 8-byte key id and the raw public key.
  // Any other line count or size is refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix) ||
      !decode_base64(lines[1], raw) || raw.size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES ||
      raw[0] != 'E' || raw[1] != 'd') {
    return fail("更新公钥无效");
  }
  MinisignPublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, crypto_sign_PUBLICKEYBYTES, key.key.begin());
  return key;
}

Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_file) {
  std::vector<std::uint8_t> file;
  if (!decode_base64(base64_file, file)) return fail("更新公钥无效");
  // The setting is base64 of the whole key file, so the key line ends up base64-decoded twice.
  return parse_public_key_file(
      std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  const auto invalid = [] { return fail("安装包签名格式无效"); };
  // The four lines are: untrusted comment, signature in base64, trusted comment, and global
  // signature in base64.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return invalid();
  }
  std::vector<std::uint8_t> raw;
  if (!decode_base64(lines[1], raw) || raw.size() != 2 + 8 + crypto_sign_BYTES) return invalid();
  MinisignSignature signature;
  // The algorithm bytes are stored as found and judged later by `check_signature_key`.
  signature.algorithm = {static_cast<char>(raw[0]), static_cast<char>(raw[1])};
  std::copy_n(raw.begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw.begin() + 10, crypto_sign_BYTES, signature.signature.begin());
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  // `raw` is reused; the global signature line must decode to exactly one signature's length.
  if (!decode_base64(lines[3], raw) || raw.size() != crypto_sign_BYTES) return invalid();
  std::copy_n(raw.begin(), crypto_sign_BYTES, signature.global_signature.begin());
  return signature;
}

std::string key_id_text(const KeyId& id) {
  std::string text;
  // Bytes are printed from last to first, so {01,02,…,08} prints as "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

Result<void> check_signature_key(const MinisignSignature& signature, const MinisignPublicKey& key) {
  const std::string_view algorithm(signature.algorithm.data(), 2);
  // Legacy signatures sign the package itself rather than its hash, and they get their own refusal
  // text.
  if (algorithm == "Ed") return fail("安装包签名为旧式（未预哈希）格式，不予接受");
  if (algorithm != "ED") return fail("安装包签名算法不受支持");
  if (signature.key_id != key.key_id) {
    return fail(fmt::format("安装包签名的密钥 ID {} 与更新公钥 {} 不符",
                            key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  return {};
}

PrehashVerifier::PrehashVerifier() {
  init_sodium();
  crypto_generichash_blake2b_init(&state_, nullptr, 0, kHashBytes);
}

void PrehashVerifier::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_blake2b_update(&state_, piece.data(), piece.size());
}

Result<void> PrehashVerifier::finish(const MinisignSignature& signature,
                                     const MinisignPublicKey& key) {
  // The flag is set before any check, so a second call fails even when the first one failed. The
  // hash state can be finalised only once.
  if (finished_) return fail("安装包签名已校验过");
  finished_ = true;
  if (auto checked = check_signature_key(signature, key); !checked) return checked;
  std::array<std::uint8_t, kHashBytes> hash{};
  // Finalising yields the hash of every piece passed to `update`, in order.
  crypto_generichash_blake2b_final(&state_, hash.data(), hash.size());
  if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                  key.key.data()) != 0) {
    return fail("安装包签名校验失败");
  }
  // The trusted comment is checked only after the package signature has passed.
  return check_trusted_comment(signature, key);
}

Result<void> check_trusted_comment(const MinisignSignature& signature,
                                   const MinisignPublicKey& key) {
  // This runs on its own, before any verifier exists, so libsodium must be set up here too.
  init_sodium();
  // The trusted comment is signed together with the signature; a changed comment fails here.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  // The signed message is the raw signature bytes followed directly by the comment bytes, with no
  // separator.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail("安装包签名的可信注释校验失败");
  }
  return {};
}

}  // namespace kuvra::app::update
