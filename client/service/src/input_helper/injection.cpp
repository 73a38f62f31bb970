// Keyboard and mouse injection: the uinput devices where they exist (absolute moves and plain
// keys), then XTest, retried once on a fresh display connection, then the single-key path.

#include <fmt/format.h>

#include <array>

#include "input_helper/input_helper.h"

namespace input_helper {

namespace pi = platform::input;

namespace {

std::atomic<std::uint32_t> g_failure_log_count{0};

struct LockKey {
  std::uint32_t bit;
  std::uint16_t vk;
  std::uint16_t scan;
};
constexpr std::array<LockKey, 3> kLockKeys = {{{1, pi::kVkNumLock, 0x45}, {2, pi::kVkCapsLock, 0x3A},
                                                {4, pi::kVkScrollLock, 0x46}}};

constexpr std::uint16_t kVkRightAlt = 0xA5;

pi::Input mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return pi::MouseInput{dx, dy, data, flags};
}
pi::Input key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) { return pi::KeyInput{vk, scan, flags}; }

}  // namespace

std::uint32_t Injector::failure_log_count() { return g_failure_log_count.load(); }
void Injector::reset_failure_log_count_for_tests() { g_failure_log_count = 0; }

Injector::Injector(SystemOpener opener, std::unique_ptr<pi::KernelDriver> driver)
    : opener_(std::move(opener)), driver_(std::move(driver)) {}

std::uint64_t Injector::sync_input_desktop() {
  auto opened = opener_ ? opener_() : base::Result<std::unique_ptr<pi::SystemInput>>(base::Err("no display"));
  if (!opened || !*opened) {
    log(fmt::format("Opening the input display failed: {}", opened ? std::string("no display") : opened.error()));
    return 0;
  }
  system_ = std::move(*opened);
  return ++opens_;
}

std::string Injector::last_error() { return system_ ? system_->last_error() : std::string("no display connection"); }

std::uint32_t Injector::send(std::span<const pi::Input> items) { return system_ ? system_->send_input(items) : 0; }

std::uint32_t Injector::send_input_resynced(std::span<const pi::Input> items) {
  auto n = send(items);
  if (n != 0) return n;
  auto now = sync_input_desktop();
  auto before = current_;
  current_ = now;
  if (now != 0 && now != before) n = send(items);
  return n;
}

void Injector::legacy_key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  if (system_) system_->key_event(vk, scan, flags);
}

void Injector::legacy_mouse(std::uint32_t flags, std::int32_t x, std::int32_t y, std::int32_t data) {
  if (!system_) return;
  pi::Input in = mouse(x, y, static_cast<std::uint32_t>(data), flags);
  (void)system_->send_input(std::span<const pi::Input>(&in, 1));
}

bool Injector::inject_mouse_move(std::int32_t x, std::int32_t y) {
  if (driver_) {
    pi::MouseStroke s{0, pi::kStrokeMoveAbsolute, 0, x, y, 0};
    if (driver_->send_mouse(pi::kDriverMouseDevice, s) > 0) return true;
  }
  pi::Input in = mouse(x, y, 0, pi::kMouseMove | pi::kMouseAbsolute);
  if (send_input_resynced(std::span<const pi::Input>(&in, 1)) != 0) return true;
  legacy_mouse(pi::kMouseMove | pi::kMouseAbsolute, x, y, 0);
  std::string err = last_error();
  if (g_failure_log_count.fetch_add(1) <= 9) log(fmt::format("MouseMove ({},{}) FAILED: {}", x, y, err));
  return false;
}

bool Injector::inject_mouse_button(std::uint32_t button, bool pressed) {
  std::uint32_t flags = 0;
  std::uint32_t data = 0;
  const char* name = "left";
  switch (button) {
    case 0: flags = pressed ? pi::kMouseLeftDown : pi::kMouseLeftUp; break;
    case 1: flags = pressed ? pi::kMouseRightDown : pi::kMouseRightUp; name = "right"; break;
    case 2: flags = pressed ? pi::kMouseMiddleDown : pi::kMouseMiddleUp; name = "middle"; break;
    // The viewer's back and forward buttons: the side buttons, not a silent success.
    case 3: flags = pressed ? pi::kMouseXDown : pi::kMouseXUp; data = 1; name = "x1"; break;
    case 4: flags = pressed ? pi::kMouseXDown : pi::kMouseXUp; data = 2; name = "x2"; break;
    default: return true;  // no such button: nothing to press
  }
  pi::Input in = mouse(0, 0, data, flags);
  if (send_input_resynced(std::span<const pi::Input>(&in, 1)) != 0) return true;
  legacy_mouse(flags, 0, 0, static_cast<std::int32_t>(data));
  std::string err = last_error();
  if (g_failure_log_count.fetch_add(1) <= 19)
    log(fmt::format("Button {} {} - XTest FAILED({}), tried single-event fallback", name, pressed ? "down" : "up",
                    err));
  return false;
}

bool Injector::inject_wheel(std::int32_t horizontal, std::int32_t vertical) {
  bool ok = false;
  if (vertical != 0) {
    pi::Input in = mouse(0, 0, static_cast<std::uint32_t>(vertical), pi::kMouseWheel);
    if (send_input_resynced(std::span<const pi::Input>(&in, 1)) != 0) ok = true;
    else legacy_mouse(pi::kMouseWheel, 0, 0, vertical);
  }
  if (horizontal != 0) {
    pi::Input in = mouse(0, 0, static_cast<std::uint32_t>(horizontal), pi::kMouseHWheel);
    if (send_input_resynced(std::span<const pi::Input>(&in, 1)) != 0) ok = true;
  }
  return ok;
}

