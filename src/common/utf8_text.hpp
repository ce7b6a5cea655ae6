#pragma once
// Text from outside (library output, file names) taken as UTF-8, each ill-formed sequence shown
// as one U+FFFD.
#include <string>
#include <string_view>

namespace kuvra {

std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode white space at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// `text` with only 'A'-'Z' lower-cased, for matching against ASCII keywords.
std::string ascii_lower(std::string_view text);

// `text` under Unicode full case folding: two texts that differ only in letter case (in any
// script) fold to the same text. Ill-formed bytes are kept as they are.
std::string case_fold(std::string_view text);

}  // namespace kuvra
