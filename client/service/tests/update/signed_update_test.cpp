#include "update/signed_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "test_support.h"
#include "update_keys.h"

namespace fs = std::filesystem;
using update::UpdateManifest;

namespace {

using update_testing::keys;
const update::UpdateTrust kTrust = keys().trust("updates.example.test");

UpdateManifest offer() {
  UpdateManifest m{"2.1.0", "https://updates.example.test/api/download/setup.exe", 1048576, std::string(64, 'a'), ""};
  m.signature = keys().sign(update::signed_update_message(m));
  return m;
}

std::string check(const UpdateManifest& m) {
  auto st = update::verify_signed_update(m, kTrust);
  return st ? "ok" : st.error();
}

}  // namespace

TEST(SignedUpdate, LimitsAndOriginPins) {
  const std::string origin = "signed update URL is outside the pinned HTTPS origin";
  EXPECT_EQ(check(offer()), "ok");
  struct Case {
    void (*edit)(UpdateManifest&);
    std::string want;
  } cases[] = {
      {[](UpdateManifest& m) { m.size = 1048575; }, "signed update size is outside the allowed range"},
      {[](UpdateManifest& m) { m.size = 536870913; }, "signed update size is outside the allowed range"},
      {[](UpdateManifest& m) { m.version = ""; }, "invalid update version"},
      {[](UpdateManifest& m) { m.version = std::string(65, '1'); }, "invalid update version"},
      {[](UpdateManifest& m) { m.version = "1.2\r"; }, "invalid update version"},
      {[](UpdateManifest& m) { m.sha256 = std::string(63, 'a'); }, "invalid signed SHA-256"},
      {[](UpdateManifest& m) { m.sha256 = std::string(63, 'a') + "g"; }, "invalid signed SHA-256"},
      {[](UpdateManifest& m) { m.url = "https://updates.example.test:8443/api/download/setup.exe"; }, origin},
      {[](UpdateManifest& m) { m.url = "http://updates.example.test/api/download/setup.exe"; }, origin},
      {[](UpdateManifest& m) { m.url = "https://u@updates.example.test/api/download/setup.exe"; }, origin},
      {[](UpdateManifest& m) { m.url = "https://updates.example.test/api/download/setup.EXE"; }, origin},
      {[](UpdateManifest& m) { m.url = "https://updates.example.test/api/downloads/setup.exe"; }, origin},
      {[](UpdateManifest& m) { m.url = "https://evil.example.test/api/download/setup.exe"; }, origin},
      {[](UpdateManifest& m) { m.signature.insert(10, "\n"); }, "invalid base64 symbol at offset 10"},
  };
  for (const auto& c : cases) {
    UpdateManifest m = offer();
    c.edit(m);
    EXPECT_EQ(check(m), c.want) << m.url << " " << m.version;
  }
}

TEST(SignedUpdate, SignatureCoversEveryFieldAndTheLowerCaseDigest) {
  const std::string bad = "signature error: verification error";
  // Pins that pass with a query or an explicit 443, signed as they stand.
  for (std::string url : {"https://updates.example.test:443/api/download/setup.exe",
                          "https://UPDATES.example.test/api/download/setup.exe?channel=beta"}) {
    UpdateManifest m = offer();
    m.url = url;
    m.size = 536870912;
    m.signature = keys().sign(update::signed_update_message(m));
    EXPECT_EQ(check(m), "ok") << url;
  }
  UpdateManifest upper = offer();
  upper.sha256 = std::string(64, 'A');  // the signed text carries it in lower case
  EXPECT_EQ(update::signed_update_message(upper),
            "2.1.0\nhttps://updates.example.test/api/download/setup.exe\n1048576\n" + std::string(64, 'a') + "\n");
  EXPECT_EQ(check(upper), "ok");
  upper.signature = keys().sign("2.1.0\nhttps://updates.example.test/api/download/setup.exe\n1048576\n" +
                                std::string(64, 'A') + "\n");
  EXPECT_EQ(check(upper), bad);

  UpdateManifest m = offer();
  std::string text = update::signed_update_message(m);
  m.signature = keys().sign(text.substr(0, text.size() - 1));  // without the final line feed
  EXPECT_EQ(check(m), bad);
  for (int field = 0; field < 4; ++field) {
    UpdateManifest changed = offer();
    if (field == 0) changed.version = "2.1.1";
    if (field == 1) changed.url = "https://updates.example.test/api/download/other.exe";
    if (field == 2) changed.size += 1;
    if (field == 3) changed.sha256[0] = 'b';
    EXPECT_EQ(check(changed), bad) << field;
  }
  m = offer();
  m.signature = m.signature.substr(4);  // a valid base64 text, but too short for the key
  EXPECT_EQ(check(m), bad);
}

