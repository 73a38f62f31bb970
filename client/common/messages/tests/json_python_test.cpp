// Documents that python3's json module writes read to the same values, and what we write back
// python3 reads equal (integers and floats kept apart).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "messages/json.h"

namespace {

// The source folder comes from the test's environment: __FILE__ may be relative to a build folder.
std::string script() {
  const char* src = std::getenv("VELMORA_SOURCE_DIR");
  std::filesystem::path dir =
      src ? std::filesystem::path(src) / "client/common/messages/tests" : std::filesystem::path(__FILE__).parent_path();
  return (dir / "json_roundtrip.py").string();
}

TEST(JsonPython, RandomDocumentsRoundTrip) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora_json_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto orig = dir / "orig.txt";
  auto ours = dir / "ours.txt";
  std::string gen = "python3 " + script() + " gen 3000 7 > " + orig.string();
  ASSERT_EQ(std::system(gen.c_str()), 0);

  std::ifstream in(orig);
  std::ofstream out(ours);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Each line is the document quoted as a JSON string.
    auto quoted = messages::parse_json_value(line);
    ASSERT_TRUE(quoted.ok()) << quoted.error().display();
    const std::string& doc = quoted->as_string();
    auto v = messages::parse_json_value(doc);
    ASSERT_TRUE(v.ok()) << v.error().display() << " in " << doc;
    // Writing is deterministic and reading our own text gives the same value.
    std::string text = messages::to_json(*v);
    auto back = messages::parse_json_value(text);
    ASSERT_TRUE(back.ok() && *back == *v) << text;
    out << text << "\n";
    ++n;
  }
  out.close();
  EXPECT_EQ(n, 3000);
  std::string check = "python3 " + script() + " check " + orig.string() + " " + ours.string();
  EXPECT_EQ(std::system(check.c_str()), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
