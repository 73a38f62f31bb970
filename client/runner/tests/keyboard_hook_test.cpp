// The keyboard hook against a private Xvfb: a Qt window of the real platform plug-in, keys typed
// with xdotool, and the app's end of velmora_remote/keyboard_hook collecting "keyEvent"s.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWindow>

#include <gtest/gtest.h>

#include "event_loop.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "keyboard_hook.h"
#include "platform/input/keymap.h"
#include "platform/x11/connection.h"
#include "method_channel.h"
#include "private_xvfb.h"
#include "fake_logind.h"
#include "private_bus.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using app::MethodChannel;
using app::MethodReply;

std::string g_display;

struct KeyEvent {
  int scan;
  int vk;
  bool pressed;
  bool operator==(const KeyEvent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const KeyEvent& e) {
  return os << std::hex << "{0x" << e.scan << ", 0x" << e.vk << ", " << (e.pressed ? "down" : "up") << "}";
}

using app_testing::until;

// One key code through XTest, exactly as given (xdotool picks key codes by keysym).
void xtest_key(unsigned keycode, bool down) {
  Display* dpy = XOpenDisplay(g_display.c_str());
  ASSERT_NE(dpy, nullptr);
  XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

// Counts the key events Qt delivers to it: none arrive while the hook holds the keyboard.
class CountingWindow : public QWindow {
 public:
  int keys = 0;

 protected:
  void keyPressEvent(QKeyEvent*) override { ++keys; }
  void keyReleaseEvent(QKeyEvent*) override { ++keys; }
};

class KeyboardHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel().setHandler(
        MethodChannel::End::app, [this](const QString& method, const QVariant& arg, MethodChannel::Reply reply) {
          if (method == QLatin1String("keyEvent")) {
            auto m = arg.toMap();
            events.push_back({m.value("scanCode").toInt(), m.value("vkCode").toInt(), m.value("pressed").toBool()});
          }
          reply(MethodReply::success());
        });
    hook = std::make_unique<runner::KeyboardHook>(channels.keyboardHook, channels.screenAwake, clock);
    window = std::make_unique<CountingWindow>();
    window->setGeometry(10, 10, 320, 240);
    window->show();
    ASSERT_TRUE(until([&] { return window->isExposed(); }));
    hook->setWindow(window.get());
    focus(window->winId());
  }
  void TearDown() override {
    hook.reset();
    channel().setHandler(MethodChannel::End::app, {});
    for (unsigned code : {38u, 56u, 130u}) xtest_key(code, false);
  }

  MethodChannel& channel() { return channels.keyboardHook; }

  MethodReply call(const QString& method, const QVariant& argument = {}) {
    MethodReply got = MethodReply::notImplemented();
    got.code = "unanswered";
    channel().invoke(MethodChannel::End::app, method, argument, [&](const MethodReply& r) { got = r; });
    return got;
  }

  void xdo(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "xdotool");
    auto r = capture_testing::run(g_display, argv);
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }

  void focus(WId id) { xdo({"windowfocus", "--sync", std::to_string(id)}); }

  // Types `key` and waits for its press and release to arrive (or for `timeout_rounds`).
  bool waitFor(std::size_t count) {
    return until([&] { return events.size() >= count; });
  }

  void activate() {
    ASSERT_TRUE(call("setActive", true).ok());
    ASSERT_TRUE(until([&] { return hook->grabbed(); }));
  }

  std::vector<KeyEvent> events;
  app::RunnerChannels channels;
  app::Clock clock;
  std::unique_ptr<runner::KeyboardHook> hook;
  std::unique_ptr<CountingWindow> window;
};

TEST_F(KeyboardHookTest, KeysReachTheAppAsSetOneAndVirtualKeyCodes) {
  activate();
  xdo({"key", "a"});
  xdo({"key", "Right"});
  xtest_key(105, true);  // right Control
  xtest_key(105, false);
  ASSERT_TRUE(waitFor(6));
  EXPECT_EQ(events, (std::vector<KeyEvent>{{0x1E, 0x41, true},
                                           {0x1E, 0x41, false},
                                           {0xE04D, 0x27, true},
                                           {0xE04D, 0x27, false},
                                           {0xE01D, 0xA3, true},
                                           {0xE01D, 0xA3, false}}));
  EXPECT_EQ(window->keys, 0);
  // Off: the window has its keys again.
  ASSERT_TRUE(call("setActive", false).ok());
  xdo({"key", "a"});
  EXPECT_TRUE(until([&] { return window->keys == 2; }));
}

