#include "input/injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <initializer_list>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "platform/input/system_input.h"

namespace velmora_native::input {

std::int32_t normalize(std::int32_t pos, std::int32_t size) noexcept {
  if (size <= 0) return 0;
  return static_cast<std::int32_t>(static_cast<std::int64_t>(pos) * 65535 / size);
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  return base::valid_utf8({reinterpret_cast<const char*>(p), n});
}

unsigned keycode_for_scan(std::uint16_t scan) noexcept {
  const unsigned prefix = scan >> 8;
  // E0 36 is the fake Shift that comes around some extended keys: never a key of its own here.
  if ((prefix != 0 && prefix != 0xE0) || scan == 0xE036) return 0;
  return platform::input::x_keycode_of_scan(static_cast<std::uint16_t>(scan & 0xFF), prefix == 0xE0);
}

namespace {

namespace pi = platform::input;

// The platform's XTest backend behind the six inject calls, in the native library's units:
// pixels, button indices, wheel clicks, set-1 codes with the E0 prefix, and UTF-8 text.
class XTestInjector final : public Injector {
 public:
  explicit XTestInjector(std::unique_ptr<pi::SystemInput> input) : input_(std::move(input)) {}

  base::Status mouse_move(std::int32_t x, std::int32_t y, bool absolute) override {
    if (!absolute) {
      send({pi::MouseInput{x, y, 0, pi::kMouseMove}});
      return base::ok();
    }
    // The screen's size now, not the one at creation: a resize is followed.
    const pi::Point size = input_->screen_size();
    if (size.x <= 0 || size.y <= 0) return base::ok();  // no screen to aim at; the state stays usable
    send({pi::MouseInput{to_absolute(x, size.x), to_absolute(y, size.y), 0, pi::kMouseMove | pi::kMouseAbsolute}});
    return base::ok();
  }

  base::Status mouse_button(std::uint32_t button, bool pressed) override {
    struct Flags {
      std::uint32_t down, up, data;
    };
    static constexpr Flags kButtons[] = {{pi::kMouseLeftDown, pi::kMouseLeftUp, 0},
                                         {pi::kMouseRightDown, pi::kMouseRightUp, 0},
                                         {pi::kMouseMiddleDown, pi::kMouseMiddleUp, 0},
                                         {pi::kMouseXDown, pi::kMouseXUp, 1},
                                         {pi::kMouseXDown, pi::kMouseXUp, 2}};
    const Flags& b = kButtons[button < 5 ? button : 0];
    send({pi::MouseInput{0, 0, b.data, pressed ? b.down : b.up}});
    return base::ok();
  }

  base::Status mouse_wheel(std::int32_t horizontal, std::int32_t vertical) override {
    // Clicks here, wheel units (120 a click) there; at most 1000 clicks a call.
    auto units = [](std::int32_t clicks) {
      return static_cast<std::uint32_t>(std::clamp(clicks, -1000, 1000) * 120);
    };
    std::vector<pi::Input> batch;
    if (vertical != 0) batch.push_back(pi::MouseInput{0, 0, units(vertical), pi::kMouseWheel});
    if (horizontal != 0) batch.push_back(pi::MouseInput{0, 0, units(horizontal), pi::kMouseHWheel});
    if (!batch.empty()) send(batch);
    return base::ok();
  }

  base::Status key_event(std::uint32_t vk, std::uint32_t scan, bool pressed) override {
    bool hangul = vk == 0x15 || (vk != 0x19 && scan == 0x72);
    bool hanja = !hangul && (vk == 0x19 || scan == 0x71);
    if (hangul || hanja) {
      if (!pressed) return base::ok();  // these keys act on the press alone
      const std::uint16_t code = hangul ? 0xF2 : 0xF1;
      std::uint32_t n = send({pi::KeyInput{0, code, pi::kKeyScanCode}, pi::KeyInput{0, code, pi::kKeyScanCode | pi::kKeyUp}});
      if (n < 2) {
        if (n == 0) send({pi::KeyInput{0, code, pi::kKeyScanCode | pi::kKeyUp}});
        return base::Err(fmt::format("Failed to inject input: IME key SendInput inserted {}/2 events: XTest refused the event",
                                     n == 0 ? 1 : n));
      }
      return base::ok();
    }
    const auto s = static_cast<std::uint16_t>(scan & 0xFFFF);
    if (keycode_for_scan(s) == 0) return base::ok();  // an unknown key is dropped
    std::uint32_t flags = pi::kKeyScanCode | ((s >> 8) == 0xE0 ? pi::kKeyExtended : 0) | (pressed ? 0 : pi::kKeyUp);
    send({pi::KeyInput{0, static_cast<std::uint16_t>(s & 0xFF), flags}});
    return base::ok();
  }

  base::Status type_text(std::string_view utf8) override {
    auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    std::size_t i = 0, typed = 0;
    while (i < utf8.size()) {
      std::uint32_t cp = p[i];
      std::size_t len = cp < 0x80 ? 1 : cp < 0xE0 ? 2 : cp < 0xF0 ? 3 : 4;
      if (len > 1) cp &= (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
      i += len;
      std::vector<pi::Input> batch;
      if (cp == '\n' || cp == '\r' || cp == '\t') {
        // Return and Tab are keys of their own, not characters.
        const std::uint16_t key = cp == '\t' ? 0x0F : 0x1C;
        batch = {pi::KeyInput{0, key, pi::kKeyScanCode}, pi::KeyInput{0, key, pi::kKeyScanCode | pi::kKeyUp}};
      } else {
        for (std::uint16_t unit : utf16(cp)) {
          batch.push_back(pi::KeyInput{0, unit, pi::kKeyUnicode});
          batch.push_back(pi::KeyInput{0, unit, pi::kKeyUnicode | pi::kKeyUp});
        }
      }
      // A client translates a key with the mapping it knows when the event arrives: time to
      // reload the keymap after the first change, and after every round of the spare key codes.
      if (typed > 0 && typed % kSpareRound == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      send(batch);
      if (++typed == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // The clients get time to translate the last keys before the caller goes on.
    if (typed > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return base::ok();
  }

 private:
  static constexpr std::size_t kSpareRound = 16;

  // A pixel position as the backend's 0..65536 scale of `side`, rounded the way the system's
  // absolute mapping rounds and chosen so that the backend lands on that very pixel.
  static std::int32_t to_absolute(std::int32_t pos, std::int32_t side) {
    const std::int64_t n = normalize(pos, side);
    const std::int64_t px = (n * side + 32767) / 65535;
    const std::int64_t v = px >= 0 ? (px * 65536 + side - 1) / side : px * 65536 / side;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  }

  static std::vector<std::uint16_t> utf16(std::uint32_t cp) {
    if (cp < 0x10000) return {static_cast<std::uint16_t>(cp)};
    cp -= 0x10000;
    return {static_cast<std::uint16_t>(0xD800 + (cp >> 10)), static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF))};
  }

  std::uint32_t send(std::span<const pi::Input> batch) { return input_->send_input(batch); }
  std::uint32_t send(std::initializer_list<pi::Input> batch) {
    return input_->send_input(std::span<const pi::Input>(batch.begin(), batch.size()));
  }

  std::unique_ptr<pi::SystemInput> input_;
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
  auto input = platform::input::open_xtest("");
  if (!input.ok()) return base::Err("Failed to inject input: " + input.error());
  return std::unique_ptr<Injector>(std::make_unique<XTestInjector>(std::move(input).value()));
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
