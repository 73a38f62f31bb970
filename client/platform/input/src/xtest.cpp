// XTest injection on the session's display.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input/keymap.h"
#include "platform/input/keys.h"
#include "platform/input/system_input.h"
#include "platform/x11/connection.h"
#include "spare_keys.h"

// X headers last: their macros (Status, Bool) would break ours.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace platform::input {

namespace {

constexpr KeySym kHangulSym = 0xff31;  // Hangul
constexpr KeySym kHanjaSym = 0xff34;   // Hangul_Hanja

KeySym keysym_of_vk(std::uint16_t vk) {
  switch (vk) {
    case kVkNumLock: return XK_Num_Lock;
    case kVkCapsLock: return XK_Caps_Lock;
    case kVkScrollLock: return XK_Scroll_Lock;
    case kVkRightShift: return XK_Shift_R;
    case kVkHangul: return kHangulSym;
    case kVkHanja: return kHanjaSym;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    default: break;
  }
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return static_cast<KeySym>(vk | 0x20);
  return NoSymbol;
}

class XTestInput final : public SystemInput {
 public:
  explicit XTestInput(std::unique_ptr<x11::Connection> c) : conn_(std::move(c)) {
    spares_.emplace(dpy(), conn_->root());
  }
  ~XTestInput() override {
    std::lock_guard l(mu_);
    if (!conn_->alive()) return;
    release_repeat_hold();
    spares_->give_back();
  }

  std::uint32_t send_input(std::span<const Input> inputs) override {
    std::lock_guard l(mu_);
    if (!conn_->alive()) {
      error_ = "display connection lost";
      return 0;
    }
    std::uint32_t done = 0;
    x11::ErrorTrap trap(dpy());
    for (const auto& in : inputs) {
      bool ok = std::visit([&](const auto& v) { return apply(v); }, in);
      if (!ok) break;
      ++done;
    }
    if (int code = trap.sync(); code != 0) {
      error_ = x11::error_text(dpy(), code);
      return 0;
    }
    return done;
  }

  std::string last_error() override {
    std::lock_guard l(mu_);
    return error_;
  }

  bool connected() override { return conn_->alive(); }

  bool lock_on(std::uint16_t vk) override {
    std::lock_guard l(mu_);
    if (!conn_->alive()) return false;
    return xkb_lock_on(dpy(), vk);
  }

  void key_event(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) override {
    Input in = KeyInput{vk, scan, flags};
    send_input(std::span<const Input>(&in, 1));
  }

  std::uint64_t focus_window() override {
    std::lock_guard l(mu_);
    if (!conn_->alive()) return 0;
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy(), &w, &revert);
    return w > PointerRoot ? w : 0;
  }

