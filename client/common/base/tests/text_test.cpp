// The small text helpers: ASCII case and white space, hexadecimal digits, percent-encoding and
// the Unicode trim.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"

TEST(Ascii, CaseFoldingAndComparisonTouchAsciiLettersOnly) {
  EXPECT_EQ(base::ascii_lower("H264 AV1 Zz@[`{"), "h264 av1 zz@[`{");
  EXPECT_EQ(base::ascii_upper("h264 av1 zZ@[`{"), "H264 AV1 ZZ@[`{");
  EXPECT_EQ(base::ascii_lower("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // UTF-8 bytes stay
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"UDP", "udp", true},
      {"LoCaTiOn", "location", true},
      {"h264", "H264", true},
      {"udp", "udp ", false},
      {"ud", "udp", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by 0x20 too
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, TrimTakesTheSixAsciiSpacesFromBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\ta\r\n", "a"},
      {"x", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII white space
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base::trim(in), out) << "[" << in << "]";
}

TEST(Utf8, TrimUnicodeSpaceTakesWholeCharactersOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t id \r\n", "id"},
      {"\xc2\xa0\xe3\x80\x80id\xe2\x80\xaf\xc2\x85", "id"},
      {"\xe2\x80\x8b"
       "id",
       "\xe2\x80\x8b"
       "id"},  // zero-width space is not white space
      {"\xe2\x80"
       "id",
       "\xe2\x80"
       "id"},  // a cut sequence stays
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base::trim_unicode_space(in), out);
}

TEST(Hex, DigitsBothWaysAndPercentEncoding) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(base::hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(base::hex_lower(std::string_view("AB")), "4142");
  EXPECT_EQ(base::hex_lower(std::vector<std::uint8_t>{}), "");
  std::string upper;
  base::append_hex(upper, 0xab, base::kHexUpper);
  EXPECT_EQ(upper, "AB");

  const std::pair<const char*, std::optional<std::vector<std::uint8_t>>> decodes[] = {
      {"", std::vector<std::uint8_t>{}},
      {"000fA5Ff", bytes},
      {"0", std::nullopt},
      {"0g", std::nullopt},
      {" 00", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [in, out] : decodes) EXPECT_EQ(base::hex_decode(in), out) << in;

  const std::pair<const char*, const char*> encodes[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c?d=e&f", "a%20b%2Fc%3Fd%3De%26f"},
      {"\xc3\xa9\x01\x7f", "%C3%A9%01%7F"},
  };
  for (auto [in, out] : encodes) EXPECT_EQ(base::percent_encode(in), out);

  const std::pair<const char*, std::optional<std::string>> percent_decodes[] = {
      {"", ""},
      {"a%20b+c", "a b+c"},
      {"%41%4a%4A", "AJJ"},
      {"%C3%A9%00", std::string("\xc3\xa9\0", 3)},
      {"%", std::nullopt},
      {"a%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& [in, out] : percent_decodes) EXPECT_EQ(base::percent_decode(in), out) << in;
}
