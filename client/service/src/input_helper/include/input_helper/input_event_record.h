#pragma once
// The 16-byte input record, little-endian: magic, type, three zero bytes, two signed
// parameters. The host writes one per write on the input helper's byte stream and one per
// message on the capture helper's control socket; the builders below are the one place each
// type is encoded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace input_helper {

inline constexpr std::uint32_t kInputMagic = 0x494E5054;  // 54 50 4E 49 on the wire
inline constexpr std::size_t kInputRecordSize = 16;

enum class InputEventType : std::uint8_t {
  MouseMoveAbs = 1,        // x, y on 65536 per screen side, unclamped
  MouseButton = 2,         // button 0..4, 1 pressed / 0 released
  Wheel = 3,               // horizontal, vertical wheel units (120 a notch)
  Key = 4,                 // set-1 make code, extended keys as 0x10000 | second byte
  ScreenSize = 5,          // width, height in pixels
  Text = 6,                // one UTF-16 code unit, 0
  Quality = 7,             // bitrate in kbit/s, frame rate
  GamepadButton = 8,       // pad << 16 | button index, pressed
  GamepadAxis = 9,         // pad << 16 | axis index, the float's bits
  GamepadConnect = 10,     // pad, 0
  GamepadDisconnect = 11,  // pad, 0
  GamepadUnplugAll = 12,   // 0, 0
  ForceIdr = 13,           // 0, 0
  LockKeys = 14,           // wanted states, mask (bits 0..2: Num, Caps, Scroll)
};

inline constexpr std::uint32_t kHangulCode = 0x72;
inline constexpr std::uint32_t kHanjaCode = 0x71;
inline constexpr std::int32_t kLockBits = 7;

// Hundredths of a notch to wheel units, truncated toward zero. Computed in 64 bits and clamped
// to the signed 32-bit range so that extreme deltas cannot overflow.
inline std::int32_t wheel_amount(std::int64_t hundredths) {
  std::int64_t v = hundredths * 120 / 100;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// UTF-8 to UTF-16 code units; a malformed sequence becomes U+FFFD.
inline std::vector<std::uint16_t> utf16_units(std::string_view s) { return base::utf16_units(s); }

struct InputEventRecord {
  std::uint32_t magic = kInputMagic;
  std::uint8_t event_type = 0;
  std::int32_t param1 = 0;
  std::int32_t param2 = 0;

  static InputEventRecord make(InputEventType t, std::int32_t p1, std::int32_t p2) {
    return {kInputMagic, static_cast<std::uint8_t>(t), p1, p2};
  }
  static InputEventRecord quality(std::int32_t bitrate_kbps, std::int32_t fps) {
    return make(InputEventType::Quality, bitrate_kbps, fps);
  }
  static InputEventRecord force_idr() { return make(InputEventType::ForceIdr, 0, 0); }
  static InputEventRecord mouse_move_abs(std::int32_t x, std::int32_t y) {
    return make(InputEventType::MouseMoveAbs, x, y);
  }
  static InputEventRecord mouse_button(std::uint8_t button, bool pressed) {
    return make(InputEventType::MouseButton, button, pressed ? 1 : 0);
  }
  // dx, dy in hundredths of a notch; a positive dy becomes a negative wheel amount.
  static InputEventRecord wheel(std::int32_t dx, std::int32_t dy) {
    return make(InputEventType::Wheel, wheel_amount(dx), wheel_amount(-static_cast<std::int64_t>(dy)));
  }
  // Nothing for the release of the Hangul or Hanja key: those go over as one press.
  static std::optional<InputEventRecord> key(std::uint32_t code, bool pressed) {
    if (code == kHangulCode || code == kHanjaCode) {
      if (!pressed) return std::nullopt;
      return make(InputEventType::Key, static_cast<std::int32_t>(code), 1);
    }
    std::uint32_t p1 = code < 0xE000 ? code : ((code & 0xFF) | 0x10000);
    return make(InputEventType::Key, static_cast<std::int32_t>(p1), pressed ? 1 : 0);
  }
  static InputEventRecord screen_size(std::int32_t w, std::int32_t h) { return make(InputEventType::ScreenSize, w, h); }
  static InputEventRecord text_unit(std::uint16_t unit) { return make(InputEventType::Text, unit, 0); }
  static std::vector<InputEventRecord> text(std::string_view utf8) {
    std::vector<InputEventRecord> out;
    for (auto u : utf16_units(utf8)) out.push_back(text_unit(u));
    return out;
  }
  static std::int32_t pad_index(std::uint32_t pad, std::uint32_t index) {
    return static_cast<std::int32_t>((pad << 16) | (index & 0xFFFF));
  }
  static InputEventRecord gamepad_button(std::uint32_t pad, std::uint32_t index, bool pressed) {
    return make(InputEventType::GamepadButton, pad_index(pad, index), pressed ? 1 : 0);
  }
  static InputEventRecord gamepad_axis(std::uint32_t pad, std::uint32_t axis, float value) {
    std::int32_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    return make(InputEventType::GamepadAxis, pad_index(pad, axis), bits);
  }
  static InputEventRecord gamepad_connect(std::uint32_t pad) {
    return make(InputEventType::GamepadConnect, static_cast<std::int32_t>(pad), 0);
  }
  static InputEventRecord gamepad_disconnect(std::uint32_t pad) {
    return make(InputEventType::GamepadDisconnect, static_cast<std::int32_t>(pad), 0);
  }
  static InputEventRecord gamepad_unplug_all() { return make(InputEventType::GamepadUnplugAll, 0, 0); }
  static InputEventRecord lock_keys(std::uint32_t states, std::uint32_t mask) {
    return make(InputEventType::LockKeys, static_cast<std::int32_t>(states & kLockBits),
                static_cast<std::int32_t>(mask & kLockBits));
  }

  bool operator==(const InputEventRecord&) const = default;
};

inline std::array<std::uint8_t, kInputRecordSize> encode(const InputEventRecord& r) {
  std::array<std::uint8_t, kInputRecordSize> b{};
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, r.magic);
  b[4] = r.event_type;
  put(8, static_cast<std::uint32_t>(r.param1));
  put(12, static_cast<std::uint32_t>(r.param2));
  return b;
}

// The record in 16 bytes; nullopt for any other length. The magic is not checked here: readers
// skip a record whose magic differs.
inline std::optional<InputEventRecord> decode(std::span<const std::uint8_t> b) {
  if (b.size() != kInputRecordSize) return std::nullopt;
  auto get = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    return v;
  };
  return InputEventRecord{get(0), b[4], static_cast<std::int32_t>(get(8)), static_cast<std::int32_t>(get(12))};
}

}  // namespace input_helper