  bool post_key(std::uint64_t window, bool down, std::uint16_t vk, std::uint32_t) override {
    std::lock_guard l(mu_);
    if (!conn_->alive()) return false;
    KeyCode code = keycode_for(keysym_of_vk(vk));
    if (code == 0) return false;
    XKeyEvent ev{};
    ev.type = down ? KeyPress : KeyRelease;
    ev.display = dpy();
    ev.window = window;
    ev.root = conn_->root();
    ev.same_screen = True;
    ev.keycode = code;
    ev.time = CurrentTime;
    x11::ErrorTrap trap(dpy());
    Status st = XSendEvent(dpy(), window, True, down ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&ev));
    return st != 0 && trap.sync() == 0;
  }

  base::Result<Point> cursor_position() override {
    std::lock_guard l(mu_);
    if (!conn_->alive()) return base::Err("display connection lost");
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(dpy(), conn_->root(), &root, &child, &rx, &ry, &wx, &wy, &mask))
      return base::Err("XQueryPointer failed: pointer is on another screen");
    return Point{rx, ry};
  }

  Point screen_size() override {
    std::lock_guard l(mu_);
    return size();
  }

 private:
  Display* dpy() const { return conn_->display(); }

  Point size() {
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!conn_->alive() || !XGetGeometry(dpy(), conn_->root(), &root, &x, &y, &w, &h, &border, &depth))
      return {conn_->width(), conn_->height()};
    return {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
  }

  bool button(unsigned b, bool press) { return XTestFakeButtonEvent(dpy(), b, press, CurrentTime) != 0; }

  bool wheel(std::int32_t amount, unsigned positive, unsigned negative) {
    if (amount == 0) return true;
    auto clicks = std::max<std::int64_t>(1, std::llabs(static_cast<std::int64_t>(amount)) / kWheelNotch);
    unsigned b = amount > 0 ? positive : negative;
    for (std::int64_t i = 0; i < clicks; ++i)
      if (!button(b, true) || !button(b, false)) return false;
    return true;
  }

  bool apply(const MouseInput& m) {
    if (m.flags & kMouseMove) {
      if (m.flags & kMouseAbsolute) {
        Point s = size();
        if (!XTestFakeMotionEvent(dpy(), conn_->screen(), pixel_of_absolute(m.dx, s.x), pixel_of_absolute(m.dy, s.y),
                                  CurrentTime))
          return fail("XTestFakeMotionEvent failed");
      } else if (!XTestFakeRelativeMotionEvent(dpy(), m.dx, m.dy, CurrentTime)) {
        return fail("XTestFakeRelativeMotionEvent failed");
      }
    }
    struct Edge {
      std::uint32_t flag;
      unsigned button;
      bool press;
    };
    unsigned extra = m.mouse_data == 2 ? 9 : 8;
    const Edge edges[] = {{kMouseLeftDown, 1, true},  {kMouseLeftUp, 1, false},    {kMouseRightDown, 3, true},
                          {kMouseRightUp, 3, false},  {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
                          {kMouseXDown, extra, true}, {kMouseXUp, extra, false}};
    for (const auto& e : edges)
      if ((m.flags & e.flag) && !button(e.button, e.press)) return fail("XTestFakeButtonEvent failed");
    auto amount = static_cast<std::int32_t>(m.mouse_data);
    if ((m.flags & kMouseWheel) && !wheel(amount, 4, 5)) return fail("XTestFakeButtonEvent failed");
    if ((m.flags & kMouseHWheel) && !wheel(amount, 7, 6)) return fail("XTestFakeButtonEvent failed");
    return true;
  }

  bool apply(const KeyInput& k) {
    bool down = (k.flags & kKeyUp) == 0;
    KeyCode code = 0;
    if (k.flags & kKeyUnicode) {
      std::uint16_t u = k.scan;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (down) high_ = u;
        return true;  // the pair goes out with its low half
      }
      std::uint32_t cp = u;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        if (high_ == 0) return true;
        cp = 0x10000 + ((static_cast<std::uint32_t>(high_ - 0xD800) << 10) | (u - 0xDC00));
        if (!down) high_ = 0;
      }
      if (down) {
        auto c = key_for_char(cp);
        if (!c) return fail(fmt::format("no key for U+{:04X}: {}", cp, c.error()));
        unicode_key_ = *c;
        hold_without_repeat(c->code);
        if (c->shift && !XTestFakeKeyEvent(dpy(), c->shift, True, CurrentTime)) return fail("XTestFakeKeyEvent failed");
      }
      code = unicode_key_.code;
      if (!down) {
        bool ok = XTestFakeKeyEvent(dpy(), code, False, CurrentTime) != 0;
        // The key goes up first, then its Shift.
        if (ok && unicode_key_.shift != 0) ok = XTestFakeKeyEvent(dpy(), unicode_key_.shift, False, CurrentTime) != 0;
        unicode_key_.shift = 0;
        release_repeat_hold();
        if (!ok) return fail("XTestFakeKeyEvent failed");
        if (spares_->owns(code)) spares_->used(code);
        return true;
      }
    } else if (k.flags & kKeyScanCode) {
      code = static_cast<KeyCode>(x_keycode_of_scan(k.scan, (k.flags & kKeyExtended) != 0));
    } else {
      KeySym sym = keysym_of_vk(k.vk);
      if (sym != NoSymbol) code = keycode_for(sym);
      if (code == 0 && k.scan != 0) code = static_cast<KeyCode>(x_keycode_of_scan(k.scan, false));
    }
    if (code == 0) return fail("no key code for the key");
    if (!XTestFakeKeyEvent(dpy(), code, down, CurrentTime)) return fail("XTestFakeKeyEvent failed");
    if (spares_->owns(code)) spares_->used(code);
    return true;
  }

  // A typed character's key never repeats: its press and release come as two records, and a host
  // slow to read the second would otherwise see the server repeat the character. The key's own
  // repeat setting comes back with the release.
  void hold_without_repeat(KeyCode code) {
    release_repeat_hold();
    XKeyboardState state;
    XGetKeyboardControl(dpy(), &state);
    repeat_hold_ = code;
    repeat_was_on_ = (state.auto_repeats[code / 8] >> (code % 8)) & 1;
    if (!repeat_was_on_) return;
    XKeyboardControl control;
    control.key = code;
    control.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(dpy(), KBKey | KBAutoRepeatMode, &control);
  }

  void release_repeat_hold() {
    if (repeat_hold_ == 0) return;
    if (repeat_was_on_) {
      XKeyboardControl control;
      control.key = repeat_hold_;
      control.auto_repeat_mode = AutoRepeatModeOn;
      XChangeKeyboardControl(dpy(), KBKey | KBAutoRepeatMode, &control);
    }
    repeat_hold_ = 0;
  }

  // The symbol a character types; the control characters a keyboard has keys for are those keys.
  static KeySym keysym_of_char(std::uint32_t cp) {
    switch (cp) {
      case '\n':
      case '\r': return XK_Return;
      case '\t': return XK_Tab;
      case 0x08: return XK_BackSpace;
      case 0x1B: return XK_Escape;
      case 0x7F: return XK_Delete;
      default: break;
    }
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 | cp;
  }

  struct CharKey {
    KeyCode code = 0;
    KeyCode shift = 0;  // held around the key when it types the character on its Shift level
  };

  // A key that types `cp` as the keyboard is now: a key of the map that shows it on its first
  // level, or on its Shift level, while no modifier that chooses a level is held; else a spare key
  // code lent to it.
  base::Result<CharKey> key_for_char(std::uint32_t cp) {
    KeySym sym = keysym_of_char(cp);
    if (sym >= XK_BackSpace && sym <= XK_Delete) {
      KeyCode c = keycode_for(sym);
      if (c != 0) return CharKey{c, 0};
      return base::Err("no key on the keyboard");
    }
    KeyCode c = XKeysymToKeycode(dpy(), sym);
    if (c != 0 && !spares_->lent(c) && no_level_modifiers()) {
      if (XkbKeycodeToKeysym(dpy(), c, 0, 0) == sym) return CharKey{c, 0};
      KeyCode shift = XKeysymToKeycode(dpy(), XK_Shift_L);
      if (shift != 0 && XkbKeycodeToKeysym(dpy(), c, 0, 1) == sym) return CharKey{c, shift};
    }
    auto spare = spares_->code_for(sym);
    if (!spare) return spare.err();
    return CharKey{static_cast<KeyCode>(*spare), 0};
  }

  bool no_level_modifiers() {
    constexpr unsigned kLevelMods = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod3Mask | Mod4Mask | Mod5Mask;
    XkbStateRec st{};
    return XkbGetState(dpy(), XkbUseCoreKbd, &st) == Success && (st.mods & kLevelMods) == 0 && st.group == 0;
  }

  // The key code showing `sym`; a spare key code is mapped to it when no key shows it.
  KeyCode keycode_for(KeySym sym) {
    KeyCode c = XKeysymToKeycode(dpy(), sym);
    if (c != 0 && !spares_->owns(c)) return c;
    auto spare = spares_->code_for(sym);
    return spare ? static_cast<KeyCode>(*spare) : 0;
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  std::unique_ptr<x11::Connection> conn_;
  std::mutex mu_;
  std::string error_;
  std::uint16_t high_ = 0;
  CharKey unicode_key_;
  KeyCode repeat_hold_ = 0;
  bool repeat_was_on_ = false;
  std::optional<SpareKeys> spares_;  // gone before the connection
};

}  // namespace

