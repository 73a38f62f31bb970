#include "virtual_gamepad/virtual_gamepad.h"

#include <algorithm>
#include <cmath>

#include "logging/log.h"

namespace virtual_gamepad {

namespace pi = platform::input;

std::uint16_t button_bit(std::uint32_t index) {
  static constexpr std::uint16_t kBits[] = {0x1000, 0x2000, 0x4000, 0x8000, 0x0100, 0x0200, 0x0020, 0x0010,
                                            0x0040, 0x0080, 0x0001, 0x0002, 0x0004, 0x0008, 0x0400};
  return index < std::size(kBits) ? kBits[index] : 0;
}

std::int32_t scale_axis(std::uint32_t axis, float value) {
  if (axis <= 3) return static_cast<std::int32_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int32_t>(std::clamp(value, 0.0f, 1.0f) * 255.0f);
}

Gamepads::Gamepads(Connector connector) : connector_(std::move(connector)) {}

Gamepads::~Gamepads() {
  std::lock_guard l(mu_);
  for (auto& [id, e] : pads_) release(e);
  pads_.clear();
}

std::shared_ptr<pi::PadBus> Gamepads::bus() {
  std::call_once(bus_once_, [&] {
    auto b = connector_();
    if (b) {
      bus_ = std::move(*b);
    } else {
      VLOG_WARN(kLogTarget, "Failed to connect to uinput pad bus: {}", b.error());
    }
    map_ready_ = true;
  });
  return bus_;
}

void Gamepads::release(Entry& e) {
  if (!e.target) return;
  (void)e.target->unplug();  // errors ignored: the pad goes either way
  e.target.reset();
}

bool Gamepads::plug_in_locked(const std::shared_ptr<pi::PadBus>& bus, std::uint32_t pad) {
  if (auto it = pads_.find(pad); it != pads_.end()) {
    release(it->second);
    pads_.erase(it);
  }
  auto target = bus->create_x360();
  if (!target) {
    VLOG_WARN(kLogTarget, "Failed to plug in virtual gamepad {}: {}", pad, target.error());
    return false;
  }
  if (auto st = (*target)->plug_in(); !st) {
    VLOG_WARN(kLogTarget, "Failed to plug in virtual gamepad {}: {}", pad, st.error());
    return false;
  }
  if (auto st = (*target)->wait_ready(); !st) {
    VLOG_WARN(kLogTarget, "Virtual gamepad {} did not become ready: {}", pad, st.error());
    (void)(*target)->unplug();
    return false;
  }
  pads_[pad] = Entry{std::move(*target), {}};
  return true;
}

bool Gamepads::plug_in_gamepad(std::uint32_t pad) {
  auto b = bus();
  if (!b) return false;
  std::lock_guard l(mu_);
  return plug_in_locked(b, pad);
}

bool Gamepads::ensure_gamepad(std::uint32_t pad) {
  auto b = bus();
  if (!b) return false;
  {
    std::lock_guard l(mu_);
    if (pads_.contains(pad)) return true;
  }
  return plug_in_gamepad(pad);
}

base::Status Gamepads::button(std::uint32_t pad, std::uint32_t index, bool pressed) {
  if (!ensure_gamepad(pad)) return base::Err(kButtonFailed);
  std::lock_guard l(mu_);
  auto it = pads_.find(pad);
  if (it == pads_.end()) return base::Err(kButtonFailed);
  auto bit = button_bit(index);
  auto& r = it->second.report;
  r.buttons = pressed ? (r.buttons | bit) : (r.buttons & ~bit);
  if (!it->second.target->submit(r)) return base::Err(kButtonFailed);
  return base::ok();
}

base::Status Gamepads::axis(std::uint32_t pad, std::uint32_t axis, float value) {
  if (!std::isfinite(value)) return base::Err(kAxisFailed);
  if (!ensure_gamepad(pad)) return base::Err(kAxisFailed);
  std::lock_guard l(mu_);
  auto it = pads_.find(pad);
  if (it == pads_.end()) return base::Err(kAxisFailed);
  auto& r = it->second.report;
  auto v = scale_axis(axis, value);
  switch (axis) {
    case 0: r.left_x = static_cast<std::int16_t>(v); break;
    case 1: r.left_y = static_cast<std::int16_t>(v); break;
    case 2: r.right_x = static_cast<std::int16_t>(v); break;
    case 3: r.right_y = static_cast<std::int16_t>(v); break;
    case 4: r.left_trigger = static_cast<std::uint8_t>(v); break;
    case 5: r.right_trigger = static_cast<std::uint8_t>(v); break;
    default: break;  // the report still goes out unchanged
  }
  if (!it->second.target->submit(r)) return base::Err(kAxisFailed);
  return base::ok();
}

base::Status Gamepads::connect(std::uint32_t pad) {
  if (!plug_in_gamepad(pad)) return base::Err(kConnectFailed);
  return base::ok();
}

base::Status Gamepads::disconnect(std::uint32_t pad) {
  if (!map_ready_) return base::ok();
  std::lock_guard l(mu_);
  if (auto it = pads_.find(pad); it != pads_.end()) {
    release(it->second);
    pads_.erase(it);
  }
  return base::ok();
}

base::Status Gamepads::release_all() {
  if (!map_ready_) return base::ok();
  std::lock_guard l(mu_);
  for (auto& [id, e] : pads_) release(e);
  pads_.clear();
  return base::ok();
}

std::size_t Gamepads::size() {
  std::lock_guard l(mu_);
  return pads_.size();
}

std::optional<pi::PadReport> Gamepads::report(std::uint32_t pad) {
  std::lock_guard l(mu_);
  auto it = pads_.find(pad);
  if (it == pads_.end()) return std::nullopt;
  return it->second.report;
}

std::shared_ptr<Gamepads> process_gamepads() {
  static const std::shared_ptr<Gamepads> pads = std::make_shared<Gamepads>([] { return pi::connect_uinput_pad_bus(); });
  return pads;
}

}  // namespace virtual_gamepad
