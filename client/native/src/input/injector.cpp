#include "input/injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/utf8.h"
#include "platform/input/keys.h"
#include "platform/input/system_input.h"

namespace velmora_native::input {

namespace pi = platform::input;

std::int32_t normalize(std::int32_t pos, std::int32_t size) noexcept {
  if (size <= 0) return 0;
  return pi::absolute_of_pixel(pos, size, pi::kAbsoluteMax);
}

bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept {
  return base::valid_utf8({reinterpret_cast<const char*>(p), n});
}

unsigned keycode_for_scan(std::uint16_t scan) noexcept {
  const unsigned prefix = scan >> 8;
  // E0 36 is the fake Shift that comes around some extended keys: never a key of its own here.
  if ((prefix != 0 && prefix != 0xE0) || scan == 0xE036) return 0;
  return pi::x_keycode_of_scan(static_cast<std::uint16_t>(scan & 0xFF), prefix == 0xE0);
}

namespace {

// Every ordinary key by its scan code.
constexpr pi::KeyRule kRule{.lock_keys_by_vk = false, .right_shift_by_vk = false};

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
    send({*pi::button_input(button < 5 ? button : 0, pressed)});
    return base::ok();
  }

  base::Status mouse_wheel(std::int32_t horizontal, std::int32_t vertical) override {
    // Clicks here, wheel units there; at most 1000 clicks a call.
    auto units = [](std::int32_t clicks) {
      return static_cast<std::uint32_t>(std::clamp(clicks, -1000, 1000) * pi::kWheelNotch);
    };
    std::vector<pi::Input> batch;
    if (vertical != 0) batch.push_back(pi::MouseInput{0, 0, units(vertical), pi::kMouseWheel});
    if (horizontal != 0) batch.push_back(pi::MouseInput{0, 0, units(horizontal), pi::kMouseHWheel});
    if (!batch.empty()) send(batch);
    return base::ok();
  }

  base::Status key_event(std::uint32_t vk, std::uint32_t scan, bool pressed) override {
    const auto s = static_cast<std::uint16_t>(scan & 0xFFFF);
    std::optional<std::uint32_t> korean;
    if (vk == pi::kVkHangul)
      korean = pi::kHangulCode;
    else if (vk == pi::kVkHanja || s == pi::kHanjaCode)
      korean = pi::kHanjaCode;
    else if (s == pi::kHangulCode)
      korean = pi::kHangulCode;
    if (korean) {
      const auto tap = pi::key_actions({static_cast<std::uint16_t>(*korean), false}, pressed, kRule);
      if (tap.count == 0) return base::ok();  // these keys act on the press alone
      bool by_single = false;
      auto r = pi::tap(
          tap, [&](std::span<const pi::Input> in) { return input_->send_input(in); },
          [&](const pi::KeyInput& up) {
            input_->key_event(up.vk, up.scan, up.flags);
            by_single = true;
            return true;
          });
      if (r.inserted == 2) return base::ok();
      if (r.inserted == 1 && !by_single) return base::ok();
      if (r.inserted == 1)
        return base::Err("Failed to inject input: IME key release recovery failed after XTest inserted the make: " +
                         input_->last_error());
      return base::Err(fmt::format("Failed to inject input: IME key XTest inserted {}/2 events: {}", r.inserted,
                                   input_->last_error()));
    }
    if (keycode_for_scan(s) == 0) return base::ok();  // an unknown key is dropped
    send(pi::key_actions(pi::key_of_code(s), pressed, kRule).inputs());
    return base::ok();
  }

  base::Status type_text(std::string_view utf8) override {
    for (std::uint16_t unit : base::utf16_units(utf8)) {
      if (input_->send_input(pi::text_actions(unit).inputs()) < 2)
        return base::Err("Failed to inject input: " + input_->last_error());
    }
    return base::ok();
  }

 private:
  // A pixel position as the backend's absolute scale of `side`: the pixel the system's absolute
  // mapping (0..65535 onto the screen, rounded) puts the normalized position on, hit exactly.
  static std::int32_t to_absolute(std::int32_t pos, std::int32_t side) {
    const std::int64_t n = normalize(pos, side);
    const std::int64_t px = (n * side + pi::kAbsoluteMax / 2) / pi::kAbsoluteMax;
    return pi::absolute_landing_on(px, side);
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
