// Whether a display opens with the cookie an X authority file holds for it, on a private Xvfb
// that admits only that cookie.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>

#include "platform/x11/reach.h"
#include "test_support/temp_dir.h"
#include "xvfb.h"

namespace platform::x11 {
namespace {

constexpr std::uint16_t kLocal = 256;
constexpr std::uint16_t kWild = 0xFFFF;

struct Entry {
  std::uint16_t family;
  std::string address;
  std::string number;
  std::string cookie;
};

void put(std::string& out, std::string_view field) {
  out += static_cast<char>(field.size() >> 8);
  out += static_cast<char>(field.size() & 0xFF);
  out += field;
}

std::string write_auth(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  std::string bytes;
  for (const auto& e : entries) {
    bytes += static_cast<char>(e.family >> 8);
    bytes += static_cast<char>(e.family & 0xFF);
    put(bytes, e.address);
    put(bytes, e.number);
    put(bytes, "MIT-MAGIC-COOKIE-1");
    put(bytes, e.cookie);
  }
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

std::string random_cookie() {
  std::random_device rd;
  std::string c(16, '\0');
  for (auto& ch : c) ch = static_cast<char>(rd());
  return c;
}

std::string host_name() {
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  return host.data();
}

TEST(DisplayReachable, TakesTheCookieXlibWouldTakeAndSaysWhyNot) {
  test_support::TempDir dir("velmora-reach");
  const std::string cookie = random_cookie();
  // Any display number: the server's is not known before it starts. Its start-up check is a
  // client of this process's environment.
  const auto server_auth = write_auth(dir.path / "server", {{kWild, "", "", cookie}});
  ::setenv("XAUTHORITY", server_auth.c_str(), 1);
  auto x = capture_testing::Xvfb::start(320, 240, {"-auth", server_auth});
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string display = (*x)->display();
  const std::string number = display.substr(1);

  struct Case {
    const char* what;
    std::vector<Entry> entries;  // none: no file given
    const char* error;           // empty: it opens
  };
  const std::vector<Case> cases = {
      {"a wild cookie", {{kWild, "", number, cookie}}, ""},
      {"this host name's", {{kLocal, host_name(), number, cookie}}, ""},
      {"another display's first, then its own", {{kWild, "", "1", "x"}, {kLocal, host_name(), number, cookie}}, ""},
      {"no X authority", {}, "no X authority was given for it"},
      {"another host name's only", {{kLocal, "elsewhere", number, cookie}}, "holds no cookie for it"},
      {"a stale cookie", {{kWild, "", number, random_cookie()}}, "the server refused the connection"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = c.entries.empty() ? "" : write_auth(dir.path / std::to_string(n++), c.entries);
    auto reach = display_reachable(display, file);
    if (*c.error == '\0') {
      EXPECT_TRUE(reach.ok()) << reach.error();
    } else {
      ASSERT_FALSE(reach.ok());
      EXPECT_NE(reach.error().find("cannot open display '" + display + "'"), std::string::npos) << reach.error();
      EXPECT_NE(reach.error().find(c.error), std::string::npos) << reach.error();
    }
  }
  auto unreadable = display_reachable(display, (dir.path / "missing").string());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(unreadable.error().find("cannot be read"), std::string::npos) << unreadable.error();
  EXPECT_FALSE(display_reachable("", "").ok());
}

}  // namespace
}  // namespace platform::x11
