// GameStream input records through the real Direct-mode sender on a private Xvfb: every input
// type reaches an X client of the test (pointer, key presses and releases, text, wheel, lock
// LEDs), a key a session holds is up once the session is released, and, where /dev/uinput is
// writable, pad records make an Xbox 360 pad whose events evtest reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "gamestream_host/input_registry.h"
#include "input_sender/direct_input.h"
#include "input_testing/text_reader.h"
#include "packets.h"
#include "platform/input/pad_bus.h"
#include "platform/input/recording.h"
#include "recording_sender.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "virtual_gamepad/virtual_gamepad.h"
#include "xvfb.h"

// X headers last: their macros would break ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace gamestream_host;
using namespace gs_test;
using capture_testing::run;

// A focused window over the whole screen that records key and button events as words.
class Listener {
 public:
  explicit Listener(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    for (XEvent ev;;) {
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~Listener() { XCloseDisplay(dpy_); }

  // Waits until `count` events came, then returns them all (and forgets them).
  std::vector<std::string> take(std::size_t count) {
    test_support::eventually([&] {
      drain();
      return events_.size() >= count;
    });
    return std::exchange(events_, {});
  }
  // Whether the server holds the key of X key code `code` down.
  bool key_down(unsigned code) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

 private:
  void drain() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        KeySym sym = XLookupKeysym(&ev.xkey, 0);
        const char* name = XKeysymToString(sym);
        events_.push_back(fmt::format("{} {}", ev.type == KeyPress ? "press" : "release", name ? name : "?"));
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        events_.push_back(fmt::format("button {} {}", ev.xbutton.button, ev.type == ButtonPress ? "press" : "release"));
      }
    }
  }
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::vector<std::string> events_;
};

class X11GameStreamInput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = capture_testing::Xvfb::start(1920, 1080);
    if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
    x_ = std::move(*x);
    auto sys = pi::open_xtest(x_->display());
    ASSERT_TRUE(sys) << sys.error();
    system_ = std::move(*sys);
    registry_.pointer = system_;
  }
  // A Direct-mode sender on the Xvfb, its pads `pads` (recording ones when null).
  SharedSender sender(std::shared_ptr<virtual_gamepad::Gamepads> pads = nullptr) {
    if (!pads) {
      pads = std::make_shared<virtual_gamepad::Gamepads>([log = pad_log_]() -> base::Result<std::shared_ptr<pi::PadBus>> {
        return std::shared_ptr<pi::PadBus>(std::make_shared<pi::RecordingPadBus>(log));
      });
    }
    auto direct = std::make_shared<input_sender::DirectInput>(system_, nullptr);
    return std::make_shared<input_sender::SharedInputSender>(
        input_sender::InputSender::new_direct(nullptr, nullptr, nullptr, {direct, pads}));
  }
  void dispatch(const Bytes& body, std::uint32_t session = 1) {
    auto st = dispatch_input_packet(body, session, registry_);
    ASSERT_TRUE(st) << st.error();
  }
  std::string pointer() { return run(x_->display(), {"xdotool", "getmouselocation"}).out; }
  bool led(const std::string& name) {
    return run(x_->display(), {"xset", "q"}).out.find(name + ":   on") != std::string::npos;
  }

  std::unique_ptr<capture_testing::Xvfb> x_;
  std::shared_ptr<pi::SystemInput> system_;
  std::shared_ptr<pi::PadLog> pad_log_ = std::make_shared<pi::PadLog>();
  InputRegistry registry_;
};

TEST_F(X11GameStreamInput, EachInputTypeReachesTheDesktop) {
  ASSERT_TRUE(register_input_sender(registry_, 1, 1, sender()));
  Listener listener(x_->display());

  run(x_->display(), {"xdotool", "mousemove", "100", "100"});
  dispatch(words(1, static_cast<std::uint16_t>(-200), 5));
  EXPECT_THAT(pointer(), ::testing::StartsWith("x:0 y:105 "));
  dispatch(words(6, 32768, 32768));
  EXPECT_THAT(pointer(), ::testing::StartsWith("x:960 y:540 "));

  dispatch(input(2, {0, 1}));
  dispatch(input(2, {0, 0}));
  dispatch(input(2, {1, 1}));
  dispatch(input(2, {1, 0}));
  dispatch(input(3, {100, 0}));                             // one notch
  dispatch(words(8, 100, 0));                               // one notch sideways
  EXPECT_THAT(listener.take(8), ::testing::ElementsAre("button 1 press", "button 1 release", "button 3 press",
                                                       "button 3 release", "button 5 press", "button 5 release",
                                                       "button 7 press", "button 7 release"));

  dispatch(key(true, 0x1E));
  dispatch(key(false, 0x1E));
  dispatch(key(true, 0xE048));
  dispatch(key(false, 0xE048));
  EXPECT_THAT(listener.take(4), ::testing::ElementsAre("press a", "release a", "press Up", "release Up"));

  // Xvfb lights no Num Lock or Scroll Lock indicator (xdotool's toggles do not either): Caps Lock
  // is read from xset, the other toggles as the key events they are.
  ASSERT_FALSE(led("Caps Lock"));
  dispatch(input(9, {3, 3}));
  EXPECT_TRUE(led("Caps Lock"));
  EXPECT_THAT(listener.take(4), ::testing::ElementsAre("press Num_Lock", "release Num_Lock", "press Caps_Lock",
                                                       "release Caps_Lock"));
  dispatch(input(9, {1, 2}));  // Caps off, the others as they are
  EXPECT_FALSE(led("Caps Lock"));
  EXPECT_THAT(listener.take(2), ::testing::ElementsAre("press Caps_Lock", "release Caps_Lock"));
}

