#pragma once
// Messages of a viewer's data channels: input events (type-tagged), the wheel
// scaling their consumers share, and the file channel's directory-listing entries.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "messages/decode_error.h"
#include "messages/value.h"

namespace streaming {

namespace input {
struct Mouse {
  std::string action;
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  std::optional<uint8_t> button;
  std::optional<int32_t> screen_width;   // "screenWidth"
  std::optional<int32_t> screen_height;  // "screenHeight"
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
// Hundredths of a wheel notch over the whole i32 range; see wheel_units.
struct Scroll {
  int32_t delta_x = 0;  // "deltaX"
  int32_t delta_y = 0;  // "deltaY"
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Key {
  uint32_t scan_code = 0;  // "scanCode"
  uint32_t vk_code = 0;    // "vkCode", 0 when absent
  bool pressed = false;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Lock {
  int32_t states = 0;
  int32_t mask = 0;  // 0 when absent
  friend bool operator==(const Lock&, const Lock&) = default;
};
struct Quality {
  std::optional<int32_t> width;
  std::optional<int32_t> height;
  std::optional<int32_t> bitrate;
  std::optional<int32_t> fps;
  friend bool operator==(const Quality&, const Quality&) = default;
};
struct Gamepad {
  uint32_t gamepad_id = 0;  // "gamepadId"
  std::string event_type;   // "eventType"
  std::optional<uint32_t> button;
  std::optional<bool> pressed;
  std::optional<uint32_t> axis;
  std::optional<float> value;
  friend bool operator==(const Gamepad&, const Gamepad&) = default;
};
}  // namespace input

using InputEvent =
    std::variant<input::Mouse, input::Scroll, input::Key, input::Text, input::Lock, input::Quality, input::Gamepad>;

inline constexpr std::array<std::string_view, 7> kInputTags = {"mouse", "scroll",  "key",    "text",
                                                               "lock",  "quality", "gamepad"};

// The message a viewer sends for an event: {"type":…} first, then the event's keys; absent
// options are left out, except the quality's width and a positioned mouse event's screen size,
// written as null. A key event also carries "keyCode" and "modifiers" as 0.
std::string encode_input_event(const InputEvent& event);
// The variant index of a tag, or the unknown-variant text listing the seven tags.
base::Result<size_t> match_input_tag(std::string_view tag);

// ---- The in-app host's reading of the same messages ----

// The app, hosting by itself, reads the same messages by rules of its own: a member that is
// absent or null takes its default, a member of another type fails the whole message (a
// fractional "x", a text "pressed", a number beyond 32 bits), a type other than the mouse, key,
// text and scroll ones is no event, and a key's "keyCode" and "modifiers", which the host service
// skips, are read too.
namespace local_input {
struct Mouse {
  std::string action;
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  int32_t button = 0;
  std::optional<int32_t> screen_width;
  std::optional<int32_t> screen_height;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
// The modifier groups a key event says are held, when it sends them as an object.
struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};
struct Key {
  int32_t key_code = 0;
  std::optional<int32_t> vk_code;
  int32_t scan_code = 0;
  bool pressed = false;
  std::optional<Modifiers> modifiers;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Scroll {
  int32_t delta_y = 0;
  int32_t delta_x = 0;  // checked for its type; the wheel turns only vertically here
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
// monostate: a message of another type.
using Event = std::variant<std::monostate, Mouse, Key, Text, Scroll>;
}  // namespace local_input

// Whose rules an input message is read by, and so what it reads to.
enum class InputRules { HostService, InAppHost };
template <InputRules R>
struct InputReading {
  using Event = InputEvent;
};
template <>
struct InputReading<InputRules::InAppHost> {
  using Event = local_input::Event;
};

// One data-channel message to an event, by one tag table and the events' field tables. The host
// service's rules: every key and type as the tables say, errors about the variant's own keys
// without a position. The in-app host's (above): its error is the text it logs after
// "Failed to handle input message: ".
template <InputRules R = InputRules::HostService>
messages::Decoded<typename InputReading<R>::Event> decode_input_event(std::string_view text);

// Wheel movement in hundredths of a notch to wheel units (120 a notch), computed in 64 bits and
// clamped to the i32 range, so extreme deltas (and their negation) cannot overflow.
int32_t wheel_units(int64_t hundredths);

// One entry of a directory listing.
struct FileListEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  uint64_t size = 0;
  std::optional<std::string> modified_time;  // RFC 3339 UTC, see format_modified_time

  // A generic object: keys in byte order (is_directory, modified_time, name, path, size).
  messages::Value to_json() const;
  // The `entries` array of a list reply, in the given order.
  static messages::Value to_json_list(const std::vector<FileListEntry>& entries);
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" for a time since 1970-01-01 UTC; nanos is
// the positive part within the second (also before 1970).
std::string format_modified_time(int64_t unix_seconds, uint32_t nanos);

}  // namespace streaming
