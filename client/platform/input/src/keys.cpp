#include "platform/input/keys.h"

#include <algorithm>

namespace platform::input {

namespace {

// Keyboard usages 0x04..0x2C to set-1 codes.
constexpr std::uint32_t kFirstUsage = 0x04;
constexpr std::array<std::uint16_t, 41> kUsageToScan = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31,  // a..n
    0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,              // o..z
    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,                          // 1..9, 0
    0x1C, 0x01, 0x0E, 0x0F, 0x39};  // Enter, Escape, Backspace, Tab, Space

KeyActions one(KeyKind kind, KeyInput k) {
  KeyActions a;
  a.kind = kind;
  a.items[0] = k;
  a.count = 1;
  return a;
}

KeyActions pair(KeyKind kind, std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  KeyActions a;
  a.kind = kind;
  a.items = {KeyInput{vk, scan, flags}, KeyInput{vk, scan, flags | kKeyUp}};
  a.count = 2;
  return a;
}

}  // namespace

Key key_of_code(std::uint32_t code) {
  if (code >= kExtendedPrefix) return {static_cast<std::uint16_t>(code & 0xFF), true};
  return {static_cast<std::uint16_t>(code), false};
}

Key key_of_record(std::uint32_t code) {
  return {static_cast<std::uint16_t>(code & 0xFFFF), (code & kExtendedBit) != 0};
}

std::uint32_t record_code(Key key) { return key.scan | (key.extended ? kExtendedBit : 0); }

std::optional<std::uint16_t> scan_of_usage(std::uint32_t usage) {
  if (usage < kFirstUsage || usage >= kFirstUsage + kUsageToScan.size()) return std::nullopt;
  return kUsageToScan[usage - kFirstUsage];
}

std::optional<std::uint32_t> korean_code_of_vk(std::uint32_t vk) {
  if (vk == kVkHangul || vk == kVkRightAlt) return kHangulCode;
  if (vk == kVkHanja || vk == kVkRightControl) return kHanjaCode;
  return std::nullopt;
}

KeyActions key_actions(Key key, bool pressed, const KeyRule& rule) {
  const std::uint32_t up = pressed ? 0 : kKeyUp;
  if (key.scan == kHangulCode || key.scan == kHanjaCode) {
    // These keys act on the press alone: it is the whole tap.
    if (!pressed) {
      KeyActions none;
      none.kind = KeyKind::korean;
      return none;
    }
    bool hangul = key.scan == kHangulCode;
    return pair(KeyKind::korean, hangul ? kVkHangul : kVkHanja, hangul ? kHangulScan : kHanjaScan, 0);
  }
  if (key.scan == kRightShiftScan && rule.right_shift_by_vk)
    return one(KeyKind::right_shift, {kVkRightShift, kRightShiftScan, up});
  if (key.extended && key.scan == kAltScan && rule.right_alt_by_vk)
    return one(KeyKind::right_alt, {kVkRightAlt, kAltScan, kKeyExtended | up});
  if (!key.extended && rule.lock_keys_by_vk) {
    for (const auto& l : kLockKeys)
      if (l.scan == key.scan) return one(KeyKind::lock, {l.vk, l.scan, up});
  }
  if (key.extended) return one(KeyKind::extended, {0, key.scan, kKeyScanCode | kKeyExtended | up});
  return one(KeyKind::plain, {0, key.scan, kKeyScanCode | up});
}

KeyActions text_actions(std::uint16_t unit) { return pair(KeyKind::plain, 0, unit, kKeyUnicode); }

KeyActions lock_toggle(const LockKey& lock) { return pair(KeyKind::lock, lock.vk, lock.scan, 0); }

TapResult tap(const KeyActions& actions, const std::function<std::uint32_t(std::span<const Input>)>& send,
              const std::function<bool(const KeyInput&)>& single) {
  TapResult r;
  r.inserted = send(actions.inputs());
  if (r.inserted >= actions.count) {
    r.completed = true;
  } else if (r.inserted == 1 && actions.count == 2) {
    // Only the press went in: a key left down is worse than a late release.
    r.completed = send(std::span<const Input>(&actions.items[1], 1)) == 1 || (single && single(actions.key(1)));
  }
  return r;
}

std::int32_t absolute_of_pixel(std::int64_t pos, std::int64_t side, std::int64_t scale) {
  if (side == 0) return 0;
  return static_cast<std::int32_t>(pos * scale / side);
}

std::int32_t pixel_of_absolute(std::int64_t absolute, std::int32_t side) {
  std::int64_t p = absolute * side / kAbsoluteSpan;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(p, 0, std::max(0, side - 1)));
}

std::int32_t absolute_landing_on(std::int64_t px, std::int32_t side) {
  if (side <= 0) return 0;
  const std::int64_t v = px >= 0 ? (px * kAbsoluteSpan + side - 1) / side : px * kAbsoluteSpan / side;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

std::int64_t picture_side(std::int32_t remembered, std::optional<std::int32_t> given, std::int32_t fallback) {
  if (remembered > 0) return remembered;
  if (given && *given > 0) return *given;
  return fallback;
}

std::optional<MouseInput> button_input(std::uint32_t button, bool pressed) {
  struct Flags {
    std::uint32_t down, up, data;
  };
  static constexpr Flags kButtons[] = {{kMouseLeftDown, kMouseLeftUp, 0},
                                       {kMouseRightDown, kMouseRightUp, 0},
                                       {kMouseMiddleDown, kMouseMiddleUp, 0},
                                       {kMouseXDown, kMouseXUp, 1},
                                       {kMouseXDown, kMouseXUp, 2}};
  if (button >= std::size(kButtons)) return std::nullopt;
  const auto& b = kButtons[button];
  return MouseInput{0, 0, b.data, pressed ? b.down : b.up};
}

}  // namespace platform::input
