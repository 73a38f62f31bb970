#include "input/input_injector.h"

#include "input_helper/input_event_record.h"
#include "logging/log.h"

namespace input {

namespace pi = platform::input;

namespace {
std::atomic<std::uint64_t> g_moves{0};

pi::MouseInput mouse(std::uint32_t flags, std::uint32_t data = 0) { return pi::MouseInput{0, 0, data, flags}; }
}  // namespace

std::uint32_t send_input_on_input_desktop(pi::SystemInput& system, std::span<const pi::Input> inputs) {
  // The session's display is the one desktop that receives input: nothing to attach to.
  return system.send_input(inputs);
}

std::uint16_t scan_of_hid_usage(std::uint32_t usage) {
  // Usages 4..29 are the letters a..z; 30..39 the digits 1..9 and 0; then Enter, Escape,
  // Backspace, Tab and Space.
  static constexpr std::uint8_t kLetters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  if (usage == 3) return 0x5B;
  if (usage >= 4 && usage <= 29) return kLetters[usage - 4];
  if (usage >= 30 && usage <= 39) return static_cast<std::uint16_t>(0x02 + (usage - 30));
  static constexpr std::uint8_t kTail[5] = {0x1C, 0x01, 0x0E, 0x0F, 0x39};
  if (usage >= 40 && usage <= 44) return kTail[usage - 40];
  return 0;
}

InputInjector::InputInjector(std::shared_ptr<pi::SystemInput> system) : system_(std::move(system)) {
  auto s = system_->screen_size();
  width_ = s.x > 0 ? s.x : 1920;
  height_ = s.y > 0 ? s.y : 1080;
  VLOG_INFO(kLogTarget, "InputInjector initialized with virtual screen: {}x{}", width_, height_);
}

void InputInjector::reset_move_counter() { g_moves = 0; }

void InputInjector::mouse_move(std::int32_t x, std::int32_t y) {
  auto nx = static_cast<std::int32_t>(static_cast<std::int64_t>(x) * 65535 / width_);
  auto ny = static_cast<std::int32_t>(static_cast<std::int64_t>(y) * 65535 / height_);
  std::uint64_t n = g_moves.fetch_add(1);
  bool log = n % 60 == 0;
  if (log) {
    VLOG_INFO(kLogTarget, "Mouse move #{}: ({}, {}) -> normalized ({}, {}), screen {}x{}", n, x, y, nx, ny, width_,
              height_);
  }
  pi::Input in = pi::MouseInput{nx, ny, 0, pi::kMouseMove | pi::kMouseAbsolute};
  auto inserted = send_input_on_input_desktop(*system_, std::span<const pi::Input>(&in, 1));
  if (log) VLOG_INFO(kLogTarget, "SendInput result: {} (0 means failure)", inserted);
}

void InputInjector::mouse_button(std::uint8_t button, bool pressed) {
  if (button > 4) return;
  static constexpr std::uint32_t kPress[] = {pi::kMouseLeftDown, pi::kMouseRightDown, pi::kMouseMiddleDown,
                                             pi::kMouseXDown, pi::kMouseXDown};
  static constexpr std::uint32_t kRelease[] = {pi::kMouseLeftUp, pi::kMouseRightUp, pi::kMouseMiddleUp, pi::kMouseXUp,
                                               pi::kMouseXUp};
  std::uint32_t data = button == 3 ? 1 : button == 4 ? 2 : 0;
  pi::Input in = mouse(pressed ? kPress[button] : kRelease[button], data);
  send_input_on_input_desktop(*system_, std::span<const pi::Input>(&in, 1));
}

void InputInjector::scroll(std::int32_t dx, std::int32_t dy) {
  if (dy != 0) {
    pi::Input in = mouse(pi::kMouseWheel,
                         static_cast<std::uint32_t>(input_helper::wheel_amount(-static_cast<std::int64_t>(dy))));
    send_input_on_input_desktop(*system_, std::span<const pi::Input>(&in, 1));
  }
  if (dx != 0) {
    pi::Input in = mouse(pi::kMouseHWheel, static_cast<std::uint32_t>(input_helper::wheel_amount(dx)));
    send_input_on_input_desktop(*system_, std::span<const pi::Input>(&in, 1));
  }
}

void InputInjector::ime_tap(std::uint16_t vk, std::uint16_t scan) {
  const pi::Input pair[2] = {pi::KeyInput{vk, scan, 0}, pi::KeyInput{vk, scan, pi::kKeyUp}};
  auto n = send_input_on_input_desktop(*system_, pair);
  if (n == 2) return;
  if (n == 1) {
    if (send_input_on_input_desktop(*system_, std::span<const pi::Input>(&pair[1], 1)) == 0)
      system_->key_event(vk, scan, pi::kKeyUp);
    return;
  }
  VLOG_WARN(kLogTarget, "IME key atomic SendInput inserted {}/2 events (scan={:#06x})", n, scan);
}

void InputInjector::key(std::uint32_t code, bool pressed) {
  std::uint16_t scan = 0;
  bool extended = false;
  bool from_usage = false;
  if (code >= 0x70000 && ((code - 3) & 0xFFFF) < 42) {
    scan = scan_of_hid_usage(code & 0xFFFF);
    from_usage = true;
  } else {
    std::uint32_t v = code >= 0x70000 ? (code & 0xFFFF) : code;
    if (v < 0xE000) {
      scan = static_cast<std::uint16_t>(v);
    } else {
      scan = static_cast<std::uint16_t>(v & 0xFF);
      extended = true;
    }
  }
  if (!from_usage && (scan == 0x72 || scan == 0x71)) {
    if (pressed) {
      if (scan == 0x72) ime_tap(pi::kVkHangul, 0xF2);
      else ime_tap(pi::kVkHanja, 0xF1);
    }
    return;
  }
  std::uint32_t flags = scan == 0x36 ? 0 : (pi::kKeyScanCode | (extended ? pi::kKeyExtended : 0));
  if (!pressed) flags |= pi::kKeyUp;
  std::uint16_t vk = scan == 0x36 ? pi::kVkRightShift : 0;
  // Which key it is stays out of the log, at every level.
  VLOG_DEBUG(kLogTarget, "Injecting key: extended={}, pressed={}", extended, pressed);
  pi::Input in = pi::KeyInput{vk, scan, flags};
  send_input_on_input_desktop(*system_, std::span<const pi::Input>(&in, 1));
}

void InputInjector::text(const std::string& text) {
  for (auto unit : input_helper::utf16_units(text)) {
    const pi::Input pair[2] = {pi::KeyInput{0, unit, pi::kKeyUnicode},
                               pi::KeyInput{0, unit, pi::kKeyUnicode | pi::kKeyUp}};
    send_input_on_input_desktop(*system_, pair);
  }
}

}  // namespace input
