#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/uuid.h"

TEST(Uuid, RandomVersion4LowerCaseHyphenated) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = base::Uuid::new_v4();
    ASSERT_TRUE(u.ok()) << u.error();
    std::string h = u->hyphenated();
    EXPECT_TRUE(std::regex_match(h, form)) << h;
    std::string simple = h;
    std::erase(simple, '-');
    EXPECT_EQ(u->simple(), simple);
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, KnownBytesFormat) {
  base::Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(u.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(u.simple(), "00112233445566778899aabbccddeeff");
}

TEST(Uuid, HyphenatedTextOfEitherCase) {
  const std::pair<const char*, bool> cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", true},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
      {"00112233445566778899aabbccddeeff", false},     // no hyphens
      {"00112233-4455-6677-8899-aabbccddeef", false},  // one digit short
      {"00112233-4455-6677-8899-aabbccddeeffa", false},
      {"0011223-34455-6677-8899-aabbccddeeff", false},  // a hyphen out of place
      {"00112233-4455-6677-8899-aabbccddeefg", false},
      {"{00112233-4455-6677-8899-aabbccddeeff}", false},
      {"", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(base::is_hyphenated_uuid(text), ok) << text;
}
