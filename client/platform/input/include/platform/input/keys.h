#pragma once
// The one translation of a viewer's keys, text and pointer into system inputs, for every
// injector (the direct path, the input helper, the capture helper's control, the control port's
// legacy commands, the native library, GameStream input): the Korean keys' tap with its
// fallback, right Shift and right Alt, extended keys, lock keys, text units, buttons and the
// absolute scale of pointer positions.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/input/system_input.h"

namespace platform::input {

// ---- Key codes as they travel ----

// Set-1 codes of the Korean keys.
inline constexpr std::uint32_t kHangulCode = 0x72;
inline constexpr std::uint32_t kHanjaCode = 0x71;
// 0xE0nn: the extended key nn (the viewer's form).
inline constexpr std::uint32_t kExtendedPrefix = 0xE000;
// 0x100nn: the extended key nn (the input record's form).
inline constexpr std::uint32_t kExtendedBit = 0x10000;
// 0x7nnnn: the keyboard usage nnnn.
inline constexpr std::uint32_t kUsagePage = 0x70000;

// What the Korean keys are injected as.
inline constexpr std::uint16_t kHangulScan = 0xF2;
inline constexpr std::uint16_t kHanjaScan = 0xF1;
inline constexpr std::uint16_t kRightShiftScan = 0x36;
inline constexpr std::uint16_t kAltScan = 0x38;
inline constexpr std::uint16_t kVkRightAlt = 0xA5;
inline constexpr std::uint16_t kVkRightControl = 0xA3;

struct LockKey {
  std::uint32_t bit;  // in the lock states: 1 Num, 2 Caps, 4 Scroll
  std::uint16_t vk;
  std::uint16_t scan;
};
inline constexpr std::array<LockKey, 3> kLockKeys = {
    {{1, kVkNumLock, 0x45}, {2, kVkCapsLock, 0x3A}, {4, kVkScrollLock, 0x46}}};
inline constexpr std::uint32_t kLockBits = 7;

struct Key {
  std::uint16_t scan = 0;
  bool extended = false;
  bool operator==(const Key&) const = default;
};

// The viewer's form: 0xE0nn and above is the extended key nn; lower codes are the key itself.
Key key_of_code(std::uint32_t code);
// The record's form: the low 16 bits are the scan code, bit 16 marks an extended key.
Key key_of_record(std::uint32_t code);
// The record's code of a key.
std::uint32_t record_code(Key key);
// The set-1 code of keyboard usage 0x04..0x2C (letters, digits, Enter, Escape, Backspace, Tab,
// Space); nullopt for any other.
std::optional<std::uint16_t> scan_of_usage(std::uint32_t usage);
// The Korean key a viewer's virtual key stands for: Hangul for 0x15 and right Alt, Hanja for
// 0x19 and right Control; nullopt for any other.
std::optional<std::uint32_t> korean_code_of_vk(std::uint32_t vk);

// Which keys an injector sends by virtual key rather than by scan code.
struct KeyRule {
  bool lock_keys_by_vk = true;    // Num, Caps and Scroll Lock (not extended)
  bool right_shift_by_vk = true;  // 0x36, extended or not, with no scan-code flag
  bool right_alt_by_vk = false;   // extended 0x38, with the extended flag
};

enum class KeyKind { korean, right_shift, right_alt, lock, extended, plain };

// The system inputs of one key event, at most two, to go in one call.
struct KeyActions {
  KeyKind kind = KeyKind::plain;
  std::array<Input, 2> items{KeyInput{}, KeyInput{}};
  std::size_t count = 0;
  std::span<const Input> inputs() const { return {items.data(), count}; }
  const KeyInput& key(std::size_t i) const { return std::get<KeyInput>(items[i]); }
};

// A key going down or up. A Korean key's press is its whole tap (down and up); its release is
// nothing.
KeyActions key_actions(Key key, bool pressed, const KeyRule& rule = {});
// One UTF-16 unit typed: its press and release.
KeyActions text_actions(std::uint16_t unit);
// The press and release of a lock key, for bringing it to a state.
KeyActions lock_toggle(const LockKey& lock);

// A two-input tap (a Korean key, a lock toggle) through `send`. A tap cut after its press is
// completed with the release alone and, failing that, with `single` (the single-key call; false
// when there is none).
struct TapResult {
  std::uint32_t inserted = 0;  // by the first call
  bool completed = false;      // both halves went in, one way or another
};
TapResult tap(const KeyActions& actions, const std::function<std::uint32_t(std::span<const Input>)>& send,
              const std::function<bool(const KeyInput&)>& single);

// ---- Pointer ----

// Absolute positions run 0..65535 across a screen side (65536 steps).
inline constexpr std::int32_t kAbsoluteSpan = 65536;
inline constexpr std::int32_t kAbsoluteMax = 65535;
// The picture size taken when a viewer names none.
inline constexpr std::int32_t kDefaultScreenWidth = 1920;
inline constexpr std::int32_t kDefaultScreenHeight = 1080;
// The wheel units of one notch.
inline constexpr std::int32_t kWheelNotch = 120;

// pos × scale / side in 64 bits, truncated toward zero, kept as the low 32 bits; not clamped. The
// input channel scales by kAbsoluteSpan; the local injectors by kAbsoluteMax.
std::int32_t absolute_of_pixel(std::int64_t pos, std::int64_t side, std::int64_t scale = kAbsoluteSpan);
// The pixel an absolute position lands on, on a side of `side` pixels, held on the screen.
std::int32_t pixel_of_absolute(std::int64_t absolute, std::int32_t side);
// The smallest absolute position that lands on pixel `px` (pixel_of_absolute gives px back).
std::int32_t absolute_landing_on(std::int64_t px, std::int32_t side);
// The side of the picture a viewer's position is given in: `remembered` when above 0, else
// `given` when above 0, else `fallback`.
std::int64_t picture_side(std::int32_t remembered, std::optional<std::int32_t> given, std::int32_t fallback);

// Mouse button 0 left, 1 right, 2 middle, 3 and 4 the extra buttons; nullopt above 4.
std::optional<MouseInput> button_input(std::uint32_t button, bool pressed);

}  // namespace platform::input
