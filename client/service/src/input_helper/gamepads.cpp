// Virtual Xbox 360 pads, one per pad id, kept across client connections.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "input_helper/input_helper.h"

namespace input_helper {

namespace pi = platform::input;

std::int32_t axis_value(std::uint32_t axis, float v) {
  if (std::isnan(v)) return 0;
  return virtual_gamepad::scale_axis(axis, v);
}

// An absent bus is the connector's answer, not its failure: the program has logged it already.
Gamepads::Gamepads(std::shared_ptr<pi::PadBus> bus)
    : pads_([bus = std::move(bus)]() -> base::Result<std::shared_ptr<pi::PadBus>> { return bus; }) {}

bool Gamepads::connect_gamepad(std::uint32_t pad) { return pads_.plug_in_gamepad(pad); }

bool Gamepads::set_gamepad_button(std::uint16_t pad, std::uint16_t button, bool pressed) {
  if (pads_.button(pad, button, pressed)) return true;
  return pads_.report(pad).has_value();  // plugged in: the pad refused the report, not noticed
}

bool Gamepads::set_gamepad_axis(std::uint16_t pad, std::uint16_t axis, float value) {
  // NaN rests the axis; an infinity is the end of its range.
  if (std::isnan(value)) value = 0.0f;
  value = std::clamp(value, -1.0f, 1.0f);
  if (pads_.axis(pad, axis, value)) return true;
  return pads_.report(pad).has_value();
}

bool Gamepads::handle_gamepad_connect(std::uint32_t pad) {
  log(fmt::format("Gamepad {} connect requested", pad));
  bool ok = connect_gamepad(pad);
  log(fmt::format("Gamepad {} connect: {}", pad, ok ? "OK" : "FAILED"));
  return ok;
}

bool Gamepads::disconnect_gamepad(std::uint32_t pad) {
  log(fmt::format("Gamepad {} disconnect", pad));
  (void)pads_.disconnect(pad);
  return true;
}

bool Gamepads::unplug_all_gamepads() {
  (void)pads_.release_all();
  return true;
}

std::size_t Gamepads::size() { return pads_.size(); }

std::optional<pi::PadReport> Gamepads::report(std::uint32_t pad) { return pads_.report(pad); }

}  // namespace input_helper