TEST_F(KeyboardHookTest, CapsLockIsReportedAndStillToggles) {
  activate();
  auto before = call("getLockKeys");
  ASSERT_TRUE(before.ok());
  xdo({"key", "Caps_Lock"});
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(events, (std::vector<KeyEvent>{{0x3A, 0x14, true}, {0x3A, 0x14, false}}));
  auto after = call("getLockKeys");
  EXPECT_EQ(after.value.toInt() ^ before.value.toInt(), 2);
  auto xset = capture_testing::run(g_display, {"xset", "q"});
  bool on = (after.value.toInt() & 2) != 0;
  EXPECT_NE(xset.out.find(on ? "Caps Lock:   on" : "Caps Lock:   off"), std::string::npos) << xset.out;
  xdo({"key", "Caps_Lock"});  // back as it was
  ASSERT_TRUE(waitFor(4));
}

// The server repeats a held key after its delay (660 ms on Xvfb); the release between repeats
// is not passed on.
TEST_F(KeyboardHookTest, AHeldKeyRepeatsItsPressThenOneRelease) {
  activate();
  xdo({"keydown", "a"});
  ASSERT_TRUE(waitFor(3));
  xdo({"keyup", "a"});
  ASSERT_TRUE(until([&] { return !events.back().pressed; }));
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], (KeyEvent{0x1E, 0x41, true})) << i;
  EXPECT_EQ(events.back(), (KeyEvent{0x1E, 0x41, false}));
}

// Repeats of the Hangul key (sent as presses of a key already down) are swallowed.
TEST_F(KeyboardHookTest, AHeldHangulKeySendsOnePressAndOneRelease) {
  activate();
  for (int i = 0; i < 3; ++i) xtest_key(130, true);  // Hangul
  xtest_key(130, false);
  xdo({"key", "a"});
  ASSERT_TRUE(waitFor(4));
  EXPECT_EQ(events,
            (std::vector<KeyEvent>{{0x72, 0x15, true}, {0x72, 0x15, false}, {0x1E, 0x41, true}, {0x1E, 0x41, false}}));
}

TEST_F(KeyboardHookTest, AnotherWindowInFrontGetsItsKeysUntouched) {
  auto other = capture_testing::TestWindow::create(g_display, 400, 10, 200, 200, 0x00FF00);
  ASSERT_TRUE(other.ok()) << other.error();
  activate();
  focus((*other)->id());
  ASSERT_TRUE(until([&] { return !hook->grabbed(); }));
  xdo({"key", "a"});
  focus(window->winId());
  ASSERT_TRUE(until([&] { return hook->grabbed(); }));
  xdo({"key", "b"});
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(events, (std::vector<KeyEvent>{{0x30, 0x42, true}, {0x30, 0x42, false}}));
}

TEST_F(KeyboardHookTest, AKeyPressedBeforeTheGrabIsReleasedWhereItWentDown) {
  xdo({"keydown", "a"});
  ASSERT_TRUE(call("setActive", true).ok());
  // Held: the grab waits, so its release goes where its press went.
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(hook->grabbed());
  xdo({"keyup", "a"});
  ASSERT_TRUE(until([&] { return hook->grabbed(); }));
  xdo({"key", "b"});
  ASSERT_TRUE(waitFor(2));
  EXPECT_EQ(events, (std::vector<KeyEvent>{{0x30, 0x42, true}, {0x30, 0x42, false}}));
}

TEST_F(KeyboardHookTest, KeysHeldWhenTheHookGoesOffGetTheirRelease) {
  activate();
  xdo({"keydown", "b"});
  ASSERT_TRUE(waitFor(1));
  ASSERT_TRUE(call("setActive", QStringLiteral("yes")).ok());  // not a bool: off
  EXPECT_FALSE(hook->grabbed());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (KeyEvent{0x30, 0x42, false}));
  std::size_t seen = events.size();
  xdo({"keyup", "b"});
  xdo({"key", "a"});
  // On again: the first key the app hears is the next one typed.
  activate();
  xdo({"key", "Escape"});
  ASSERT_TRUE(waitFor(seen + 2));
  EXPECT_EQ(std::vector<KeyEvent>(events.begin() + static_cast<long>(seen), events.end()),
            (std::vector<KeyEvent>{{0x01, 0x1B, true}, {0x01, 0x1B, false}}));
}

TEST_F(KeyboardHookTest, UnknownMethodsAreNotImplemented) {
  EXPECT_EQ(call("setactive", true).kind, MethodReply::Kind::notImplemented);
  auto& awake = channels.screenAwake;
  MethodReply got;
  awake.invoke(MethodChannel::End::app, "enable", true, [&](const MethodReply& r) { got = r; });
  EXPECT_EQ(got.kind, MethodReply::Kind::notImplemented);
}

