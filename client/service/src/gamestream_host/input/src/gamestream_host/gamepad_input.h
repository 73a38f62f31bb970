#pragma once
// The gamepad record of a GameStream input packet (input type 16) decoded into one event.
// Offsets count from the start of the control body: byte 6 the subtype, byte 7 the pad.

#include <cstdint>
#include <span>
#include <variant>

#include "base/result.h"

namespace gamestream_host {

struct GamepadConnect {
  std::uint8_t pad = 0;
  bool operator==(const GamepadConnect&) const = default;
};
struct GamepadDisconnect {
  std::uint8_t pad = 0;
  bool operator==(const GamepadDisconnect&) const = default;
};
struct GamepadButton {
  std::uint8_t pad = 0;
  std::uint8_t button = 0;
  bool pressed = false;
  bool operator==(const GamepadButton&) const = default;
};
struct GamepadAxis {
  std::uint8_t pad = 0;
  std::uint8_t axis = 0;
  float value = 0;  // finite, unscaled, unclamped
  bool operator==(const GamepadAxis&) const = default;
};

using GamepadEvent = std::variant<GamepadConnect, GamepadDisconnect, GamepadButton, GamepadAxis>;

// Reads nothing past `body`; indices are passed on unchecked (the pads decide what they mean).
base::Result<GamepadEvent> parse_gamepad_input(std::span<const std::uint8_t> body);

}  // namespace gamestream_host
