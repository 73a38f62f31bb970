#include "input/input_injector.h"

#include "input_helper/input_event_record.h"
#include "logging/log.h"

namespace input {

namespace pi = platform::input;

namespace {
std::atomic<std::uint64_t> g_moves{0};
std::atomic<std::uint64_t> g_failures{0};

// Usage 3 (an error roll-over) stands for the left Meta key here.
constexpr std::uint32_t kMetaUsage = 3;
constexpr std::uint16_t kLeftMetaScan = 0x5B;
// Keyboard usages 3..44 go by the table.
constexpr std::uint32_t kTableUsages = 42;

// Right Shift by its virtual key; lock keys by their scan codes.
constexpr pi::KeyRule kRule{.lock_keys_by_vk = false};

pi::MouseInput mouse(std::uint32_t flags, std::uint32_t data = 0) { return pi::MouseInput{0, 0, data, flags}; }
}  // namespace

std::uint32_t send_input_on_input_desktop(pi::SystemInput& system, std::span<const pi::Input> inputs) {
  // The session's display is the one desktop that receives input: nothing to attach to.
  return system.send_input(inputs);
}

std::uint16_t scan_of_hid_usage(std::uint32_t usage) {
  if (usage == kMetaUsage) return kLeftMetaScan;
  return pi::scan_of_usage(usage).value_or(0);
}

InputInjector::InputInjector(std::shared_ptr<pi::SystemInput> system) : system_(std::move(system)) {
  auto s = system_->screen_size();
  width_ = s.x > 0 ? s.x : pi::kDefaultScreenWidth;
  height_ = s.y > 0 ? s.y : pi::kDefaultScreenHeight;
  VLOG_INFO(kLogTarget, "InputInjector initialized with virtual screen: {}x{}", width_, height_);
}

void InputInjector::reset_move_counter() { g_moves = 0; }

std::uint64_t InputInjector::failure_count() { return g_failures.load(); }
void InputInjector::reset_failure_count() { g_failures = 0; }

std::uint32_t InputInjector::inject(std::span<const pi::Input> inputs, const char* what) {
  auto n = send_input_on_input_desktop(*system_, inputs);
  // The caller hears nothing of it: the count and a paced line are the only trace.
  if (n == 0) {
    if (auto k = g_failures.fetch_add(1); k % 100 == 0)
      VLOG_WARN(kLogTarget, "Legacy {} injection failed (failure #{}): {}", what, k, system_->last_error());
  }
  return n;
}

void InputInjector::mouse_move(std::int32_t x, std::int32_t y) {
  auto nx = pi::absolute_of_pixel(x, width_, pi::kAbsoluteMax);
  auto ny = pi::absolute_of_pixel(y, height_, pi::kAbsoluteMax);
  std::uint64_t n = g_moves.fetch_add(1);
  bool log = n % 60 == 0;
  if (log) {
    VLOG_INFO(kLogTarget, "Mouse move #{}: ({}, {}) -> normalized ({}, {}), screen {}x{}", n, x, y, nx, ny, width_,
              height_);
  }
  pi::Input in = pi::MouseInput{nx, ny, 0, pi::kMouseMove | pi::kMouseAbsolute};
  auto inserted = inject(std::span<const pi::Input>(&in, 1), "mouse move");
  if (log) VLOG_INFO(kLogTarget, "XTest result: {} (0 means failure)", inserted);
}

void InputInjector::mouse_button(std::uint8_t button, bool pressed) {
  auto b = pi::button_input(button, pressed);
  if (!b) return;
  pi::Input in = *b;
  inject(std::span<const pi::Input>(&in, 1), "mouse button");
}

void InputInjector::scroll(std::int32_t dx, std::int32_t dy) {
  if (dy != 0) {
    pi::Input in =
        mouse(pi::kMouseWheel, static_cast<std::uint32_t>(input_helper::wheel_amount(-static_cast<std::int64_t>(dy))));
    inject(std::span<const pi::Input>(&in, 1), "wheel");
  }
  if (dx != 0) {
    pi::Input in = mouse(pi::kMouseHWheel, static_cast<std::uint32_t>(input_helper::wheel_amount(dx)));
    inject(std::span<const pi::Input>(&in, 1), "wheel");
  }
}

void InputInjector::ime_tap(const pi::KeyActions& tap) {
  auto r = pi::tap(
      tap, [&](std::span<const pi::Input> in) { return send_input_on_input_desktop(*system_, in); },
      [&](const pi::KeyInput& up) {
        system_->key_event(up.vk, up.scan, up.flags);
        return true;
      });
  if (r.inserted > 0) return;
  g_failures.fetch_add(1);
  VLOG_WARN(kLogTarget, "IME key atomic XTest inserted {}/2 events (scan={:#06x})", r.inserted, tap.key(0).scan);
}

void InputInjector::key(std::uint32_t code, bool pressed) {
  pi::Key k;
  if (code >= pi::kUsagePage && ((code - kMetaUsage) & 0xFFFF) < kTableUsages) {
    k = {scan_of_hid_usage(code & 0xFFFF), false};  // never a Korean key
  } else {
    k = pi::key_of_code(code >= pi::kUsagePage ? (code & 0xFFFF) : code);
  }
  const auto actions = pi::key_actions(k, pressed, kRule);
  if (actions.kind == pi::KeyKind::korean) {
    if (actions.count != 0) ime_tap(actions);
    return;
  }
  // Which key it is stays out of the log, at every level.
  VLOG_DEBUG(kLogTarget, "Injecting key: extended={}, pressed={}", k.extended, pressed);
  inject(actions.inputs(), "key");
}

void InputInjector::text(const std::string& text) {
  for (auto unit : input_helper::utf16_units(text)) inject(pi::text_actions(unit).inputs(), "text");
}

}  // namespace input
