#include "gamestream_host/gamepad_input.h"

#include <bit>
#include <cmath>

#include "base/byte_order.h"
#include "crypto/gamestream_input.h"

namespace gamestream_host {

namespace gamepad_event = crypto::gamestream::gamepad_event;

base::Result<GamepadEvent> parse_gamepad_input(std::span<const std::uint8_t> body) {
  if (body.size() < 8) return base::Err("Gamepad packet is truncated");
  const std::uint8_t subtype = body[6];
  const std::uint8_t pad = body[7];
  switch (subtype) {
    case gamepad_event::kConnected:
      if (body.size() != 8) return base::Err("Gamepad connect packet has invalid length");
      return GamepadEvent{GamepadConnect{pad}};
    case gamepad_event::kDisconnected:
      if (body.size() != 8) return base::Err("Gamepad disconnect packet has invalid length");
      return GamepadEvent{GamepadDisconnect{pad}};
    case gamepad_event::kButton:
      if (body.size() != 10 || body[9] > 1) return base::Err("Gamepad button packet is invalid");
      return GamepadEvent{GamepadButton{pad, body[8], body[9] == 1}};
    case gamepad_event::kAxis: {
      if (body.size() != 13) return base::Err("Gamepad axis packet has invalid length");
      const float value = std::bit_cast<float>(base::load_le<std::uint32_t>(body.data() + 9));
      if (!std::isfinite(value)) return base::Err("Gamepad axis value must be finite");
      return GamepadEvent{GamepadAxis{pad, body[8], value}};
    }
    default: return base::Err("Unknown Gamepad packet subtype");
  }
}

}  // namespace gamestream_host
