// Case folding of UTF-8 text: letters of every script that has case, the foldings to more than one
// character, and bytes that are no UTF-8 kept as they are.
#include "common/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kuvra {
namespace {

TEST(CaseFold, FoldsLettersOfEveryScriptWithCase) {
  struct Case {
    const char* text;
    const char* folded;
  };
  const Case cases[] = {
      {"Tamiro PORT 2", "tamiro port 2"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"σίσυφος", "σίσυφοσ"},  // final sigma
      {"МИДИ-Порт Ёж", "миди-порт ёж"},
      {"ＭＩＲＯ Ｐｏｒｔ", "ｍｉｒｏ ｐｏｒｔ"},
      {"ԱՐՓԻ", "արփի"},
      {"𐐀𐐁 𞤀", "𐐨𐐩 𞤢"},  // four-byte letters
      {"ꭰꭱ", "ᎠᎡ"},                    // Cherokee folds to its capitals
      {"ǅ ǈ", "ǆ ǉ"},                      // title case
      {"Āā Ĳĳ ı", "āā ĳĳ ı"},
      {"K Ω Å", "k ω å"},  // Kelvin, Ohm and Angstrom signs
      {"Straße ﬁ", "strasse fi"},
      {"İ", "i\xCC\x87"},
      {"端口 ① 😀", "端口 ① 😀"},
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(case_fold(c.text), c.folded) << c.text;
}

}  // namespace
}  // namespace kuvra
