// The real backends on a private Xvfb: XTest moves seen by xdotool, keys and text received by
// an X client of the test as keysyms, Caps Lock seen by xset, and the XRandR mode list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "input_sender/direct_input.h"
#include "input_sender/input_sender.h"
#include "input_testing/text_reader.h"
#include "platform/input/display_settings.h"
#include "platform/input/system_input.h"
#include "xvfb.h"

// X headers last: their macros would break ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace pi = platform::input;
using capture_testing::run;

class X11Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = capture_testing::Xvfb::start(1920, 1080);
    if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
    x_ = std::move(*x);
    auto sys = pi::open_xtest(x_->display());
    ASSERT_TRUE(sys) << sys.error();
    system_ = std::move(*sys);
    direct_ = std::make_shared<input_sender::DirectInput>(system_, nullptr);
  }

  std::unique_ptr<capture_testing::Xvfb> x_;
  std::shared_ptr<pi::SystemInput> system_;
  std::shared_ptr<input_sender::DirectInput> direct_;
};

TEST_F(X11Injection, AbsoluteMoveOfTheHalfScaleLandsOnTheCentre) {
  auto sender = input_sender::InputSender::new_direct(nullptr, nullptr, nullptr, {direct_, nullptr});
  ASSERT_TRUE(sender.send_mouse_move_absolute(32768, 32768));
  auto where = run(x_->display(), {"xdotool", "getmouselocation"});
  EXPECT_THAT(where.out, ::testing::StartsWith("x:960 y:540 "));
  ASSERT_TRUE(sender.send_mouse_move_absolute(0, 70000));  // beyond the edge: the last pixel
  EXPECT_THAT(run(x_->display(), {"xdotool", "getmouselocation"}).out, ::testing::StartsWith("x:0 y:1079 "));
  auto pos = system_->cursor_position();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->y, 1079);
}

// A focused window of the test that records the keysyms of the key presses it gets.
class KeyListener {
 public:
  explicit KeyListener(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    for (XEvent ev;;) {
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~KeyListener() { XCloseDisplay(dpy_); }

  // Keysyms of the presses that arrive within `limit`, until `count` of them came.
  std::vector<unsigned long> presses(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    std::vector<unsigned long> out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      if (XPending(dpy_) == 0) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&p, 1, 50);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress) {
        // The server's mapping of the key code now, as a client reloading its map would read it.
        int n = 0;
        KeySym* m = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(ev.xkey.keycode), 1, &n);
        out.push_back(m != nullptr && n > 0 ? m[0] : NoSymbol);
        if (m != nullptr) XFree(m);
      }
    }
    return out;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

TEST_F(X11Injection, KeysAndTextReachAClientAsTheIntendedKeysyms) {
  KeyListener listener(x_->display());
  ASSERT_TRUE(direct_->key(0x1E, true));  // set-1 "a"
  ASSERT_TRUE(direct_->key(0x1E, false));
  ASSERT_TRUE(direct_->key(0xE048, true));  // extended up arrow
  ASSERT_TRUE(direct_->key(0xE048, false));
  EXPECT_THAT(listener.presses(2), ::testing::ElementsAre(XK_a, XK_Up));

  ASSERT_TRUE(direct_->text("a\xF0\x9F\x98\x80"));
  EXPECT_THAT(listener.presses(2), ::testing::ElementsAre(XK_a, 0x0101F600ul));
}

// The road's text and a long mixed-script one, each typed 20 times on one injector and read back
// exactly by a desktop-like client; the spare key codes go back to no symbol at the end.
TEST_F(X11Injection, TextIsTypedExactlyEveryTime) {
  const auto keymap = run(x_->display(), {"xmodmap", "-pke"}).out;
  auto reader = input_testing::TextReader::start(x_->display());
  ASSERT_TRUE(reader) << reader.error();
  const std::string mixed = input_testing::mixed_text();
  for (int run = 0; run < 20; ++run) {
    for (const std::string& text : {std::string(input_testing::kRoadText), mixed}) {
      auto sender = input_sender::InputSender::new_direct(nullptr, nullptr, nullptr, {direct_, nullptr});
      ASSERT_TRUE(sender.send_text(text));
      ASSERT_EQ(input_testing::difference((*reader)->take(text.size()), text), "")
          << "run " << run << ": " << (*reader)->keysyms();
    }
  }
  direct_.reset();
  system_.reset();  // gives the spare key codes back
  EXPECT_EQ(run(x_->display(), {"xmodmap", "-pke"}).out, keymap) << "a spare key code kept its symbol";
}

// More characters than spare key codes, over and over: each code is lent anew only once the key
// that used it was read, so every character comes out right.
TEST_F(X11Injection, MoreCharactersThanSpareCodesAllComeOutRight) {
  auto reader = input_testing::TextReader::start(x_->display());
  ASSERT_TRUE(reader) << reader.error();
  std::string alphabet;  // а..я and А..Я
  for (char32_t c = U'\u0430'; c <= U'\u044F'; ++c)
    alphabet += {static_cast<char>(0xD0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  for (char32_t c = U'\u0410'; c <= U'\u042F'; ++c)
    alphabet += {static_cast<char>(0xD0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(direct_->text(alphabet));
    ASSERT_EQ(input_testing::difference((*reader)->take(alphabet.size()), alphabet), "") << "round " << round;
  }
}

TEST_F(X11Injection, CapsLockRecordTogglesTheStateXsetShows) {
  auto caps = [&] {
    auto q = run(x_->display(), {"xset", "q"}).out;
    return q.find("Caps Lock:   on") != std::string::npos;
  };
  ASSERT_FALSE(caps());
  ASSERT_TRUE(direct_->sync_lock_keys(2, 2));
  EXPECT_TRUE(caps());
  EXPECT_TRUE(system_->lock_on(pi::kVkCapsLock));
  ASSERT_TRUE(direct_->sync_lock_keys(2, 2));  // already on: unchanged
  EXPECT_TRUE(caps());
  ASSERT_TRUE(direct_->sync_lock_keys(0, 2));
  EXPECT_FALSE(caps());
}

TEST_F(X11Injection, XrandrModesOfTheScreen) {
  auto d = pi::open_xrandr(x_->display());
  ASSERT_TRUE(d) << d.error();
  auto first = (*d)->mode(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1920u);
  EXPECT_EQ(first->height, 1080u);
  EXPECT_EQ(first->bits_per_pixel, 32u);
  auto cur = (*d)->current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->width, 1920u);
  // Xvfb offers one mode and cannot make more: a size it lacks is refused, its own size is set.
  EXPECT_EQ((*d)->change(1280, 720, 0), pi::kChangeBadMode);
  EXPECT_EQ((*d)->change(1920, 1080, 0), 0);
  EXPECT_THAT(run(x_->display(), {"xrandr"}).out, ::testing::HasSubstr("current 1920 x 1080"));
}

}  // namespace
