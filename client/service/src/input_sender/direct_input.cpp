#include "input_sender/direct_input.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <vector>

#include "input_helper/input_event_record.h"
#include "input_sender/input_sender.h"
#include "logging/log.h"

namespace input_sender {

namespace pi = platform::input;

namespace {

struct LockKey {
  std::uint32_t bit;
  std::uint16_t vk;
  std::uint16_t scan;
};
constexpr LockKey kLocks[] = {{1, pi::kVkNumLock, 0x45}, {2, pi::kVkCapsLock, 0x3A}, {4, pi::kVkScrollLock, 0x46}};

pi::MouseInput mouse(std::uint32_t flags, std::uint32_t data = 0, std::int32_t dx = 0, std::int32_t dy = 0) {
  return pi::MouseInput{dx, dy, data, flags};
}

}  // namespace

DirectInput::DirectInput(std::shared_ptr<pi::SystemInput> system, std::shared_ptr<pi::KernelDriver> driver)
    : system_(std::move(system)), driver_(std::move(driver)) {}

base::Status DirectInput::send_one(const pi::Input& in, const char* failure) {
  if (system_->send_input(std::span<const pi::Input>(&in, 1)) == 0)
    return base::Err(fmt::format(fmt::runtime(failure), system_->last_error()));
  return base::ok();
}

base::Status DirectInput::mouse_move(std::int32_t x, std::int32_t y) {
  if (driver_) {
    pi::MouseStroke s{0, pi::kStrokeMoveAbsolute, 0, x, y, 0};
    if (driver_->send_mouse(pi::kDriverMouseDevice, s) > 0) return base::ok();
  }
  pi::Input in = mouse(pi::kMouseMove | pi::kMouseAbsolute, 0, x, y);
  system_->send_input(std::span<const pi::Input>(&in, 1));
  return base::ok();
}

base::Status DirectInput::mouse_button(std::uint8_t button, bool pressed) {
  if (button > 4) return base::Err(fmt::format("Unsupported mouse button: {}", button));
  if (driver_ && button <= 2) {
    static constexpr std::uint16_t kDown[] = {pi::kStrokeLeftDown, pi::kStrokeRightDown, pi::kStrokeMiddleDown};
    static constexpr std::uint16_t kUp[] = {pi::kStrokeLeftUp, pi::kStrokeRightUp, pi::kStrokeMiddleUp};
    pi::MouseStroke s{pressed ? kDown[button] : kUp[button], 0, 0, 0, 0, 0};
    if (driver_->send_mouse(pi::kDriverMouseDevice, s) > 0) return base::ok();
  }
  static constexpr std::uint32_t kPress[] = {pi::kMouseLeftDown, pi::kMouseRightDown, pi::kMouseMiddleDown,
                                             pi::kMouseXDown, pi::kMouseXDown};
  static constexpr std::uint32_t kRelease[] = {pi::kMouseLeftUp, pi::kMouseRightUp, pi::kMouseMiddleUp, pi::kMouseXUp,
                                               pi::kMouseXUp};
  std::uint32_t data = button == 3 ? 1 : button == 4 ? 2 : 0;
  return send_one(mouse(pressed ? kPress[button] : kRelease[button], data), kMouseButtonFailed);
}

base::Status DirectInput::scroll(std::int32_t dx, std::int32_t dy) {
  if (dy != 0) {
    pi::Input in = mouse(pi::kMouseWheel,
                         static_cast<std::uint32_t>(input_helper::wheel_amount(-static_cast<std::int64_t>(dy))));
    system_->send_input(std::span<const pi::Input>(&in, 1));
  }
  if (dx != 0) {
    pi::Input in = mouse(pi::kMouseHWheel, static_cast<std::uint32_t>(input_helper::wheel_amount(dx)));
    system_->send_input(std::span<const pi::Input>(&in, 1));
  }
  return base::ok();
}

base::Status DirectInput::ime_tap(std::uint16_t vk, std::uint16_t scan) {
  const pi::Input pair[2] = {pi::KeyInput{vk, scan, 0}, pi::KeyInput{vk, scan, pi::kKeyUp}};
  auto n = system_->send_input(pair);
  if (n == 2) return base::ok();
  std::string error = system_->last_error();
  if (n == 1) {
    if (system_->send_input(std::span<const pi::Input>(&pair[1], 1)) == 0) system_->key_event(vk, scan, pi::kKeyUp);
    return base::ok();
  }
  auto failed = [&] {
    return base::Err(fmt::format("IME key atomic tap failed after {} inserted {}/2 events: {}", kSystemInputName, n,
                                 error));
  };
  std::uint64_t window = system_->focus_window();
  if (window == 0) return failed();
  bool down = system_->post_key(window, true, vk, (static_cast<std::uint32_t>(scan) << 16) + 1);
  bool up = system_->post_key(window, false, vk, (static_cast<std::uint32_t>(scan) << 16) + 0xC0000001u);
  if (down && up) return base::ok();
  return failed();
}

base::Status DirectInput::key(std::uint32_t code, bool pressed) {
  std::uint32_t up = pressed ? 0 : pi::kKeyUp;
  if (code == input_helper::kHangulCode || code == input_helper::kHanjaCode) {
    if (!pressed) return base::ok();
    return code == input_helper::kHangulCode ? ime_tap(pi::kVkHangul, 0xF2) : ime_tap(pi::kVkHanja, 0xF1);
  }
  if (code >= 0xE000) {
    auto low = static_cast<std::uint16_t>(code & 0xFF);
    if (low == 0x36) return send_one(pi::KeyInput{pi::kVkRightShift, 0x36, up}, kKeyFailed);
    return send_one(pi::KeyInput{0, low, pi::kKeyScanCode | pi::kKeyExtended | up}, kKeyFailed);
  }
  for (const auto& l : kLocks)
    if (code == l.scan) return send_one(pi::KeyInput{l.vk, l.scan, up}, kLockKeyFailed);
  if (driver_) {
    pi::KeyStroke s{static_cast<std::uint16_t>(code), static_cast<std::uint16_t>(pressed ? 0 : 1), 0};
    if (driver_->send_key(pi::kDriverKeyboardDevice, s) > 0) return base::ok();
  }
  if (code == 0x36) return send_one(pi::KeyInput{pi::kVkRightShift, 0x36, up}, kKeyFailed);
  return send_one(pi::KeyInput{0, static_cast<std::uint16_t>(code), pi::kKeyScanCode | up}, kKeyFailed);
}

base::Status DirectInput::text(const std::string& text) {
  for (auto unit : input_helper::utf16_units(text)) {
    const pi::Input pair[2] = {pi::KeyInput{0, unit, pi::kKeyUnicode}, pi::KeyInput{0, unit, pi::kKeyUnicode | pi::kKeyUp}};
    system_->send_input(pair);
  }
  return base::ok();
}

base::Status DirectInput::sync_lock_keys(std::uint32_t states, std::uint32_t mask) {
  if ((mask & 7) == 0) return base::ok();
  std::uint32_t current = 0;
  for (const auto& l : kLocks)
    if (system_->lock_on(l.vk)) current |= l.bit;
  std::uint32_t change = (current ^ states) & mask & 7;
  if (change == 0) return base::ok();
  std::vector<std::uint16_t> failed;
  for (const auto& l : kLocks) {
    if ((change & l.bit) == 0) continue;
    VLOG_INFO(kLogTarget, "Lock key sync: toggling vk=0x{:02X} to {}", l.vk, (states & l.bit) ? "on" : "off");
    const pi::Input pair[2] = {pi::KeyInput{l.vk, l.scan, 0}, pi::KeyInput{l.vk, l.scan, pi::kKeyUp}};
    if (system_->send_input(pair) < 2) failed.push_back(l.vk);
  }
  if (failed.empty()) return base::ok();
  return base::Err(fmt::format("Lock key injection failed for [{}]: {}", fmt::join(failed, ", "), system_->last_error()));
}

namespace {

std::mutex g_loader_mu;
BackendLoader g_loader;

DirectBackends load_default() {
  DirectBackends b;
  auto sys = pi::open_xtest("");
  if (sys) {
    b.system = std::shared_ptr<pi::SystemInput>(std::move(*sys));
  } else {
    b.system = std::make_shared<NoSystemInput>(sys.error());
  }
  auto drv = pi::open_uinput_driver();
  if (drv) b.driver = std::shared_ptr<pi::KernelDriver>(std::move(*drv));
  return b;
}

}  // namespace

void set_backend_loader(BackendLoader loader) {
  std::lock_guard l(g_loader_mu);
  g_loader = std::move(loader);
}

const DirectBackends& process_backends() {
  static const DirectBackends backends = [] {
    BackendLoader loader;
    {
      std::lock_guard l(g_loader_mu);
      loader = g_loader;
    }
    return loader ? loader() : load_default();
  }();
  return backends;
}

}  // namespace input_sender
