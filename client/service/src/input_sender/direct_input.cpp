#include "input_sender/direct_input.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <vector>

#include "input_helper/input_event_record.h"
#include "input_sender/input_sender.h"
#include "logging/log.h"
#include "platform/input/keys.h"

namespace input_sender {

namespace pi = platform::input;

namespace {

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
  return send_one(*pi::button_input(button, pressed), kMouseButtonFailed);
}

base::Status DirectInput::scroll(std::int32_t dx, std::int32_t dy) {
  if (dy != 0) {
    pi::Input in =
        mouse(pi::kMouseWheel, static_cast<std::uint32_t>(input_helper::wheel_amount(-static_cast<std::int64_t>(dy))));
    system_->send_input(std::span<const pi::Input>(&in, 1));
  }
  if (dx != 0) {
    pi::Input in = mouse(pi::kMouseHWheel, static_cast<std::uint32_t>(input_helper::wheel_amount(dx)));
    system_->send_input(std::span<const pi::Input>(&in, 1));
  }
  return base::ok();
}

base::Status DirectInput::ime_tap(const pi::KeyActions& tap) {
  auto r = pi::tap(
      tap, [&](std::span<const pi::Input> in) { return system_->send_input(in); },
      [&](const pi::KeyInput& k) {
        system_->key_event(k.vk, k.scan, k.flags);
        return true;
      });
  if (r.completed || r.inserted > 0) return base::ok();
  std::string error = system_->last_error();
  auto failed = [&] {
    return base::Err(fmt::format("IME key atomic tap failed after {} inserted {}/2 events: {}", kSystemInputName,
                                 r.inserted, error));
  };
  // Nothing went in: the key as messages to the focus window.
  std::uint64_t window = system_->focus_window();
  if (window == 0) return failed();
  const auto& k = tap.key(0);
  bool down = system_->post_key(window, true, k.vk, (static_cast<std::uint32_t>(k.scan) << 16) + 1);
  bool up = system_->post_key(window, false, k.vk, (static_cast<std::uint32_t>(k.scan) << 16) + 0xC0000001u);
  if (down && up) return base::ok();
  return failed();
}

base::Status DirectInput::key(std::uint32_t code, bool pressed) {
  const pi::Key k = pi::key_of_code(code);
  const auto actions = pi::key_actions(k, pressed);
  switch (actions.kind) {
    case pi::KeyKind::korean: return actions.count == 0 ? base::ok() : ime_tap(actions);
    case pi::KeyKind::lock: return send_one(actions.items[0], kLockKeyFailed);
    case pi::KeyKind::plain:
    case pi::KeyKind::right_shift:
      // Plain keys try the driver first; extended keys never go there.
      if (driver_ && !k.extended) {
        pi::KeyStroke s{k.scan, static_cast<std::uint16_t>(pressed ? 0 : 1), 0};
        if (driver_->send_key(pi::kDriverKeyboardDevice, s) > 0) return base::ok();
      }
      [[fallthrough]];
    default: return send_one(actions.items[0], kKeyFailed);
  }
}

base::Status DirectInput::text(const std::string& text) {
  for (auto unit : input_helper::utf16_units(text)) {
    if (system_->send_input(pi::text_actions(unit).inputs()) < 2)
      return base::Err(fmt::format(fmt::runtime(kTextFailed), system_->last_error()));
  }
  return base::ok();
}

base::Status DirectInput::sync_lock_keys(std::uint32_t states, std::uint32_t mask) {
  if ((mask & pi::kLockBits) == 0) return base::ok();
  std::uint32_t current = 0;
  for (const auto& l : pi::kLockKeys)
    if (system_->lock_on(l.vk)) current |= l.bit;
  std::uint32_t change = (current ^ states) & mask & pi::kLockBits;
  if (change == 0) return base::ok();
  std::vector<std::uint16_t> failed;
  for (const auto& l : pi::kLockKeys) {
    if ((change & l.bit) == 0) continue;
    VLOG_INFO(kLogTarget, "Lock key sync: toggling vk=0x{:02X} to {}", l.vk, (states & l.bit) ? "on" : "off");
    if (system_->send_input(pi::lock_toggle(l).inputs()) < 2) failed.push_back(l.vk);
  }
  if (failed.empty()) return base::ok();
  return base::Err(
      fmt::format("Lock key injection failed for [{}]: {}", fmt::join(failed, ", "), system_->last_error()));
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
