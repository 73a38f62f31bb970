// The capture thread's following of the foreground session's display, between two private Xvfb
// servers, with the sessions scripted.

#include "capture_helper/input_display.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "logging/setup.h"
#include "platform/x11/connection.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "xvfb.h"

namespace capture_helper {
namespace {

class Sessions final : public platform::SessionSource {
 public:
  std::optional<platform::SessionInfo> active;
  std::optional<platform::SessionInfo> active_console_session() override { return active; }
  std::optional<platform::SessionInfo> session(const std::string&) override { return active; }
  void start_events(platform::SessionEventHandler) override {}
  void stop_events() override {}
};

platform::SessionInfo on(const std::string& display) {
  platform::SessionInfo s;
  s.id = "2";
  s.display = display;
  return s;
}

TEST(InputDisplay, FollowsTheActiveSessionElseTheStartDisplay) {
  auto a = capture_testing::Xvfb::start(320, 240);
  auto b = capture_testing::Xvfb::start(640, 480);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string start = (*a)->display(), other = (*b)->display();
  Sessions sessions;
  auto target = std::make_shared<capture_loop::DisplayTarget>(capture_loop::DisplayTarget{start});
  InputDisplay input(sessions, target, start);
  auto backend = capture_loop::make_x11_backend({}, target, [] { return false; });
  // What a grabber built now sees.
  auto grabbed_width = [&] {
    auto g = backend->create_gdi_capture();
    return g ? (*g)->width() : -1;
  };
  const std::string T = "velmora_capture: ";

  {
    logging::ScopedCapture cap("velmora_capture=info,off");
    sessions.active = on(other);
    EXPECT_TRUE(input.switch_to_input_display());
    EXPECT_EQ(target->display, other);
    EXPECT_EQ(grabbed_width(), 640);
    EXPECT_EQ(cap.short_lines(), (std::vector<std::string>{"INFO " + T + "Successfully switched to input display " +
                                                           other + " (possibly login screen)"}));
  }
  {
    // The session in the foreground has no display of its own: back to the start display.
    logging::ScopedCapture cap("velmora_capture=info,off");
    sessions.active = on("");
    EXPECT_TRUE(input.switch_to_input_display());
    EXPECT_EQ(target->display, start);
    EXPECT_EQ(grabbed_width(), 320);
    EXPECT_EQ(cap.short_lines(),
              (std::vector<std::string>{
                  "WARN " + T + "Opening the input display failed: no active seat0 session with a display, trying the "
                                "start display...",
                  "INFO " + T + "Successfully opened the start display!",
                  "INFO " + T + "Successfully switched to input display " + start + " (possibly login screen)"}));
  }
  {
    // Neither opens: three warnings, the first one's reason last, and the target stays.
    logging::ScopedCapture cap("velmora_capture=info,off");
    InputDisplay stranded(sessions, target, ":9998");
    sessions.active = on(":9999");
    EXPECT_FALSE(stranded.switch_to_input_display());
    EXPECT_EQ(target->display, start);
    EXPECT_EQ(cap.short_lines(),
              (std::vector<std::string>{
                  "WARN " + T + "Opening the input display failed: XOpenDisplay failed: cannot open display ':9999', "
                                "trying the start display...",
                  "WARN " + T + "Opening the start display also failed: XOpenDisplay failed: cannot open display ':9998'",
                  "WARN " + T + "Failed to open input display: XOpenDisplay failed: cannot open display ':9999'"}));
  }
  EXPECT_FALSE(input.take_change());
  input.note_change();
  EXPECT_TRUE(input.take_change());
  EXPECT_FALSE(input.take_change()) << "once per change";
}

// An X authority file with one MIT-MAGIC-COOKIE-1 entry for any display (family FamilyWild).
void write_wild_cookie(const std::filesystem::path& file, const std::string& cookie) {
  auto field = [](std::string& out, const std::string& v) {
    out += static_cast<char>(v.size() >> 8);
    out += static_cast<char>(v.size() & 0xff);
    out += v;
  };
  std::string entry = "\xff\xff";
  field(entry, "");
  field(entry, "");
  field(entry, "MIT-MAGIC-COOKIE-1");
  field(entry, cookie);
  std::ofstream(file, std::ios::binary) << entry;
}

// A session whose X server wants its own cookie: the helper's cookie file takes the session's
// entries, so that the display opens without XAUTHORITY ever changing again.
TEST(InputDisplay, ASessionsOwnXAuthorityIsTaken) {
  test_support::TempDir tmp;
  const auto theirs = tmp.path / "session-xauthority";
  write_wild_cookie(theirs, std::string("0123456789abcdef"));
  std::unique_ptr<capture_testing::Xvfb> server;
  {
    test_support::ScopedEnv with("XAUTHORITY", theirs.string());
    auto x = capture_testing::Xvfb::start(320, 240, {"-auth", theirs.string()});
    ASSERT_TRUE(x.ok()) << x.error();
    server = std::move(*x);
  }
  test_support::ScopedEnv without("XAUTHORITY", (tmp.path / "none").string());
  ASSERT_FALSE(platform::x11::Connection::open(server->display()).ok()) << "the server wants the cookie";
  InputDisplay::take_over_cookies(tmp.path / "ours");
  EXPECT_EQ(std::string(std::getenv("XAUTHORITY")), (tmp.path / "ours").string());

  Sessions sessions;
  auto target = std::make_shared<capture_loop::DisplayTarget>();
  InputDisplay input(sessions, target, ":9998");
  platform::SessionInfo s = on(server->display());
  s.xauthority = theirs.string();
  sessions.active = s;
  logging::ScopedCapture cap("velmora_capture=info,off");
  EXPECT_TRUE(input.switch_to_input_display()) << ::testing::PrintToString(cap.short_lines());
  EXPECT_EQ(target->display, server->display());
  EXPECT_TRUE(platform::x11::Connection::open(server->display()).ok());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path / "ours").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace capture_helper