TEST_F(X11GameStreamInput, TextArrivesAsTyped) {
  ASSERT_TRUE(register_input_sender(registry_, 1, 1, sender()));
  auto reader = input_testing::TextReader::start(x_->display());
  ASSERT_TRUE(reader) << reader.error();
  const std::string text = "h\xC3\xA9llo \xE2\x9C\x93";  // "héllo ✓"
  dispatch(gs_test::text(text));
  EXPECT_EQ(input_testing::difference((*reader)->take(text.size()), text), "") << (*reader)->keysyms();
}

TEST_F(X11GameStreamInput, AKeyASessionHoldsIsUpOnceTheSessionIsReleased) {
  ASSERT_TRUE(register_input_sender(registry_, 1, 1, sender()));
  Listener listener(x_->display());
  const unsigned shift = pi::x_keycode_of_scan(0x2A, false);
  dispatch(key(true, 0x2A));
  dispatch(input(2, {0, 1}));
  EXPECT_THAT(listener.take(2), ::testing::ElementsAre("press Shift_L", "button 1 press"));
  EXPECT_TRUE(listener.key_down(shift));
  release_held_inputs(registry_, 1);
  EXPECT_THAT(listener.take(2), ::testing::ElementsAre("release Shift_L", "button 1 release"));
  EXPECT_FALSE(listener.key_down(shift));
  EXPECT_FALSE(registry_.binding);
}

// The event node of the input device with the pad's vendor and product, from /proc.
std::string pad_node() {
  std::ifstream in("/proc/bus/input/devices");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::smatch m;
  std::regex block("I: Bus=0003 Vendor=045e Product=028e[^\\n]*\\n(?:[^\\n]+\\n)*?H: Handlers=[^\\n]*(event[0-9]+)");
  if (!std::regex_search(text, m, block)) return {};
  return "/dev/input/" + m[1].str();
}

TEST_F(X11GameStreamInput, PadRecordsMakeAPadThatEvtestReads) {
  if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "/dev/uinput is not writable on this machine: real pads not tested";
  if (::access("/usr/bin/evtest", X_OK) != 0) GTEST_SKIP() << "evtest is not installed";
  auto bus = pi::connect_uinput_pad_bus();
  ASSERT_TRUE(bus) << bus.error();
  auto pads = std::make_shared<virtual_gamepad::Gamepads>([b = *bus]() -> base::Result<std::shared_ptr<pi::PadBus>> { return b; });
  ASSERT_TRUE(register_input_sender(registry_, 1, 1, sender(pads)));
  dispatch(input(16, {0, 0}));
  std::string node;
  ASSERT_TRUE(test_support::eventually([&] { return !(node = pad_node()).empty(); })) << "no 045e:028e device";
  // Line-buffered: evtest writes to a pipe here.
  test_support::ChildProcess evtest({"/usr/bin/stdbuf", "-oL", "/usr/bin/evtest", node});
  // Lines until one holds both texts ("Event: time ..., type 1 (EV_KEY), code 304 (...), value 1").
  auto saw = [&](const std::string& a, const std::string& b) {
    while (auto line = evtest.read_line())
      if (line->find(a) != std::string::npos && line->find(b) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(saw("Input device ID: bus 0x3 vendor 0x45e product 0x28e", "")) << "the Xbox 360 identity";
  ASSERT_TRUE(saw("Testing ...", ""));
  dispatch(input(16, {2, 0, 0, 1}));  // button 0 (A) down
  EXPECT_TRUE(saw("type 1 (EV_KEY), code 304 ", ", value 1"));
  dispatch(axis(0, 0, 0.5f));
  EXPECT_TRUE(saw("type 3 (EV_ABS), code 0 ", ", value 16383"));
  release_held_inputs(registry_, 1);
  EXPECT_TRUE(saw("type 1 (EV_KEY), code 304 ", ", value 0")) << "the held button goes up";
}

}  // namespace
