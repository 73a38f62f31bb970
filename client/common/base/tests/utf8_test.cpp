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
      {"\xC3" "A", r + "A"},                // a lead byte without its continuation
  };
  for (const C& c : cases) EXPECT_EQ(base::lossy_utf8(c.in), c.out) << c.in;
}

}  // namespace
