// Keyboard and mouse injection: the uinput devices where they exist (absolute moves and plain
// keys), then XTest, retried once on a fresh display connection, then the single-key path.

#include <fmt/format.h>

#include <array>

#include "input_helper/input_helper.h"
#include "platform/input/keys.h"

namespace input_helper {

namespace pi = platform::input;

namespace {

std::atomic<std::uint32_t> g_failure_log_count{0};
std::atomic<std::uint32_t> g_text_failure_count{0};

// Right Alt by its virtual key too, as the keyboard messages have it.
constexpr pi::KeyRule kRule{.right_alt_by_vk = true};

pi::Input mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return pi::MouseInput{dx, dy, data, flags};
}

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

bool Injector::legacy_key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  if (!system_) return false;
  system_->key_event(vk, scan, flags);
  return true;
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
  // The viewer's back and forward buttons are the side buttons, not a silent success.
  static constexpr const char* kNames[] = {"left", "right", "middle", "x1", "x2"};
  auto button_in = pi::button_input(button, pressed);
  if (!button_in) return true;  // no such button: nothing to press
  const std::uint32_t flags = button_in->flags, data = button_in->mouse_data;
  const char* name = kNames[button];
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
    if (send_input_resynced(std::span<const pi::Input>(&in, 1)) != 0)
      ok = true;
    else
      legacy_mouse(pi::kMouseWheel, 0, 0, vertical);
  }
  if (horizontal != 0) {
    pi::Input in = mouse(0, 0, static_cast<std::uint32_t>(horizontal), pi::kMouseHWheel);
    if (send_input_resynced(std::span<const pi::Input>(&in, 1)) != 0) ok = true;
  }
  return ok;
}

bool Injector::inject_key(std::uint32_t code, bool pressed) {
  const pi::Key k = pi::key_of_record(code);
  const auto actions = pi::key_actions(k, pressed, kRule);
  const auto& in = actions.key(0);
  switch (actions.kind) {
    case pi::KeyKind::korean: {
      if (actions.count == 0) return true;  // the press already was a whole tap
      auto r = pi::tap(
          actions, [&](std::span<const pi::Input> items) { return send_input_resynced(items); },
          [&](const pi::KeyInput& up) { return legacy_key(up.vk, up.scan, up.flags); });
      if (r.completed) return true;
      if (r.inserted == 1 || !system_) return false;
      // Nothing went in: the single-key path, which counts as done for these keys.
      legacy_key(in.vk, in.scan, 0);
      legacy_key(in.vk, in.scan, pi::kKeyUp);
      return true;
    }
    case pi::KeyKind::plain:
    case pi::KeyKind::right_shift:
      if (driver_ && !k.extended) {
        pi::KeyStroke s{k.scan, static_cast<std::uint16_t>(pressed ? 0 : 1), 0};
        if (driver_->send_key(pi::kDriverKeyboardDevice, s) > 0) return true;
      }
      break;
    default: break;
  }
  if (send_input_resynced(actions.inputs()) != 0) return true;
  // The single-key path; it still counts as failed.
  if (actions.kind == pi::KeyKind::right_shift)
    legacy_key(in.vk, in.scan, (k.extended ? pi::kKeyExtended : 0) | (in.flags & pi::kKeyUp));
  else if (actions.kind == pi::KeyKind::extended || actions.kind == pi::KeyKind::plain)
    legacy_key(0, in.scan & 0xFF, in.flags);
  else
    legacy_key(in.vk, in.scan, in.flags);
  return false;
}

bool Injector::inject_text_unit(std::uint16_t unit) {
  if (send_input_resynced(pi::text_actions(unit).inputs()) != 0) return true;
  // Which character stays out of the log; the first ten failures of the process say why.
  if (g_text_failure_count.fetch_add(1) < 10) log(fmt::format("Text unit FAILED: {}", last_error()));
  return false;
}

bool Injector::sync_lock_keys(std::uint32_t wanted, std::uint32_t mask) {
  mask &= pi::kLockBits;
  if (mask == 0) return true;
  std::uint32_t current = 0;
  if (system_) {
    for (const auto& lk : pi::kLockKeys)
      if (system_->lock_on(lk.vk)) current |= lk.bit;
  }
  std::uint32_t toggle = (current ^ wanted) & mask;
  if (toggle == 0) return true;
  bool fallback = false;
  for (const auto& lk : pi::kLockKeys) {
    if ((toggle & lk.bit) == 0) continue;
    log(fmt::format("Lock key sync: toggling vk=0x{:02X} to {}", lk.vk, (wanted & lk.bit) ? "on" : "off"));
    if (send_input_resynced(pi::lock_toggle(lk).inputs()) < 2) {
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
  pi::Input back = mouse(pi::absolute_landing_on(pos->x, size.x), pi::absolute_landing_on(pos->y, size.y), 0,
                         pi::kMouseMove | pi::kMouseAbsolute);
  bool ok = system_->send_input(std::span<const pi::Input>(&back, 1)) == 1;
  log(fmt::format("DIAG: SetCursorPos test = {} (pos={},{})", ok ? "OK" : "FAILED", pos->x, pos->y));
  if (ok) selected = "SetCursorPos only";
  return selected;
}

}  // namespace input_helper
