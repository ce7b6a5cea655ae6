/*
 * Turns device bytes into UTF-8 text. decode_device_text keeps valid UTF-8 unchanged, strips a
 * UTF-8 mark and repairs what follows, and sends marked UTF-16 to decode_utf16. Everything else
 * goes to decode_gbk, which splits the bytes into GBK/GB18030 units itself and has GbUnitDecoder
 * convert each complete unit through Windows code pages or iconv. The decoders substitute U+FFFD
 * rather than fail.
 */
#include "protocol/ulvo/device_text.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include "common/utf8_text.hpp"

namespace kuvra::protocol {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks 1 to 4 bytes by code point size; for example U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 as the Encoding Standard decodes it: each unpaired surrogate gives U+FFFD.
std::string decode_utf16(std::span<const std::uint8_t> bytes, bool big_endian) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char32_t {
    const std::uint8_t a = bytes[2 * k], b = bytes[2 * k + 1];
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  // Whatever is left open at the end (a lone last byte, a lead surrogate, or both) is one error.
  bool open_at_end = bytes.size() % 2 != 0;
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(k);
    // A lead surrogate followed by a trail combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 == units) {
        open_at_end = true;
        break;
      }
      const char32_t next = unit(k + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++k;
        continue;
      }
    }
    // Reached for a lead not followed by a trail, which becomes U+FFFD while the next unit is read
    // again on its own, and for a lone trail surrogate.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (open_at_end) append_utf8(out, kReplacement);
  return out;
}

// Converts one complete GBK/GB18030 unit (two or four bytes) with the platform's tables.
class GbUnitDecoder {
 public:
#ifdef _WIN32
  bool decode(std::span<const std::uint8_t> unit, std::string& out) const {
    // Code page 936 has no four-byte forms; 54936 (GB18030) has them.
    const UINT code_page = unit.size() == 4 ? 54936 : 936;
    wchar_t wide[4];
    const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS,
                                      reinterpret_cast<const char*>(unit.data()),
                                      static_cast<int>(unit.size()), wide, 4);
    // MB_ERR_INVALID_CHARS makes unmappable input fail with 0 instead of becoming a default
    // character.
    if (n <= 0) return false;
    const std::string text = decode_utf16(
        {reinterpret_cast<const std::uint8_t*>(wide), static_cast<std::size_t>(n) * 2}, false);
    // A unit that converts to U+FFFD also counts as failure, so the caller emits its own single
    // replacement.
    if (text.find("\xEF\xBF\xBD") != std::string::npos) return false;
    out += text;
    return true;
  }
#else
  // If iconv_open fails the descriptor is -1 and every decode returns false, so each multi-byte
  // unit becomes U+FFFD.
  GbUnitDecoder() : cd_(iconv_open("UTF-8", "GB18030")) {}
  ~GbUnitDecoder() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  GbUnitDecoder(const GbUnitDecoder&) = delete;
  GbUnitDecoder& operator=(const GbUnitDecoder&) = delete;

  bool decode(std::span<const std::uint8_t> unit, std::string& out) const {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
    char in_buffer[4];
    char out_buffer[16];
    std::copy(unit.begin(), unit.end(), in_buffer);
    char* in = in_buffer;
    char* result = out_buffer;
    std::size_t in_left = unit.size(), out_left = sizeof out_buffer;
    // Resets the conversion state so nothing left over from an earlier failed unit affects this
    // one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // Failure also covers a unit consumed only in part; one unit yields at most four UTF-8 bytes,
    // well inside the 16-byte buffer.
    if (iconv(cd_, &in, &in_left, &result, &out_left) == static_cast<std::size_t>(-1) ||
        in_left != 0) {
      return false;
    }
    out.append(out_buffer, result);
    return true;
  }

 private:
  iconv_t cd_;
#endif
};

bool in_range(std::uint8_t b, std::uint8_t low, std::uint8_t high) { return b >= low && b <= high; }

// The GBK decoder of the Encoding Standard splits the input into units; the platform converts each
// complete unit. Bytes that cannot start or continue a unit give U+FFFD, and an ASCII byte that
// broke a unit is read again on its own.
std::string decode_gbk(std::span<const std::uint8_t> bytes) {
  const GbUnitDecoder units;
  std::string out;
  const std::size_t n = bytes.size();
  auto replace = [&] { append_utf8(out, kReplacement); };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b == 0x80) {
      append_utf8(out, 0x20AC);
      ++i;
    } else if (b == 0xFF) {
      replace();
      ++i;
    } else if (i + 1 >= n) {
      replace();
      i = n;
    } else if (const std::uint8_t b2 = bytes[i + 1]; in_range(b2, 0x30, 0x39)) {
      // Only two bytes left, or a valid third byte with no fourth: the cut-off unit becomes one
      // U+FFFD and decoding stops.
      if (i + 2 >= n || (in_range(bytes[i + 2], 0x81, 0xFE) && i + 3 >= n)) {
        replace();  // a four-byte unit cut off by the end
        i = n;
      } else if (!in_range(bytes[i + 2], 0x81, 0xFE) || !in_range(bytes[i + 3], 0x30, 0x39)) {
        replace();
        ++i;
      } else {
        if (!units.decode(bytes.subspan(i, 4), out)) replace();
        i += 4;
      }
    } else if (in_range(b2, 0x40, 0x7E) || in_range(b2, 0x80, 0xFE)) {
      if (units.decode(bytes.subspan(i, 2), out)) {
        i += 2;
      } else {
        replace();
        // An ASCII second byte is re-read on its own; a non-ASCII one is consumed together with
        // the lead.
        i += b2 < 0x80 ? 1 : 2;
      }
    } else {
      // Here b2 is 0x00–0x2F, 0x3A–0x3F, 0x7F or 0xFF; for example 81 20 gives U+FFFD then a
      // space.
      replace();
      i += b2 < 0x80 ? 1 : 2;
    }
  }
  return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> mark) {
  return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return kuvra::is_valid_utf8(as_text(bytes));
}

std::string decode_device_text(std::span<const std::uint8_t> bytes) {
  // Pure ASCII, and valid UTF-8 that begins with EF BB BF, pass through unchanged with any mark
  // kept; the mark branch below is reached only when the rest is invalid.
  if (is_valid_utf8(bytes)) return std::string(bytes.begin(), bytes.end());
  if (starts_with(bytes, {0xEF, 0xBB, 0xBF})) return utf8_lossy(as_text(bytes.subspan(3)));
  // FE and FF never occur in valid UTF-8, so text marked as UTF-16 always gets this far.
  if (starts_with(bytes, {0xFF, 0xFE})) return decode_utf16(bytes.subspan(2), false);
  if (starts_with(bytes, {0xFE, 0xFF})) return decode_utf16(bytes.subspan(2), true);
  return decode_gbk(bytes);
}

}  // namespace kuvra::protocol
