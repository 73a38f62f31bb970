#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"

namespace {

std::string text(const base::Result<std::string>& r) { return r.ok() ? "=" + *r : "!" + r.error(); }

}  // namespace

TEST(Base64, EncodeTheRfcVectorsAndEveryPaddingLength) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(base::base64_encode(std::string_view(in)), out) << in;
    EXPECT_EQ(text(base::base64_decode_text(out)), std::string("=") + in) << out;
  }
  const std::vector<std::uint8_t> zeros(2, 0);
  EXPECT_EQ(base::base64_encode(zeros), "AAA=");
}

TEST(Base64, StrictDecodingNamesWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "="},
      {"QUI=", "=AB"},
      {"QQ==", "=A"},
      {"QUI", "!invalid base64 length 3"},
      {"QR==", "!invalid base64 padding"},  // bits left over by the padding
      {"AAB=", "!invalid base64 padding"},
      {"QU-=", "!invalid base64 symbol at offset 2"},  // the URL alphabet is foreign here
      {"Q===", "!invalid base64 symbol at offset 1"},  // three '=' are not padding
      {"AA=A", "!invalid base64 symbol at offset 2"},  // '=' inside the text
      {"QUI=QUI=", "!invalid base64 symbol at offset 3"},
      {" QUI=", "!invalid base64 symbol at offset 0"},  // a symbol error comes before the length
      {"AAAA\n", "!invalid base64 symbol at offset 4"},
      {"AA AA", "!invalid base64 symbol at offset 2"},
      {"====", "!invalid base64 symbol at offset 0"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(text(base::base64_decode_text(in)), want) << in;
  auto bytes = base::base64_decode("AQID");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "="},
      {"eyJ4Ijox", "={\"x\":1"},
      {"Zg", "=f"},
      {"Zm8", "=fo"},
      {"-_8", "=\xfb\xff"},
      {"Zg==", "!invalid base64url symbol at offset 2"},  // padding is refused
      {"+/8", "!invalid base64url symbol at offset 0"},
      {"Z", "!invalid base64url length 1"},
      {"Zm9vY", "!invalid base64url length 5"},
      {"Zh", "!invalid base64url padding"},  // non-zero bits left over
      {"Zm9", "!invalid base64url padding"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(text(base::base64url_decode_text(in)), want) << in;
}
