#pragma once
// The input records a GameStream client sends in control datagrams of type 1, as both ends
// number them: the input type in the record's first byte, the gamepad record's event kinds and
// the longest text a record carries; and the records as typed values with their one writer, so
// the client's bytes and the host's reader are checked against one layout.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace crypto::gamestream {

namespace input_type {
inline constexpr std::uint8_t kMouseMoveRelative = 1;
inline constexpr std::uint8_t kMouseButton = 2;
inline constexpr std::uint8_t kScroll = 3;
inline constexpr std::uint8_t kKeyDown = 4;
inline constexpr std::uint8_t kKeyUp = 5;
inline constexpr std::uint8_t kMouseMoveAbsolute = 6;
inline constexpr std::uint8_t kText = 7;
inline constexpr std::uint8_t kScroll2 = 8;
inline constexpr std::uint8_t kLockKeys = 9;
inline constexpr std::uint8_t kGamepad = 16;
}  // namespace input_type

namespace gamepad_event {
inline constexpr std::uint8_t kConnected = 0;
inline constexpr std::uint8_t kDisconnected = 1;
inline constexpr std::uint8_t kButton = 2;
inline constexpr std::uint8_t kAxis = 3;
}  // namespace gamepad_event

// UTF-8 bytes of one text record.
inline constexpr std::uint16_t kMaxInputTextBytes = 4096;

// One record each; after the input type byte, little-endian throughout.
namespace input {
struct MouseMove {  // relative
  std::int16_t dx = 0, dy = 0;
};
struct MouseButton {
  std::uint8_t button = 0;
  bool pressed = false;
};
struct Scroll {  // vertical
  std::int16_t amount = 0;
};
struct Key {
  bool down = false;
  std::uint16_t code = 0;
  std::uint16_t modifiers = 0;
};
struct MouseAbsolute {
  std::uint16_t x = 0, y = 0;
};
struct Text {
  std::string utf8;  // written as input_text cuts it
};
struct Scroll2 {  // both axes
  std::int16_t dx = 0, dy = 0;
};
struct LockKeys {
  std::uint8_t states = 0, mask = 0;
};
struct GamepadConnect {
  std::uint8_t pad = 0;
};
struct GamepadDisconnect {
  std::uint8_t pad = 0;
};
struct GamepadButton {
  std::uint8_t pad = 0, button = 0;
  bool pressed = false;
};
struct GamepadAxis {
  std::uint8_t pad = 0, axis = 0;
  float value = 0;  // as its IEEE bits
};
}  // namespace input

using InputRecord = std::variant<input::MouseMove, input::MouseButton, input::Scroll, input::Key, input::MouseAbsolute,
                                 input::Text, input::Scroll2, input::LockKeys, input::GamepadConnect,
                                 input::GamepadDisconnect, input::GamepadButton, input::GamepadAxis>;

// The bytes of a text record's text: cut at the last whole character within kMaxInputTextBytes,
// since the host refuses a split one.
std::string_view input_text(std::string_view utf8);

// A record's length, and its bytes (the input type first) written to `out`, which holds that many.
std::size_t input_record_size(const InputRecord& record);
void write_input_record(const InputRecord& record, std::uint8_t* out);
std::vector<std::uint8_t> input_record(const InputRecord& record);

}  // namespace crypto::gamestream
