/*
 * Decodes UTF-8 by the standard's rules for well-formed sequences and builds the text helpers on
 * one scanner. sequence_at measures each sequence and says whether it is well-formed, and
 * utf8_lossy, is_valid_utf8 and case_fold all walk text by its answer. Case folding decodes each
 * valid sequence and looks it up first among code points that fold to a whole string, then among
 * runs of code points shifted by a fixed offset. A code point found in neither keeps its bytes.
 */
#include "common/utf8_text.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kuvra {
namespace {

// A range of code points from first to last in which every step-th member, counted from first,
// folds by adding offset; the table must be sorted by last for the lower_bound below.
struct FoldRun {
  char32_t first;
  char32_t last;
  std::uint8_t step;
  std::int32_t offset;
};
// A code point whose folding is a whole UTF-8 string; the table must be sorted by code for
// lower_bound.
struct FoldExpansion {
  char32_t code;
  const char* folded;
};
#include "common/case_fold_table.inc"

// The length of the sequence at `at` and whether it is well-formed. An ill-formed one spans its
// longest prefix that could still begin a well-formed sequence (at least one byte), so that one
// U+FFFD stands for one broken sequence, as the standard's lossy decoders do.
std::pair<std::size_t, bool> sequence_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t extra = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes, C0, C1 and F5 to FF can begin no sequence, so each counts as one broken
    // byte.
    return {1, false};
  }
  for (std::size_t k = 1; k <= extra; ++k) {
    const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    // The end of text is checked before a byte is read. A missing or out-of-range byte ends the
    // broken sequence just before it: for E2 82 followed by 'A', k reaches 2 and gives {2, false},
    // so one U+FFFD is emitted and scanning resumes at 'A'.
    if (at + k >= text.size() || byte(k) < lo || byte(k) > hi) return {k, false};
  }
  return {extra + 1, true};
}

char32_t decode(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // 0x7F >> size keeps the lead byte's payload bits; for C3 A9, C3 & 0x1F = 0x03 and A9 & 0x3F =
  // 0x29, giving (0x03 << 6) | 0x29 = 0xE9.
  char32_t code = lead & (0x7F >> sequence.size());
  for (std::size_t k = 1; k < sequence.size(); ++k) {
    code = (code << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
  }
  return code;
}

// Encodes a code point in its shortest form, the inverse of decode: 0xE9 gives 0xC0 | 0x03 = C3,
// then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

void append_folded(std::string& out, char32_t code, std::string_view sequence) {
  const auto expansion =
      std::lower_bound(std::begin(kFoldExpansions), std::end(kFoldExpansions), code,
                       [](const FoldExpansion& entry, char32_t c) { return entry.code < c; });
  if (expansion != std::end(kFoldExpansions) && expansion->code == code) {
    out += expansion->folded;
    return;
  }
  // lower_bound on last finds the first run that does not end before code; code folds only if it
  // also lies at or after first and a whole number of steps from it.
  const auto run =
      std::lower_bound(std::begin(kFoldRuns), std::end(kFoldRuns), code,
                       [](const FoldRun& entry, char32_t c) { return entry.last < c; });
  if (run != std::end(kFoldRuns) && run->first <= code && (code - run->first) % run->step == 0) {
    append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(code) + run->offset));
    return;
  }
  // A code point with no folding keeps its original bytes.
  out += sequence;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, valid] = sequence_at(text, i);
    // Each ill-formed span that sequence_at reports becomes one U+FFFD: "a\xFF" gives 'a' followed
    // by EF BF BD.
    out.append(valid ? text.substr(i, length) : kReplacement);
    i += length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, valid] = sequence_at(text, i);
    if (!valid) return false;
    i += length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  // A white-space character's whole encoding found at an end is always that character: no
  // UTF-8 sequence ends with the bytes of another.
  static constexpr std::string_view kSpaces[] = {
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  // Passes repeat until one removes nothing, because stripping one space can expose another kind
  // that was checked earlier in the list.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) text.remove_prefix(space.size()), trimmed = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), trimmed = true;
    }
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of 0x80 and above are left alone, so multi-byte UTF-8 sequences pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string case_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, valid] = sequence_at(text, i);
    const std::string_view sequence = text.substr(i, length);
    if (valid) {
      append_folded(out, decode(sequence), sequence);
    } else {
      // Ill-formed bytes are copied as they are rather than replaced, unlike utf8_lossy.
      out += sequence;
    }
    i += length;
  }
  return out;
}

}  // namespace kuvra
