// The always-on configuration's stored form and the update manifest's accepted forms.
#include <gtest/gtest.h>

#include "messages/documents.h"

namespace {

using messages::AlwaysOnConfig;
using messages::UpdateManifest;

TEST(AlwaysOnConfigDoc, IndentedRoundTripAndRefusals) {
  AlwaysOnConfig c{"https://s/", "a\"t", "r\\t", "Desk \u00e9"};
  std::string text = messages::encode_always_on_config(c);
  EXPECT_EQ(
      text,
      "{\n  \"signaling_url\": \"https://s/\",\n  \"access_token\": \"a\\\"t\",\n  \"refresh_token\": \"r\\\\t\",\n"
      "  \"device_name\": \"Desk \u00e9\"\n}");
  auto back = messages::decode_always_on_config(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  auto arr = messages::decode_always_on_config(R"(["u","a","r","d"])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->device_name, "d");
  EXPECT_EQ(messages::decode_always_on_config(R"(["u","a","r"])").error().display(),
            "invalid length 3, expected struct AlwaysOnConfig with 4 elements at line 1 column 13");
  EXPECT_EQ(
      messages::decode_always_on_config(R"({"signaling_url":"u","access_token":"a","refresh_token":"r"})").error().text,
      "missing field `device_name`");
  EXPECT_EQ(messages::decode_always_on_config("\xEF\xBB\xBF{}").error().display(), "expected value at line 1 column 1");
  EXPECT_EQ(messages::decode_always_on_config("7").error().text,
            "invalid type: integer `7`, expected struct AlwaysOnConfig");
  // A wrong-typed credential is not shown, in either form.
  EXPECT_EQ(messages::decode_always_on_config(
                R"({"signaling_url":"u","access_token":31415926,"refresh_token":"r","device_name":"d"})")
                .error()
                .text,
            "invalid type: integer <masked>, expected a string");
  EXPECT_EQ(messages::decode_always_on_config(R"(["u","a",31415926,"d"])").error().text,
            "invalid type: integer <masked>, expected a string");
}

TEST(UpdateManifestDoc, Forms) {
  UpdateManifest m{"1.2.3", "https://u/setup.exe", 18446744073709551615u, "AB", "c2ln"};
  std::string text = messages::encode_update_manifest(m);
  EXPECT_EQ(
      text,
      R"({"version":"1.2.3","url":"https://u/setup.exe","size":18446744073709551615,"sha256":"AB","signature":"c2ln"})");
  EXPECT_EQ(*messages::decode_update_manifest(text), m);
  EXPECT_TRUE(messages::decode_update_manifest(R"(["1.2","u",5,"s","g"])").ok());
  EXPECT_EQ(messages::decode_update_manifest(R"(["1.2","u",5])").error().text,
            "invalid length 3, expected struct UpdateManifest with 5 elements");
  EXPECT_EQ(messages::decode_update_manifest(R"({"version":"1","url":"u","size":-1,"sha256":"s","signature":"g"})")
                .error()
                .text,
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(messages::decode_update_manifest(R"({"version":"1","url":"u","size":1.5,"sha256":"s","signature":"g"})")
                .error()
                .text,
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(messages::decode_update_manifest(R"({"version":"1","version":"2"})").error().text,
            "duplicate field `version`");
  EXPECT_EQ(messages::decode_update_manifest("{\"version\":\"\xff\"}").error().text, "invalid unicode code point");
}

}  // namespace
