#include <gtest/gtest.h>

#include "base/utf8.h"

namespace {

TEST(LossyUtf8, KeepsWellFormedTextAndReplacesEachBadByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct C {
    std::string in;
    std::string out;
  };
  const C cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF", r},
      {"\x80x", r + "x"},
      {"\xC0\xAF", r + r},                  // overlong '/'
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"ab\xE2\x82", "ab" + r + r},         // cut short at the end
      {"\xC3"
       "A",
       r + "A"},  // a lead byte without its continuation
  };
  for (const C& c : cases) EXPECT_EQ(base::lossy_utf8(c.in), c.out) << c.in;
}

// Each boundary of the well-formed ranges, on both sides.
TEST(ValidUtf8, AcceptsExactlyTheWellFormedSequences) {
  struct C {
    std::string in;
    bool ok;
  };
  const C cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\x7F", true},
      {"\xC2\x80", true},          // U+0080
      {"\xDF\xBF", true},          // U+07FF
      {"\xE0\xA0\x80", true},      // U+0800
      {"\xED\x9F\xBF", true},      // U+D7FF
      {"\xEE\x80\x80", true},      // U+E000
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"\xF0\x90\x80\x80", true},  // U+10000
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80y", true},
      {"\x80", false},  // a continuation byte alone
      {"\xBF", false},
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong U+007F
      {"\xE0\x9F\xBF", false},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xED\xA0\x80", false},      // U+D800
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFE", false},
      {"\xFF", false},
      {"\xC3", false},  // cut short at the end
      {"ab\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3"
       "A",
       false},  // a lead byte followed by ASCII
      {"\xE2\x82"
       "A",
       false},
      {"\xE2\xC3\xA9", false},  // a lead byte followed by another lead byte
  };
  for (const C& c : cases) {
    EXPECT_EQ(base::valid_utf8(c.in), c.ok) << testing::PrintToString(c.in);
    // The two agree: valid text is what the lossy form leaves untouched.
    EXPECT_EQ(base::lossy_utf8(c.in) == c.in, c.ok) << testing::PrintToString(c.in);
  }
}

TEST(Utf16Units, SurrogatePairsAndOneReplacementPerBadByte) {
  using U = std::vector<std::uint16_t>;
  EXPECT_EQ(base::utf16_units("a\xF0\x9F\x98\x80"), (U{0x61, 0xD83D, 0xDE00}));
  EXPECT_EQ(base::utf16_units("\xC3\xA9\xE2\x82\xAC"), (U{0xE9, 0x20AC}));
  EXPECT_EQ(base::utf16_units("\xC3"
                              "A"),
            (U{0xFFFD, 0x41}));
  EXPECT_EQ(base::utf16_units("\xED\xA0\x80"), (U{0xFFFD, 0xFFFD, 0xFFFD}));  // a surrogate's own bytes
  EXPECT_EQ(base::utf16_units("\xF4\x8F\xBF\xBF"), (U{0xDBFF, 0xDFFF}));
  EXPECT_TRUE(base::utf16_units("").empty());
}

}  // namespace