base::Result<std::unique_ptr<SystemInput>> open_xtest(std::string_view display_name) {
  auto conn = x11::Connection::open(display_name);
  if (!conn) return conn.err();
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*conn)->display(), &ev, &err, &major, &minor))
    return base::Err(fmt::format("XTest not available on display '{}'", (*conn)->name()));
  return std::unique_ptr<SystemInput>(std::make_unique<XTestInput>(std::move(*conn)));
}

namespace {

const char* indicator_of_vk(std::uint16_t vk) {
  switch (vk) {
    case kVkNumLock: return "Num Lock";
    case kVkCapsLock: return "Caps Lock";
    case kVkScrollLock: return "Scroll Lock";
    default: return nullptr;
  }
}

}  // namespace

bool xkb_lock_on(Display* dpy, std::uint16_t vk) {
  const char* name = indicator_of_vk(vk);
  if (name == nullptr || dpy == nullptr) return false;
  Atom atom = XInternAtom(dpy, name, False);
  Bool on = False;
  if (!XkbGetNamedIndicator(dpy, atom, nullptr, &on, nullptr, nullptr)) return false;
  return on == True;
}

std::uint32_t xkb_lock_states(Display* dpy) {
  std::uint32_t bits = 0;
  for (const auto& lock : kLockKeys) {
    if (xkb_lock_on(dpy, lock.vk)) bits |= lock.bit;
  }
  return bits;
}

}  // namespace platform::input
