// Virtual Xbox 360 pads, one per pad id, kept across client connections.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "input_helper/input_helper.h"
#include "virtual_gamepad/virtual_gamepad.h"

namespace input_helper {

namespace pi = platform::input;

namespace {
void stderr_line(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }
}  // namespace

std::int32_t axis_value(std::uint32_t axis, float v) {
  if (std::isnan(v)) return 0;
  return virtual_gamepad::scale_axis(axis, v);
}

Gamepads::Gamepads(std::shared_ptr<pi::PadBus> bus) : bus_(std::move(bus)) {}

Gamepads::~Gamepads() { (void)unplug_all_gamepads(); }

void Gamepads::release(PadEntry& e) {
  if (!e.target) return;
  (void)e.target->unplug();
  e.target.reset();
}

bool Gamepads::connect_gamepad(std::uint32_t pad) {
  if (!bus_) return false;
  std::lock_guard l(mu_);
  // The old pad goes before the new one is plugged in.
  if (auto it = pads_.find(pad); it != pads_.end()) {
    release(it->second);
    pads_.erase(it);
  }
  auto target = bus_->create_x360();
  if (!target) {
    stderr_line(fmt::format("[VirtualGamepad] Failed to plugin gamepad {}: {}", pad, target.error()));
    return false;
  }
  if (auto st = (*target)->plug_in(); !st) {
    stderr_line(fmt::format("[VirtualGamepad] Failed to plugin gamepad {}: {}", pad, st.error()));
    return false;
  }
  if (auto st = (*target)->wait_ready(); !st) {
    stderr_line(fmt::format("[VirtualGamepad] Gamepad {} not ready: {}", pad, st.error()));
    (void)(*target)->unplug();
    return false;
  }
  pads_[pad] = PadEntry{std::move(*target), {}};
  return true;
}

bool Gamepads::set_gamepad_button(std::uint16_t pad, std::uint16_t button, bool pressed) {
  std::unique_lock l(mu_);
  if (!pads_.contains(pad)) {
    l.unlock();
    if (!connect_gamepad(pad)) return false;
    l.lock();
  }
  auto it = pads_.find(pad);
  if (it == pads_.end()) return false;
  auto bit = virtual_gamepad::button_bit(button);
  auto& r = it->second.report;
  r.buttons = pressed ? static_cast<std::uint16_t>(r.buttons | bit) : static_cast<std::uint16_t>(r.buttons & ~bit);
  (void)it->second.target->submit(r);  // a refused report is not noticed, as with the bus
  return true;
}

bool Gamepads::set_gamepad_axis(std::uint16_t pad, std::uint16_t axis, float value) {
  std::unique_lock l(mu_);
  if (!pads_.contains(pad)) {
    l.unlock();
    if (!connect_gamepad(pad)) return false;
    l.lock();
  }
  auto it = pads_.find(pad);
  if (it == pads_.end()) return false;
  auto& r = it->second.report;
  auto v = axis_value(axis, value);
  switch (axis) {
    case 0: r.left_x = static_cast<std::int16_t>(v); break;
    case 1: r.left_y = static_cast<std::int16_t>(v); break;
    case 2: r.right_x = static_cast<std::int16_t>(v); break;
    case 3: r.right_y = static_cast<std::int16_t>(v); break;
    case 4: r.left_trigger = static_cast<std::uint8_t>(v); break;
    case 5: r.right_trigger = static_cast<std::uint8_t>(v); break;
    default: break;  // sent unchanged
  }
  (void)it->second.target->submit(r);
  return true;
}

bool Gamepads::handle_gamepad_connect(std::uint32_t pad) {
  log(fmt::format("Gamepad {} connect requested", pad));
  bool ok = connect_gamepad(pad);
  log(fmt::format("Gamepad {} connect: {}", pad, ok ? "OK" : "FAILED"));
  return ok;
}

bool Gamepads::disconnect_gamepad(std::uint32_t pad) {
  log(fmt::format("Gamepad {} disconnect", pad));
  std::lock_guard l(mu_);
  if (auto it = pads_.find(pad); it != pads_.end()) {
    release(it->second);
    pads_.erase(it);
  }
  return true;
}

bool Gamepads::unplug_all_gamepads() {
  std::lock_guard l(mu_);
  for (auto& [id, e] : pads_) release(e);
  pads_.clear();
  return true;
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

}  // namespace input_helper
