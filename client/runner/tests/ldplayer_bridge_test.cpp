// The emulator input bridge on a private Xvfb: a window of LDPlayer's class made active, a fake
// adb named by VELMORA_LDPLAYER_ADB that answers the focus query from a file and records what its
// shell is fed, and input typed with xdotool.
#include <gtest/gtest.h>

// Before Xlib, whose Status macro would clash.
#include "ldplayer_input_bridge.h"
#include "private_xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace {

using runner::LdPlayerInputBridge;

std::string g_display;

bool eventually(const std::function<bool()>& pred, int ms = 10'000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(capture_testing::run(g_display, argv).exit_code, 0);
}

// A mapped window of the emulator's class, made the active window.
class EmulatorWindow {
 public:
  EmulatorWindow() {
    dpy_ = XOpenDisplay(g_display.c_str());
    Window root = DefaultRootWindow(dpy_);
    win_ = XCreateSimpleWindow(dpy_, root, 0, 0, 400, 300, 0, 0, 0);
    XClassHint hint{const_cast<char*>("dnplayer"), const_cast<char*>("LDPlayerMainFrame")};
    XSetClassHint(dpy_, win_, &hint);
    XMapWindow(dpy_, win_);
    Atom active = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(dpy_, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&win_), 1);
    XSync(dpy_, False);
  }
  ~EmulatorWindow() {
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

 private:
  Display* dpy_;
  Window win_;
};

class FakeAdb {
 public:
  FakeAdb() {
    path = (dir.path / "adb").string();
    std::ofstream(path) << "#!/bin/sh\n"
                           "d=\""
                        << dir.path.string()
                        << "\"\n"
                           "if [ \"$1\" = shell ] && [ \"$#\" -ge 2 ]; then cat \"$d/focus\" 2>/dev/null; exit 0; fi\n"
                           "if [ \"$1\" = shell ]; then echo $$ >> \"$d/shells\"; while IFS= read -r line; do "
                           "printf '%s\\n' \"$line\" >> \"$d/lines\"; done; exit 0; fi\n"
                           "exit 1\n";
    chmod(path.c_str(), 0755);
    chmod(dir.path.c_str(), 0700);
    focus(true);
  }
  void focus(bool on) {
    std::ofstream(dir.path / "focus") << (on ? "  mCurrentFocus=Window{1 u0 app.velmora.remote/.MainActivity}\n"
                                             : "  mCurrentFocus=Window{2 u0 com.android.launcher3/.Launcher}\n");
  }
  std::vector<std::string> lines() const { return lines_of((dir.path / "lines").string()); }
  std::vector<std::string> shells() const { return lines_of((dir.path / "shells").string()); }
  test_support::TempDir dir{"velmora-fake-adb"};
  std::string path;
};

