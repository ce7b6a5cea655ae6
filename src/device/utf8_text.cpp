/*
 * Copies well-formed UTF-8 sequences through unchanged and puts the replacement sequence in place
 * of each byte that does not start one. The lead byte gives the sequence length. The continuation
 * bits are then gathered into a code point, which is checked for its range.
 */
#include "device/utf8_text.hpp"

namespace kuvra::device {

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned min = 0;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000;
    }
    // The check needs all continuation bytes inside the text. A lead byte that matches no pattern
    // leaves `extra` at 0 and is replaced.
    bool valid = extra > 0 && i + extra < text.size();
    // Keeps the lead byte's payload bits: 0x1F for two-byte sequences, 0x0F for three, 0x07 for
    // four.
    unsigned code = lead & (0x3F >> extra);
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, values past 0x10FFFF and surrogates; example: C0 80 decodes to 0,
    // below 0x80, so it is replaced.
    valid = valid && code >= min && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, extra + 1));
      i += extra + 1;
    } else {
      out.append(kReplacement);
      // Only the lead byte is used up on failure, so the bytes after it are read again as possible
      // starts.
      ++i;
    }
  }
  return out;
}

}  // namespace kuvra::device
