#pragma once
// Input injection: what the six inject exports call, on the platform's XTest backend.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace velmora_native::input {

class Injector {
 public:
  virtual ~Injector() = default;
  virtual base::Status mouse_move(std::int32_t x, std::int32_t y, bool absolute) = 0;
  virtual base::Status mouse_button(std::uint32_t button, bool pressed) = 0;
  virtual base::Status mouse_wheel(std::int32_t horizontal, std::int32_t vertical) = 0;
  virtual base::Status key_event(std::uint32_t vk, std::uint32_t scan, bool pressed) = 0;
  virtual base::Status type_text(std::string_view utf8) = 0;
};

// The normalized absolute coordinate of a pixel position: x * 65535 / size, truncated.
std::int32_t normalize(std::int32_t pos, std::int32_t size) noexcept;
// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, std::size_t n) noexcept;
// The X keycode (evdev code + 8) of a set-1 scan code, 0xE0 prefix in the high byte; 0 if unknown.
unsigned keycode_for_scan(std::uint16_t scan) noexcept;

// XTest on the session's display. Error: "Failed to inject input: ..." when no display opens or
// it has no XTest.
base::Result<std::unique_ptr<Injector>> make_xtest_injector();

// The slot: created by the first call, kept for the process. Returns the operation's error.
base::Status inject_move(std::int32_t x, std::int32_t y, bool absolute);
base::Status inject_button(std::uint32_t button, bool pressed);
base::Status inject_wheel(std::int32_t h, std::int32_t v);
base::Status inject_key(std::uint32_t vk, std::uint32_t scan, bool pressed);
base::Status inject_text(std::string_view utf8);

}  // namespace velmora_native::input
