// XTest injection on the session's display.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/input/system_input.h"
#include "platform/x11/connection.h"

// X headers last: their macros (Status, Bool) would break ours.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace platform::input {

namespace {

KeySym keysym_of_vk(std::uint16_t vk) {
  switch (vk) {
    case kVkNumLock: return XK_Num_Lock;
    case kVkCapsLock: return XK_Caps_Lock;
    case kVkScrollLock: return XK_Scroll_Lock;
    case kVkRightShift: return XK_Shift_R;
    case kVkHangul: return 0xff31;  // Hangul
    case kVkHanja: return 0xff34;   // Hangul_Hanja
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

const char* indicator_of_vk(std::uint16_t vk) {
  switch (vk) {
    case kVkNumLock: return "Num Lock";
    case kVkCapsLock: return "Caps Lock";
    case kVkScrollLock: return "Scroll Lock";
    default: return nullptr;
  }
}

class XTestInput final : public SystemInput {
 public:
  explicit XTestInput(std::unique_ptr<x11::Connection> c) : conn_(std::move(c)) {}
  ~XTestInput() override {
    std::lock_guard l(mu_);
    if (!conn_->alive()) return;
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (std::size_t i = 0; i < pool_.size(); ++i)
      if (pool_syms_[i] != NoSymbol) XChangeKeyboardMapping(dpy(), pool_[i], 2, none, 1);
    XFlush(dpy());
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

  bool lock_on(std::uint16_t vk) override {
    std::lock_guard l(mu_);
    const char* name = indicator_of_vk(vk);
    if (name == nullptr || !conn_->alive()) return false;
    Atom atom = XInternAtom(dpy(), name, False);
    Bool on = False;
    if (!XkbGetNamedIndicator(dpy(), atom, nullptr, &on, nullptr, nullptr)) return false;
    return on == True;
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
    auto clicks = std::max<std::int64_t>(1, std::llabs(static_cast<std::int64_t>(amount)) / 120);
    unsigned b = amount > 0 ? positive : negative;
    for (std::int64_t i = 0; i < clicks; ++i)
      if (!button(b, true) || !button(b, false)) return false;
    return true;
  }

  bool apply(const MouseInput& m) {
    if (m.flags & kMouseMove) {
      if (m.flags & kMouseAbsolute) {
        Point s = size();
        auto scale = [](std::int32_t v, std::int32_t side) {
          std::int64_t p = static_cast<std::int64_t>(v) * side / 65536;
          return static_cast<int>(std::clamp<std::int64_t>(p, 0, std::max(0, side - 1)));
        };
        if (!XTestFakeMotionEvent(dpy(), conn_->screen(), scale(m.dx, s.x), scale(m.dy, s.y), CurrentTime))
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
    const Edge edges[] = {{kMouseLeftDown, 1, true},    {kMouseLeftUp, 1, false},  {kMouseRightDown, 3, true},
                          {kMouseRightUp, 3, false},    {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
                          {kMouseXDown, extra, true},   {kMouseXUp, extra, false}};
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
      KeySym sym = (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF) ? cp : (0x01000000 | cp);
      if (down) {
        code = map_spare(sym);
        unicode_code_ = code;
      } else {
        code = unicode_code_;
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
    return true;
  }

  // The key code showing `sym`; a spare key code is mapped to it when no key shows it.
  KeyCode keycode_for(KeySym sym) {
    KeyCode c = XKeysymToKeycode(dpy(), sym);
    return c != 0 ? c : map_spare(sym);
  }

  // A key code of the spare pool showing `sym` on both levels. Each character keeps its own key
  // code while the pool lasts, so a client that reads the mapping late still sees the right one.
  KeyCode map_spare(KeySym sym) {
    if (!pool_loaded_) {
      pool_ = find_spares(16);
      pool_loaded_ = true;
    }
    if (pool_.empty()) return 0;
    for (std::size_t i = 0; i < pool_.size(); ++i)
      if (pool_syms_[i] == sym) return static_cast<KeyCode>(pool_[i]);
    std::size_t slot = next_slot_++ % pool_.size();
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy(), pool_[slot], 2, syms, 1);
    XSync(dpy(), False);
    // Clients reload their keymap when first told of a change; the first key on a remapped code
    // would otherwise reach them as no symbol.
    if (!remapped_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    remapped_ = true;
    pool_syms_[slot] = sym;
    return static_cast<KeyCode>(pool_[slot]);
  }

  std::vector<int> find_spares(std::size_t want) {
    std::vector<int> found;
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy(), &lo, &hi);
    KeySym* map = XGetKeyboardMapping(dpy(), static_cast<KeyCode>(lo), hi - lo + 1, &per);
    if (map == nullptr) return found;
    for (int code = hi; code >= lo && found.size() < want; --code) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (map[(code - lo) * per + i] != NoSymbol) empty = false;
      if (empty) found.push_back(code);
    }
    XFree(map);
    pool_syms_.assign(found.size(), NoSymbol);
    return found;
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  std::unique_ptr<x11::Connection> conn_;
  std::mutex mu_;
  std::string error_;
  std::uint16_t high_ = 0;
  KeyCode unicode_code_ = 0;
  bool pool_loaded_ = false;
  std::vector<int> pool_;
  std::vector<KeySym> pool_syms_;
  std::size_t next_slot_ = 0;
  bool remapped_ = false;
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

}  // namespace platform::input
