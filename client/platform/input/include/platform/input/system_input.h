#pragma once
// System input calls of the session's display, in the shape the injection code is written
// against: batches of mouse and keyboard inputs, lock states, a focus window for key messages.
// The real one is XTest on the X display; tests use RecordingSystemInput
// (platform/input/recording.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace platform::input {

// Mouse input flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// Keyboard input flags.
inline constexpr std::uint32_t kKeyExtended = 0x1;
inline constexpr std::uint32_t kKeyUp = 0x2;
inline constexpr std::uint32_t kKeyUnicode = 0x4;
inline constexpr std::uint32_t kKeyScanCode = 0x8;

// Virtual keys the injection code names.
inline constexpr std::uint16_t kVkHangul = 0x15;
inline constexpr std::uint16_t kVkHanja = 0x19;
inline constexpr std::uint16_t kVkNumLock = 0x90;
inline constexpr std::uint16_t kVkCapsLock = 0x14;
inline constexpr std::uint16_t kVkScrollLock = 0x91;
inline constexpr std::uint16_t kVkRightShift = 0xA1;

struct MouseInput {
  std::int32_t dx = 0;  // absolute: 0..65535 across the screen
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;  // wheel units, or 1 / 2 for the extra buttons
  std::uint32_t flags = 0;
  bool operator==(const MouseInput&) const = default;
};

struct KeyInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;  // a set-1 code, or a UTF-16 unit with kKeyUnicode
  std::uint32_t flags = 0;
  bool operator==(const KeyInput&) const = default;
};

using Input = std::variant<MouseInput, KeyInput>;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class SystemInput {
 public:
  virtual ~SystemInput() = default;
  // Injects the inputs in order; the number injected before the first that could not be.
  virtual std::uint32_t send_input(std::span<const Input> inputs) = 0;
  // Text of the last failure of this object's calls.
  virtual std::string last_error() = 0;
  // Whether the lock of `vk` (Num, Caps or Scroll Lock) is on.
  virtual bool lock_on(std::uint16_t vk) = 0;
  // One key input outside the batch path; no result.
  virtual void key_event(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) = 0;
  // The window with the keyboard focus, 0 when there is none.
  virtual std::uint64_t focus_window() = 0;
  // A key message posted to `window`; lparam as the key messages carry it.
  virtual bool post_key(std::uint64_t window, bool down, std::uint16_t vk, std::uint32_t lparam) = 0;
  // The pointer position and the screen size in pixels.
  virtual base::Result<Point> cursor_position() = 0;
  virtual Point screen_size() = 0;
  // False once the display connection is lost.
  virtual bool connected() { return true; }
};

// Another handle of `input`, for an owner that replaces its handle now and then: while the
// connection works, keeping the one object keeps what it holds (the key codes lent to text, half
// a surrogate pair).
std::unique_ptr<SystemInput> share(std::shared_ptr<SystemInput> input);

// XTest on `display_name` (empty: $DISPLAY). Keys go by the set-1 code's evdev key code, lock and
// Korean keys by their keysyms. A text character goes by the key that shows it (with Shift for its
// second level) while no modifier is held, else by a spare key code lent to it (SpareKeys: least
// recently used first, read back before the key, given back when the object goes).
base::Result<std::unique_ptr<SystemInput>> open_xtest(std::string_view display_name);

// The X key code (evdev rules) of a set-1 code, extended when `extended`; 0 when unknown.
std::uint32_t x_keycode_of_scan(std::uint16_t scan, bool extended);

}  // namespace platform::input
