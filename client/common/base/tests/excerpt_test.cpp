#include <gtest/gtest.h>

#include "base/excerpt.h"

namespace {

TEST(Excerpt, CutsLongTextAtCharacterBoundaries) {
  struct C {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const C cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"abcdefghij", 4, "abcd... (10 bytes)"},
      // "é" is two bytes: a cut inside it moves before it.
      {"abc\xC3\xA9xyz", 4, "abc... (8 bytes)"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC... (6 bytes)"},
      {"", 0, ""},
  };
  for (const C& c : cases) EXPECT_EQ(base::excerpt(c.in, c.max), c.out) << c.in;
  std::string big(8u << 20, 'x');
  EXPECT_EQ(base::excerpt(big).size(), 128 + std::string("... (8388608 bytes)").size());
}

}  // namespace
