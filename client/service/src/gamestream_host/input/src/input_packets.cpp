#include "gamestream_host/input_packets.h"

#include <string>
#include <type_traits>

#include "base/byte_order.h"
#include "base/utf8.h"
#include "gamestream_host/gamepad_input.h"
#include "gamestream_host/input_registry.h"
#include "input_sender/direct_input.h"
#include "input_sender/input_sender.h"
#include "platform/input/display_modes.h"

namespace gamestream_host {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> body, std::size_t at) {
  return base::load_le<std::uint16_t>(body.data() + at);
}
std::int16_t i16_at(std::span<const std::uint8_t> body, std::size_t at) {
  return base::load_le<std::int16_t>(body.data() + at);
}

void apply_held(HeldInputs& held, const InputTransitions& transitions) {
  for (const auto& t : transitions) {
    switch (t.key.kind) {
      case InputKey::Kind::Key:
        if (t.pressed)
          held.keys.insert(t.key.code);
        else
          held.keys.erase(t.key.code);
        break;
      case InputKey::Kind::MouseButton: {
        auto b = static_cast<std::uint8_t>(t.key.code);
        if (t.pressed)
          held.mouse_buttons.insert(b);
        else
          held.mouse_buttons.erase(b);
        break;
      }
      case InputKey::Kind::GamepadButton: {
        std::pair<std::uint8_t, std::uint8_t> pb{t.key.pad, static_cast<std::uint8_t>(t.key.code)};
        if (t.pressed)
          held.gamepad_buttons.insert(pb);
        else
          held.gamepad_buttons.erase(pb);
        break;
      }
      case InputKey::Kind::LockKey: break;  // lock states are not held
    }
  }
}

// The injection of a record whose checks before the registry passed; with the sender's lock held.
base::Status inject(std::span<const std::uint8_t> body, input_sender::InputSender& sender,
                    platform::input::SystemInput* pointer) {
  const std::size_t len = body.size();
  switch (body[5]) {
    case input_type::kMouseMoveRelative: {
      if (len != 10) return base::Err("Mouse move packet has invalid length");
      if (pointer == nullptr) pointer = input_sender::process_backends().system.get();
      auto at = move_mouse_relative(*pointer, i16_at(body, 6), i16_at(body, 8));
      if (!at) return at.err();
      return sender.send_mouse_move_absolute(static_cast<std::int32_t>(at->x), static_cast<std::int32_t>(at->y));
    }
    case input_type::kMouseButton: return sender.send_mouse_button(body[6], body[7] == 1);
    case input_type::kScroll:
      if (len != 8) return base::Err("Mouse scroll packet has invalid length");
      return sender.send_scroll(0, i16_at(body, 6));
    case input_type::kKeyDown:
    case input_type::kKeyUp: return sender.send_key(u16_at(body, 6), body[5] == input_type::kKeyDown);
    case input_type::kMouseMoveAbsolute:
      if (len != 10) return base::Err("Absolute mouse packet has invalid length");
      return sender.send_mouse_move_absolute(u16_at(body, 6), u16_at(body, 8));
    case input_type::kText: {
      if (len < 8) return base::Err("Text input packet is truncated");
      const std::uint16_t n = u16_at(body, 6);
      if (n > kMaxTextBytes || len != 8u + n) return base::Err("Text input packet has invalid length");
      std::string text(reinterpret_cast<const char*>(body.data() + 8), n);
      if (!base::valid_utf8(text)) return base::Err("Text input packet is not valid UTF-8");
      return sender.send_text(text);
    }
    case input_type::kScroll2:
      if (len != 10) return base::Err("Two-axis scroll packet has invalid length");
      return sender.send_scroll(i16_at(body, 6), i16_at(body, 8));
    case input_type::kLockKeys: {
      auto lk = parse_lock_keys(body);
      if (!lk) return lk.err();
      return sender.sync_lock_keys(lk->first, lk->second);
    }
    case input_type::kGamepad: {
      auto ev = parse_gamepad_input(body);
      if (!ev) return ev.err();
      return std::visit(
          [&](const auto& e) -> base::Status {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, GamepadConnect>)
              return sender.connect_gamepad(e.pad);
            else if constexpr (std::is_same_v<E, GamepadDisconnect>)
              return sender.disconnect_gamepad(e.pad);
            else if constexpr (std::is_same_v<E, GamepadButton>)
              return sender.send_gamepad_button(e.pad, e.button, e.pressed);
            else
              return sender.send_gamepad_axis(e.pad, e.axis, e.value);
          },
          *ev);
    }
    default: return base::Err("Unknown GameStream input type");
  }
}

}  // namespace

base::Result<std::pair<std::uint8_t, std::uint8_t>> parse_lock_keys(std::span<const std::uint8_t> body) {
  if (body.size() != 8) return base::Err("Lock key packet has invalid length");
  return std::pair<std::uint8_t, std::uint8_t>{body[6], body[7]};
}

base::Result<InputTransitions> input_order_keys(std::span<const std::uint8_t> body) {
  if (body.size() <= 5) return base::Err("Input control packet is truncated");
  InputTransitions out;
  switch (body[5]) {
    case input_type::kMouseButton:
      if (body.size() != 8) return base::Err("Mouse button packet has invalid length");
      if (body[7] > 1) return base::Err("Mouse button state is invalid");
      out.push_back({InputKey::mouse_button(body[6]), body[7] == 1});
      break;
    case input_type::kKeyDown:
    case input_type::kKeyUp:
      if (body.size() != 10) return base::Err("Keyboard packet has invalid length");
      out.push_back({InputKey::key(u16_at(body, 6)), body[5] == input_type::kKeyDown});
      break;
    case input_type::kLockKeys: {
      auto lk = parse_lock_keys(body);
      if (!lk) return lk.err();
      auto [states, mask] = *lk;
      if (mask > 7) return base::Err("Lock key packet contains unsupported mask bits");
      for (std::uint8_t i = 0; i < 3; ++i)
        if (mask & (1u << i)) out.push_back({InputKey::lock_key(i), (states & (1u << i)) != 0});
      break;
    }
    case input_type::kGamepad: {
      auto ev = parse_gamepad_input(body);
      if (!ev) return ev.err();
      if (const auto* b = std::get_if<GamepadButton>(&*ev))
        out.push_back({InputKey::gamepad_button(b->pad, b->button), b->pressed});
      break;
    }
    default: break;
  }
  return out;
}

base::Status dispatch_input_packet(std::span<const std::uint8_t> body, std::uint32_t session, InputRegistry& registry) {
  if (body.size() <= 5) return base::Err("Input control packet is truncated");
  auto transitions = input_order_keys(body);
  if (!transitions) return transitions.err();
  std::lock_guard reg(registry.mu);
  if (!registry.binding || !registry.binding->sessions.contains(session)) return base::Err(kNoInputSender);
  auto& binding = *registry.binding;
  {
    input_sender::tell_display_problem();
    std::lock_guard send(binding.sender->mu);
    auto st = inject(body, binding.sender->sender, registry.pointer.get());
    if (!st) return st;
  }
  apply_held(binding.held[session], *transitions);
  return base::ok();
}

}  // namespace gamestream_host