bool Injector::inject_key(std::uint32_t code, bool pressed) {
  auto scan = static_cast<std::uint16_t>(code & 0xFFFF);
  bool extended = (code & 0x10000) != 0;
  std::uint32_t up = pressed ? 0 : pi::kKeyUp;

  if (scan == 0x71 || scan == 0x72) {
    if (!pressed) return true;  // the press already was a whole tap
    std::uint16_t vk = scan == 0x71 ? pi::kVkHanja : pi::kVkHangul;
    std::uint16_t s = scan == 0x71 ? 0xF1 : 0xF2;
    std::array<pi::Input, 2> tap = {key(vk, s, 0), key(vk, s, pi::kKeyUp)};
    auto n = send_input_resynced(tap);
    if (n >= 2) return true;
    if (n == 1) {
      if (send_input_resynced(std::span<const pi::Input>(&tap[1], 1)) == 1) return true;
      if (!system_) return false;
      legacy_key(vk, s, pi::kKeyUp);
      return true;
    }
    if (!system_) return false;
    legacy_key(vk, s, 0);
    legacy_key(vk, s, pi::kKeyUp);
    return true;
  }

  if (extended && scan == 0x38) {
    pi::Input in = key(kVkRightAlt, 0x38, pi::kKeyExtended | up);
    if (send_input_resynced(std::span<const pi::Input>(&in, 1)) != 0) return true;
    legacy_key(kVkRightAlt, 0x38, pi::kKeyExtended | up);
    return false;
  }

  if (!extended) {
    for (const auto& lk : kLockKeys) {
      if (lk.scan != scan) continue;
      pi::Input in = key(lk.vk, scan, up);
      if (send_input_resynced(std::span<const pi::Input>(&in, 1)) != 0) return true;
      legacy_key(lk.vk, scan, up);
      return false;
    }
    if (driver_) {
      pi::KeyStroke s{scan, static_cast<std::uint16_t>(pressed ? 0 : 1), 0};
      if (driver_->send_key(pi::kDriverKeyboardDevice, s) > 0) return true;
    }
  }

  // The scan-code path.
  pi::Input in = scan == 0x36 ? key(pi::kVkRightShift, 0x36, up)
                              : key(0, scan, pi::kKeyScanCode | (extended ? pi::kKeyExtended : 0) | up);
  if (send_input_resynced(std::span<const pi::Input>(&in, 1)) != 0) return true;
  if (scan == 0x36) legacy_key(pi::kVkRightShift, 0x36, (extended ? pi::kKeyExtended : 0) | up);
  else legacy_key(0, scan & 0xFF, pi::kKeyScanCode | (extended ? pi::kKeyExtended : 0) | up);
  return false;
}

bool Injector::inject_text_unit(std::uint16_t unit) {
  std::array<pi::Input, 2> tap = {key(0, unit, pi::kKeyUnicode), key(0, unit, pi::kKeyUnicode | pi::kKeyUp)};
  return send_input_resynced(tap) != 0;
}

bool Injector::sync_lock_keys(std::uint32_t wanted, std::uint32_t mask) {
  mask &= 7;
  if (mask == 0) return true;
  std::uint32_t current = 0;
  if (system_) {
    for (const auto& lk : kLockKeys)
      if (system_->lock_on(lk.vk)) current |= lk.bit;
  }
  std::uint32_t toggle = (current ^ wanted) & mask;
  if (toggle == 0) return true;
  bool fallback = false;
  for (const auto& lk : kLockKeys) {
    if ((toggle & lk.bit) == 0) continue;
    log(fmt::format("Lock key sync: toggling vk=0x{:02X} to {}", lk.vk, (wanted & lk.bit) ? "on" : "off"));
    std::array<pi::Input, 2> tap = {key(lk.vk, lk.scan, 0), key(lk.vk, lk.scan, pi::kKeyUp)};
    if (send_input_resynced(tap) < 2) {
      legacy_key(lk.vk, lk.scan, 0);
      legacy_key(lk.vk, lk.scan, pi::kKeyUp);
      fallback = true;
    }
  }
  return !fallback;
}

std::string Injector::self_test() {
  pi::Input still = mouse(0, 0, 0, pi::kMouseMove);
  if (send(std::span<const pi::Input>(&still, 1)) == 1) {
    log("DIAG: XTest test = OK");
    return "XTest";
  }
  log(fmt::format("DIAG: XTest test = FAILED: {}", last_error()));
  std::string selected = "NONE (all failed!)";
  if (!system_) {
    log("DIAG: GetCursorPos failed");
    return selected;
  }
  auto pos = system_->cursor_position();
  if (!pos) {
    log("DIAG: GetCursorPos failed");
    return selected;
  }
  // The pointer put back where it is, in absolute units.
  auto size = system_->screen_size();
  auto norm = [](std::int32_t v, std::int32_t side) {
    return side > 0 ? static_cast<std::int32_t>((static_cast<std::int64_t>(v) * 65536 + side / 2) / side) : 0;
  };
  pi::Input back = mouse(norm(pos->x, size.x), norm(pos->y, size.y), 0, pi::kMouseMove | pi::kMouseAbsolute);
  bool ok = system_->send_input(std::span<const pi::Input>(&back, 1)) == 1;
  log(fmt::format("DIAG: SetCursorPos test = {} (pos={},{})", ok ? "OK" : "FAILED", pos->x, pos->y));
  if (ok) selected = "SetCursorPos only";
  return selected;
}

}  // namespace input_helper
