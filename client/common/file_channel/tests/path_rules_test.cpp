// The path rules of the file channels and the direct port, as one table each.

#include <gtest/gtest.h>

#include "file_channel/path_rules.h"

namespace file_paths {
namespace {

TEST(PathRules, Absolute) {
  struct Case {
    std::string path;
    bool with_dot;     // file channels: "." dropped
    bool without_dot;  // the direct port: "." refused
  };
  const std::vector<Case> cases = {
      {"/", true, true},
      {"/home/u/a.txt", true, true},
      {"//srv//x", true, true},
      {"/a/./b.txt", true, false},
      {"/a/../b.txt", false, false},
      {"/..", false, false},
      {"/a/..b", true, true},  // a name that merely starts with two dots
      {"a.txt", false, false},
      {"./a", false, false},
      {"", false, false},
      {"C:\\a.txt", false, false},
      {std::string("/a\0b", 4), false, false},
      // No control character: a CR LF would start a line of whatever the path reaches.
      {"/pics\r\nSET pwned 1\r\n/a.jpg", false, false},
      {"/a\tb", false, false},
      {"/a\x7f", false, false},
      {"/a\u0085b", false, false},  // a C1 control
      {"/a\u2028b", false, false},
      {"/r\u00e9sum\u00e9/\u5c65\u6b74", true, true},
      {"/a\u00a0b", true, true},  // a space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute(c.path, true), c.with_dot) << c.path;
    EXPECT_EQ(is_absolute(c.path, false), c.without_dot) << c.path;
  }
}

TEST(PathRules, BareName) {
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"a.txt/", "a.txt"},
      {"a.txt//", "a.txt"},
      {"a/b.txt", std::nullopt},
      {"/a", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {n255, n255},
      {n256, std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\r\nb", std::nullopt},
      {"a\u009b", std::nullopt},
      {"\u00e9t\u00e9.txt", "\u00e9t\u00e9.txt"},
      {"a\\b", "a\\b"},
      {"...", "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_name(c.name), c.want) << c.name;
}

TEST(PathRules, SplitFilePathAndJoin) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(split_file_path("/a/b.txt"), P("/a", "b.txt"));
  EXPECT_EQ(split_file_path("/x"), P("/", "x"));
  EXPECT_EQ(split_file_path("/a/b/"), P("/a", "b"));
  EXPECT_EQ(split_file_path("/"), std::nullopt);
  EXPECT_EQ(split_file_path("/a/./b"), std::nullopt);
  EXPECT_EQ(split_file_path("/a/.."), std::nullopt);
  EXPECT_EQ(split_file_path("rel/b"), std::nullopt);
  EXPECT_EQ(join("/", "a"), "/a");
  EXPECT_EQ(join("/d", "a"), "/d/a");
  EXPECT_EQ(join("/d/", "a"), "/d/a");
}

TEST(PathRules, TransferId) {
  EXPECT_TRUE(is_transfer_id("6f1c2a4e-93b0-4d5e-8a71-0c2f3e4d5a6b"));
  EXPECT_TRUE(is_transfer_id("6F1C2A4E-93B0-0D5E-0A71-0C2F3E4D5A6B"));  // any version and variant
  EXPECT_FALSE(is_transfer_id("6f1c2a4e93b0-4d5e-8a71-0c2f3e4d5a6b-"));
  EXPECT_FALSE(is_transfer_id("6f1c2a4e-93b0-4d5e-8a71-0c2f3e4d5a6"));
  EXPECT_FALSE(is_transfer_id("6f1c2a4e-93b0-4d5e-8a71-0c2f3e4d5a6bb"));
  EXPECT_FALSE(is_transfer_id("gf1c2a4e-93b0-4d5e-8a71-0c2f3e4d5a6b"));
}

}  // namespace
}  // namespace file_paths
