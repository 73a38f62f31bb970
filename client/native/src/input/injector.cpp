#include "input/injector.h"


#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/x11/connection.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's macro would shadow base::Status

namespace velmora_native::input {

std::int32_t normalize(std::int32_t pos, std::int32_t size) noexcept {
  if (size <= 0) return 0;
  return static_cast<std::int32_t>(static_cast<std::int64_t>(pos) * 65535 / size);
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

unsigned keycode_for_scan(std::uint16_t scan) noexcept {
  // Set-1 make codes 0x01..0x58 equal the kernel's key codes; X adds 8.
  if (scan >= 0x01 && scan <= 0x58) return scan + 8u;
  struct Ext {
    std::uint16_t scan;
    unsigned evdev;
  };
  static constexpr Ext kExtended[] = {
      {0xE01C, 96},  {0xE01D, 97},  {0xE035, 98},  {0xE037, 99},  {0xE038, 100}, {0xE047, 102},
      {0xE048, 103}, {0xE049, 104}, {0xE04B, 105}, {0xE04D, 106}, {0xE04F, 107}, {0xE050, 108},
      {0xE051, 109}, {0xE052, 110}, {0xE053, 111}, {0xE05B, 125}, {0xE05C, 126}, {0xE05D, 127},
      {0x0072, 122}, {0x0071, 123}, {0x00F2, 122}, {0x00F1, 123},
  };
  for (const auto& e : kExtended)
    if (e.scan == scan) return e.evdev + 8;
  return 0;
}

namespace {

class XTestInjector final : public Injector {
 public:
  explicit XTestInjector(std::unique_ptr<platform::x11::Connection> c) : conn_(std::move(c)) {}

  base::Status mouse_move(std::int32_t x, std::int32_t y, bool absolute) override {
    Display* d = conn_->display();
    if (!absolute) {
      XTestFakeRelativeMotionEvent(d, x, y, CurrentTime);
      XSync(d, False);
      return base::ok();
    }
    // The screen's size now, not the one at creation: a resize is followed.
    Window root;
    int gx, gy;
    unsigned w = 0, h = 0, bw, depth;
    if (!XGetGeometry(d, conn_->root(), &root, &gx, &gy, &w, &h, &bw, &depth) || w == 0 || h == 0)
      return base::ok();  // no screen to aim at; the state stays usable
    std::int32_t dx = normalize(x, static_cast<std::int32_t>(w)), dy = normalize(y, static_cast<std::int32_t>(h));
    // Back from the 0..65535 range to pixels, rounded, as the system's absolute mapping does.
    int px = static_cast<int>((static_cast<std::int64_t>(dx) * w + 32767) / 65535);
    int py = static_cast<int>((static_cast<std::int64_t>(dy) * h + 32767) / 65535);
    XTestFakeMotionEvent(d, conn_->screen(), px, py, CurrentTime);
    XSync(d, False);
    return base::ok();
  }

  base::Status mouse_button(std::uint32_t button, bool pressed) override {
    static constexpr unsigned kButtons[] = {1, 3, 2, 8, 9};
    XTestFakeButtonEvent(conn_->display(), kButtons[button < 5 ? button : 0], pressed, CurrentTime);
    XSync(conn_->display(), False);
    return base::ok();
  }

  base::Status mouse_wheel(std::int32_t horizontal, std::int32_t vertical) override {
    Display* d = conn_->display();
    auto clicks = [d](std::int32_t n, unsigned pos, unsigned neg) {
      unsigned b = n > 0 ? pos : neg;
      std::int64_t count = n > 0 ? n : -static_cast<std::int64_t>(n);
      for (std::int64_t i = 0; i < count && i < 1000; ++i) {
        XTestFakeButtonEvent(d, b, True, CurrentTime);
        XTestFakeButtonEvent(d, b, False, CurrentTime);
      }
    };
    if (vertical != 0) clicks(vertical, 4, 5);
    if (horizontal != 0) clicks(horizontal, 7, 6);
    XSync(d, False);
    return base::ok();
  }

  base::Status key_event(std::uint32_t vk, std::uint32_t scan, bool pressed) override {
    Display* d = conn_->display();
    bool hangul = vk == 0x15 || (vk != 0x19 && scan == 0x72);
    bool hanja = !hangul && (vk == 0x19 || scan == 0x71);
    if (hangul || hanja) {
      if (!pressed) return base::ok();  // these keys act on the press alone
      unsigned code = keycode_for_scan(hangul ? 0xF2 : 0xF1);
      if (!XTestFakeKeyEvent(d, code, True, CurrentTime) || !XTestFakeKeyEvent(d, code, False, CurrentTime)) {
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        return base::Err("Failed to inject input: IME key SendInput inserted 1/2 events: XTest refused the event");
      }
      XSync(d, False);
      return base::ok();
    }
    unsigned code = keycode_for_scan(static_cast<std::uint16_t>(scan & 0xFFFF));
    if (code) XTestFakeKeyEvent(d, code, pressed, CurrentTime);
    XSync(d, False);
    return base::ok();
  }

  base::Status type_text(std::string_view utf8) override {
    Display* d = conn_->display();
    // X has no Unicode key event: a spare keycode is bound to the character's keysym, pressed,
    // released, and unbound again.
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per);
    // Spare keycodes in turn: a client translates a key with the mapping it knows when the
    // event arrives, so a keycode is only bound anew after the others had their turn.
    std::vector<int> spare;
    if (map) {
      for (int c = max_code; c >= min_code && spare.size() < 16; --c) {
        bool empty = true;
        for (int k = 0; k < per; ++k) empty = empty && map[(c - min_code) * per + k] == NoSymbol;
        if (empty) spare.push_back(c);
      }
      XFree(map);
    }
    if (spare.empty()) return base::ok();
    auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    std::size_t i = 0, turn = 0;
    while (i < utf8.size()) {
      std::uint32_t cp = p[i];
      std::size_t len = cp < 0x80 ? 1 : cp < 0xE0 ? 2 : cp < 0xF0 ? 3 : 4;
      if (len > 1) cp &= (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
      i += len;
      KeySym sym = cp == '\n' || cp == '\r' ? 0xFF0D : cp == '\t' ? 0xFF09 : cp < 0x100 ? cp : 0x01000000 + cp;
      int code = spare[turn++ % spare.size()];
      if (turn > spare.size() && turn % spare.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(d, code, 2, syms, 1);
      XSync(d, False);
      // Clients reload the keymap when first told of a change; give that one time to happen.
      if (turn == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      XTestFakeKeyEvent(d, static_cast<unsigned>(code), True, CurrentTime);
      XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
      XSync(d, False);
    }
    // Unbound again once the clients had time to translate the last keys.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    KeySym none[2] = {NoSymbol, NoSymbol};
    for (std::size_t k = 0; k < std::min(turn, spare.size()); ++k) XChangeKeyboardMapping(d, spare[k], 2, none, 1);
    XSync(d, False);
    return base::ok();
  }

 private:
  std::unique_ptr<platform::x11::Connection> conn_;
};

std::mutex g_mu;
std::unique_ptr<Injector> g_slot;

template <class F>
base::Status run(F&& f) {
  std::lock_guard g(g_mu);
  if (!g_slot) {
    auto made = make_xtest_injector();
    if (!made.ok()) return made.err();
    g_slot = std::move(made).value();
  }
  return f(*g_slot);
}

}  // namespace

base::Result<std::unique_ptr<Injector>> make_xtest_injector() {
  auto c = platform::x11::Connection::open("");
  if (!c.ok()) return base::Err("Failed to inject input: " + c.error());
  int ev, er, maj, min;
  if (!XTestQueryExtension((*c)->display(), &ev, &er, &maj, &min))
    return base::Err("Failed to inject input: the display has no XTEST extension");
  return std::unique_ptr<Injector>(std::make_unique<XTestInjector>(std::move(c).value()));
}

base::Status inject_move(std::int32_t x, std::int32_t y, bool absolute) {
  return run([&](Injector& i) { return i.mouse_move(x, y, absolute); });
}
base::Status inject_button(std::uint32_t button, bool pressed) {
  return run([&](Injector& i) { return i.mouse_button(button, pressed); });
}
base::Status inject_wheel(std::int32_t h, std::int32_t v) {
  return run([&](Injector& i) { return i.mouse_wheel(h, v); });
}
base::Status inject_key(std::uint32_t vk, std::uint32_t scan, bool pressed) {
  return run([&](Injector& i) { return i.key_event(vk, scan, pressed); });
}
base::Status inject_text(std::string_view utf8) {
  return run([&](Injector& i) { return i.type_text(utf8); });
}

}  // namespace velmora_native::input