TEST(SignedUpdate, Base64IsStandardAndCanonical) {
  EXPECT_EQ(*update::decode_base64("QUI="), "AB");
  EXPECT_EQ(*update::decode_base64("QQ=="), "A");
  for (const char* bad : {"QUI", "QR==", "QU-=", "Q===", "QUI=QUI=", " QUI="}) {
    EXPECT_FALSE(update::decode_base64(bad)) << bad;
  }
}

TEST(Versions, ParseAndCompareLikeTheServer) {
  EXPECT_EQ(*update::parse_version("1.+2.3"), (std::vector<std::uint64_t>{1, 2, 3}));
  struct Case {
    const char* text;
    const char* error;
  } refused[] = {
      {"1", "update version must contain 2 to 4 numeric components"},
      {"1.2.3.4.5", "update version must contain 2 to 4 numeric components"},
      {" 1.2", "invalid digit found in string"},
      {"1.-2", "invalid digit found in string"},
      {"1..2", "cannot parse integer from empty string"},
      {"1.2.", "cannot parse integer from empty string"},
      {"1.18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& c : refused) {
    auto v = update::parse_version(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
  EXPECT_TRUE(update::parse_version("18446744073709551615.0"));

  test_support::TempDir dir;
  const std::string older = "signed update is older than the highest accepted release";
  EXPECT_TRUE(update::check_highest_accepted_version(dir.path, "0.1"));  // no record, no bar
  EXPECT_EQ(update::check_highest_accepted_version(dir.path, "1").error(),
            "update version must contain 2 to 4 numeric components");

  ASSERT_TRUE(update::store_highest_accepted_version(dir.path, "2.0.1"));
  EXPECT_EQ(test_support::read_file(dir.path / "highest.version"), "2.0.1");
  for (const char* ok : {"2.0.1", "2.0.1.0", "2.1", "10.0"})
    EXPECT_TRUE(update::check_highest_accepted_version(dir.path, ok)) << ok;
  for (const char* no : {"2.0", "1.9.9.9", "2.0.0.18446744073709551615"})
    EXPECT_EQ(update::check_highest_accepted_version(dir.path, no).error(), older) << no;

  std::ofstream(dir.path / "highest.version") << " 1.4.0\r\n";
  EXPECT_TRUE(update::check_highest_accepted_version(dir.path, "1.4"));
  EXPECT_EQ(update::check_highest_accepted_version(dir.path, "1.3.9").error(), older);

  std::ofstream(dir.path / "highest.version") << "garbage";  // a damaged record blocks every offer
  EXPECT_EQ(update::check_highest_accepted_version(dir.path, "9.9").error(), "invalid digit found in string");
  EXPECT_FALSE(update::store_highest_accepted_version(dir.path, "9"));
  EXPECT_EQ(test_support::read_file(dir.path / "highest.version"), "garbage");

  // A record that exists but cannot be read refuses instead of lifting the bar.
  fs::remove(dir.path / "highest.version");
  fs::create_directory(dir.path / "highest.version");
  EXPECT_FALSE(update::check_highest_accepted_version(dir.path, "9.9"));
  fs::remove(dir.path / "highest.version");
  std::ofstream(dir.path / "highest.version") << "1.0\xff";
  EXPECT_FALSE(update::check_highest_accepted_version(dir.path, "9.9"));

  ASSERT_TRUE(update::store_highest_accepted_version(dir.path, "3.0"));
  EXPECT_EQ(test_support::read_file(dir.path / "highest.version"), "3.0");
  for (auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "highest.version");
}