TEST_F(KeyboardHookTest, ScreenAwakeSetsTheSaverTimeoutToZeroAndPutsItBack) {
  auto& awake = channels.screenAwake;
  // The saver's timeout as `xset q` shows it.
  auto timeout = [] {
    auto q = capture_testing::run(g_display, {"xset", "q"});
    auto at = q.out.find("timeout:");
    return at == std::string::npos ? -1 : std::atoi(q.out.c_str() + at + 8);
  };
  capture_testing::run(g_display, {"xset", "s", "600"});
  ASSERT_EQ(timeout(), 600);
  for (bool on : {true, true}) {
    MethodReply got = MethodReply::notImplemented();
    awake.invoke(MethodChannel::End::app, "setEnabled", on, [&](const MethodReply& r) { got = r; });
    EXPECT_TRUE(got.ok()) << got.message.toStdString();
  }
  EXPECT_EQ(timeout(), 0);
  MethodReply off = MethodReply::notImplemented();
  awake.invoke(MethodChannel::End::app, "setEnabled", false, [&](const MethodReply& r) { off = r; });
  EXPECT_TRUE(off.ok());
  EXPECT_EQ(timeout(), 600);
  awake.invoke(MethodChannel::End::app, "setEnabled", true, [](const MethodReply&) {});
  EXPECT_EQ(timeout(), 0);
  // Closing the window ends the request.
  hook.reset();
  EXPECT_EQ(timeout(), 600);
}

// Keep-awake also keeps the system out of sleep: one logind inhibitor on "sleep:idle" in block
// mode while it is on, let go when it is turned off or the window goes.
TEST_F(KeyboardHookTest, ScreenAwakeHoldsASleepInhibitorWhileOn) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon not installed";
  test_support::TempDir tmp;
  fake_logind::PrivateBus bus(tmp.path);
  ASSERT_FALSE(bus.address.empty());
  test_support::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address);
  fake_logind::FakeLogind logind(bus.address);
  ASSERT_TRUE(logind.ok());
  auto& awake = channels.screenAwake;
  auto set = [&](bool on) {
    MethodReply got = MethodReply::notImplemented();
    awake.invoke(MethodChannel::End::app, "setEnabled", on, [&](const MethodReply& r) { got = r; });
    EXPECT_TRUE(got.ok()) << got.message.toStdString();
  };
  set(true);
  set(true);
  auto taken = logind.inhibitions();
  ASSERT_EQ(taken.size(), 1u) << "a second request keeps the one lock";
  EXPECT_EQ(taken[0].what, "sleep:idle");
  EXPECT_EQ(taken[0].mode, "block");
  EXPECT_EQ(taken[0].who, "Velmora Remote");
  EXPECT_TRUE(logind.inhibitor_held(0));
  set(false);
  EXPECT_FALSE(logind.inhibitor_held(0));
  set(true);
  ASSERT_EQ(logind.inhibitions().size(), 2u);
  EXPECT_TRUE(logind.inhibitor_held(1));
  hook.reset();
  EXPECT_FALSE(logind.inhibitor_held(1)) << "the window's end lets it go";
}

// A display without the screen-saver extension, in a process of its own: the keep-awake
// request holds one connection for the process, to the first display it opened.
TEST(ScreenAwake, WithoutTheScreenSaverExtensionTheRequestFails) {
  auto xvfb = capture_testing::Xvfb::start(320, 240, {"-extension", "MIT-SCREEN-SAVER"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  setenv("VELMORA_AWAKE_CHILD", "1", 1);
  auto child = capture_testing::run((*xvfb)->display(), {std::filesystem::read_symlink("/proc/self/exe").string()});
  unsetenv("VELMORA_AWAKE_CHILD");
  EXPECT_EQ(child.exit_code, 0) << child.out;
}

int awake_child() {
  MethodReply got;
  runner::KeyboardHook::handleScreenAwakeCall("setEnabled", true, [&](const MethodReply& r) { got = r; });
  bool failed = got.kind == MethodReply::Kind::error && got.code == "screen_awake_failed" &&
                got.message == "XScreenSaverSuspend failed";
  if (!failed) std::fprintf(stdout, "reply %d %s\n", static_cast<int>(got.kind), qPrintable(got.code));
  return failed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("VELMORA_AWAKE_CHILD") != nullptr) return awake_child();
  auto xvfb = runner_testing::start_private_xvfb(800, 600);
  g_display = xvfb->display();
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QGuiApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