// The process has ended: no longer there, or a zombie its parent has not reaped yet.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string chomp(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(LdPlayerBridge, InjectsWhileTheAppIsFocusedInTheEmulator) {
  FakeAdb adb;
  test_support::ScopedEnv named("VELMORA_LDPLAYER_ADB", adb.path);
  test_support::TempDir runtime("velmora-bridge-runtime");
  test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path.string());
  EmulatorWindow window;
  LdPlayerInputBridge bridge;
  ASSERT_TRUE(bridge.Start());
  {
    // A second runner's bridge stays stopped.
    LdPlayerInputBridge second;
    EXPECT_FALSE(second.Start());
    EXPECT_FALSE(second.running());
  }
  ASSERT_TRUE(eventually([&] { return bridge.focused() && bridge.engaged(); }));

  xdotool({"click", "4"});
  xdotool({"click", "5"});
  ASSERT_TRUE(eventually([&] { return adb.lines().size() >= 2; }));
  EXPECT_EQ(adb.lines()[0], chomp(runner::VerticalWheelLine(1)));
  EXPECT_EQ(adb.lines()[0], "sendevent /dev/input/event4 2 8 1; sendevent /dev/input/event4 0 0 0");
  EXPECT_EQ(adb.lines()[1], chomp(runner::VerticalWheelLine(-1)));

  xdotool({"click", "3"});
  ASSERT_TRUE(eventually([&] { return adb.lines().size() >= 4; }));
  EXPECT_EQ(adb.lines()[2], chomp(runner::kRightDownLine));
  EXPECT_EQ(adb.lines()[3], chomp(runner::kRightUpLine));

  // Right Alt held past the server's auto-repeat: one Hangul tap.
  xdotool({"keydown", "Alt_R"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  xdotool({"keyup", "Alt_R"});
  ASSERT_TRUE(eventually([&] { return adb.lines().size() >= 5; }));
  EXPECT_EQ(adb.lines()[4], chomp(runner::kHangulLine));

  // A killed shell is back for the next line; that line, right after the tap, also shows that
  // the held key made no second tap.
  ASSERT_EQ(adb.shells().size(), 1u);
  const pid_t shell = std::stoi(adb.shells()[0]);
  kill(shell, SIGKILL);
  ASSERT_TRUE(eventually([&] { return gone(shell); }));
  xdotool({"click", "4"});
  ASSERT_TRUE(eventually([&] { return adb.lines().size() >= 6; }));
  EXPECT_EQ(adb.lines().size(), 6u);
  EXPECT_EQ(adb.lines()[5], chomp(runner::VerticalWheelLine(1)));
  EXPECT_EQ(adb.shells().size(), 2u);

  // A right button pressed while engaged is released the same way after the focus went to
  // another Android app; then the bridge lets go and nothing more is sent.
  xdotool({"mousedown", "3"});
  ASSERT_TRUE(eventually([&] { return adb.lines().size() >= 7; }));
  adb.focus(false);
  ASSERT_TRUE(eventually([&] { return !bridge.focused() && !bridge.engaged(); }));
  xdotool({"mouseup", "3"});
  ASSERT_TRUE(eventually([&] { return adb.lines().size() >= 8; }));
  EXPECT_EQ(adb.lines()[7], chomp(runner::kRightUpLine));
  xdotool({"click", "3"});
  xdotool({"click", "4"});
  // Engaged again, the next wheel is the first line after the release: nothing came between.
  adb.focus(true);
  ASSERT_TRUE(eventually([&] { return bridge.focused() && bridge.engaged(); }));
  xdotool({"click", "5"});
  ASSERT_TRUE(eventually([&] { return adb.lines().size() >= 9; }));
  EXPECT_EQ(adb.lines().size(), 9u);
  EXPECT_EQ(adb.lines()[8], chomp(runner::VerticalWheelLine(-1)));
  bridge.Stop();
  EXPECT_FALSE(bridge.running());
}

TEST(LdPlayerBridge, WheelRemaindersAndTheLineQueue) {
  struct Case {
    std::vector<int> deltas;
    std::vector<int> sent;
    int remainder;
  };
  const Case cases[] = {
      {{120}, {1}, 0},     {{-120}, {-1}, 0},          {{40, 40, 40}, {0, 0, 1}, 0},
      {{-200}, {-1}, -80}, {{-200, -40}, {-1, -1}, 0}, {{240, -60}, {2, 0}, -60},
  };
  for (const auto& c : cases) {
    std::int32_t remainder = 0;
    std::vector<int> sent;
    for (int d : c.deltas) sent.push_back(runner::AccumulateWheel(remainder, d));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(remainder, c.remainder);
  }
  runner::BridgeLineQueue queue;
  for (int i = 0; i < 65; ++i) queue.push(std::to_string(i));
  ASSERT_EQ(queue.lines().size(), 64u);
  EXPECT_EQ(queue.lines().front(), "1");
  EXPECT_EQ(queue.lines().back(), "64");
}

TEST(LdPlayerBridge, OnlyATrustedAdbIsRun) {
  FakeAdb adb;
  EXPECT_TRUE(runner::TrustedAdb(adb.path));
  {
    test_support::ScopedEnv named("VELMORA_LDPLAYER_ADB", adb.path);
    EXPECT_EQ(LdPlayerInputBridge::FindAdb(), adb.path);
  }
  {
    // A folder in the variable is passed over for the next source (no emulator runs here).
    test_support::ScopedEnv named("VELMORA_LDPLAYER_ADB", adb.dir.path.string());
    EXPECT_EQ(LdPlayerInputBridge::FindAdb(), "");
  }
  chmod(adb.path.c_str(), 0757);
  EXPECT_FALSE(runner::TrustedAdb(adb.path));
  chmod(adb.path.c_str(), 0755);
  chmod(adb.dir.path.c_str(), 0777);
  EXPECT_FALSE(runner::TrustedAdb(adb.path));
  chmod(adb.dir.path.c_str(), 0700);
  std::string out;
  const char* args[] = {"shell", "dumpsys window windows | grep -m 1 mCurrentFocus", nullptr};
  EXPECT_TRUE(LdPlayerInputBridge::RunAdbCommand(adb.path, args, out));
  EXPECT_NE(out.find("app.velmora.remote"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  auto xvfb = runner_testing::start_private_xvfb(800, 600);
  g_display = xvfb->display();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
