#pragma once
// The input records that GameStream clients send in control datagrams of type 1: validation,
// the ordered key transitions a record carries, and injection through the session's sender.
// The body is the control body without its tag: byte 0 the control type, 1..4 the sequence,
// 5 the input type, the input data from 6; little-endian throughout.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/result.h"
#include "crypto/gamestream_input.h"

namespace gamestream_host {

struct InputRegistry;

namespace input_type = crypto::gamestream::input_type;
inline constexpr std::uint16_t kMaxTextBytes = crypto::gamestream::kMaxInputTextBytes;

// Something that can be held down; the state is not part of it.
struct InputKey {
  enum class Kind : std::uint8_t { Key, MouseButton, LockKey, GamepadButton };
  Kind kind = Kind::Key;
  std::uint16_t code = 0;  // key code, button, lock index (0 Num, 1 Caps, 2 Scroll)
  std::uint8_t pad = 0;    // gamepad buttons only

  static InputKey key(std::uint16_t code) { return {Kind::Key, code, 0}; }
  static InputKey mouse_button(std::uint8_t button) { return {Kind::MouseButton, button, 0}; }
  static InputKey lock_key(std::uint8_t index) { return {Kind::LockKey, index, 0}; }
  static InputKey gamepad_button(std::uint8_t pad, std::uint8_t button) { return {Kind::GamepadButton, button, pad}; }
  auto operator<=>(const InputKey&) const = default;
};

// A key with its new state (pressed, or for a lock key on).
struct InputTransition {
  InputKey key;
  bool pressed = false;
  bool operator==(const InputTransition&) const = default;
};

// At most three transitions (the lock keys); kept inline so a packet allocates nothing.
class InputTransitions {
 public:
  void push_back(InputTransition t) { items_[size_++] = t; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const InputTransition* begin() const { return items_.data(); }
  const InputTransition* end() const { return items_.data() + size_; }
  const InputTransition& operator[](std::size_t i) const { return items_[i]; }

 private:
  std::array<InputTransition, 3> items_{};
  std::size_t size_ = 0;
};

// The ordered transitions of a record; checks the records that have any (mouse button, keys,
// lock keys, gamepad) and no other.
base::Result<InputTransitions> input_order_keys(std::span<const std::uint8_t> body);

// (states, mask) of an 8-byte lock-key record.
base::Result<std::pair<std::uint8_t, std::uint8_t>> parse_lock_keys(std::span<const std::uint8_t> body);

// Validates the record, injects it through the sender bound to `session` and records what the
// session now holds. Nothing is injected for a record that fails a check, and the held inputs
// change only after a successful injection. Logs nothing: errors go back to the caller.
base::Status dispatch_input_packet(std::span<const std::uint8_t> body, std::uint32_t session, InputRegistry& registry);

}  // namespace gamestream_host
