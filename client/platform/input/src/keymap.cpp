#include "platform/input/keymap.h"

#include <array>

#include "platform/input/kernel_driver.h"
#include "platform/input/keys.h"
#include "platform/input/system_input.h"

namespace platform::input {

std::uint16_t evdev_key_of_scan(std::uint16_t scan, bool extended) {
  if (!extended) {
    // Set-1 make codes 0x01..0x58 are the evdev codes themselves.
    if (scan >= 0x01 && scan <= 0x58) return scan;
    switch (scan) {
      case kHanjaScan:
      case kHanjaCode: return 123;  // Hanja
      case kHangulScan:
      case kHangulCode: return 122;  // Hangul
      default: return 0;
    }
  }
  switch (scan) {
    case 0x1C: return 96;   // keypad Enter
    case 0x1D: return 97;   // right Ctrl
    case 0x35: return 98;   // keypad /
    case 0x36: return 54;   // right Shift
    case 0x37: return 99;   // Print Screen
    case 0x38: return 100;  // right Alt
    case 0x47: return 102;  // Home
    case 0x48: return 103;  // Up
    case 0x49: return 104;  // Page Up
    case 0x4B: return 105;  // Left
    case 0x4D: return 106;  // Right
    case 0x4F: return 107;  // End
    case 0x50: return 108;  // Down
    case 0x51: return 109;  // Page Down
    case 0x52: return 110;  // Insert
    case 0x53: return 111;  // Delete
    case 0x5B: return 125;  // left Meta
    case 0x5C: return 126;  // right Meta
    case 0x5D: return 127;  // Menu
    default: return 0;
  }
}

std::uint32_t x_keycode_of_scan(std::uint16_t scan, bool extended) {
  auto key = evdev_key_of_scan(scan, extended);
  return key == 0 ? 0 : key + 8u;
}

namespace {

constexpr std::size_t kEvdevKeys = 256;

// evdev code -> set-1 key, made once from the forward map; plain codes first, lower ones first.
const std::array<std::optional<Key>, kEvdevKeys>& evdev_table() {
  static const auto table = [] {
    std::array<std::optional<Key>, kEvdevKeys> t{};
    for (bool extended : {false, true}) {
      for (unsigned scan = 1; scan <= 0xFF; ++scan) {
        auto code = evdev_key_of_scan(static_cast<std::uint16_t>(scan), extended);
        if (code != 0 && code < kEvdevKeys && !t[code]) t[code] = Key{static_cast<std::uint16_t>(scan), extended};
      }
    }
    return t;
  }();
  return table;
}

// Plain set-1 codes 0x00..0x58 -> US virtual keys.
constexpr std::array<std::uint8_t, 0x59> kPlainVk = {
    0x00, 0x1B, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0xBD, 0xBB, 0x08, 0x09,  // 0x00
    0x51, 0x57, 0x45, 0x52, 0x54, 0x59, 0x55, 0x49, 0x4F, 0x50, 0xDB, 0xDD, 0x0D, 0xA2, 0x41, 0x53,  // 0x10
    0x44, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4C, 0xBA, 0xDE, 0xC0, 0xA0, 0xDC, 0x5A, 0x58, 0x43, 0x56,  // 0x20
    0x42, 0x4E, 0x4D, 0xBC, 0xBE, 0xBF, 0xA1, 0x6A, 0xA4, 0x20, 0x14, 0x70, 0x71, 0x72, 0x73, 0x74,  // 0x30
    0x75, 0x76, 0x77, 0x78, 0x79, 0x90, 0x91, 0x67, 0x68, 0x69, 0x6D, 0x64, 0x65, 0x66, 0x6B, 0x61,  // 0x40
    0x62, 0x63, 0x60, 0x6E, 0x00, 0x00, 0xE2, 0x7A, 0x7B};                                           // 0x50

// The keypad's digit keys 0x47..0x53 without Num Lock: the navigation keys they carry.
std::uint16_t keypad_navigation_vk(std::uint16_t scan) {
  switch (scan) {
    case 0x47: return 0x24;  // Home
    case 0x48: return 0x26;  // Up
    case 0x49: return 0x21;  // Page Up
    case 0x4B: return 0x25;  // Left
    case 0x4C: return 0x0C;  // Clear
    case 0x4D: return 0x27;  // Right
    case 0x4F: return 0x23;  // End
    case 0x50: return 0x28;  // Down
    case 0x51: return 0x22;  // Page Down
    case 0x52: return 0x2D;  // Insert
    case 0x53: return 0x2E;  // Delete
    default: return 0;
  }
}

std::uint16_t extended_vk(std::uint16_t scan) {
  switch (scan) {
    case 0x1C: return 0x0D;  // keypad Enter
    case 0x1D: return kVkRightControl;
    case 0x35: return 0x6F;  // keypad /
    case 0x36: return kVkRightShift;
    case 0x37: return 0x2C;  // Print Screen
    case 0x38: return kVkRightAlt;
    case 0x5B: return 0x5B;                      // left Windows
    case 0x5C: return 0x5C;                      // right Windows
    case 0x5D: return 0x5D;                      // Menu
    default: return keypad_navigation_vk(scan);  // the cursor block's keys
  }
}

}  // namespace

std::optional<Key> key_of_evdev(std::uint16_t evdev) {
  return evdev < kEvdevKeys ? evdev_table()[evdev] : std::nullopt;
}

std::optional<Key> key_of_x_keycode(std::uint32_t keycode) {
  if (keycode < 8 || keycode >= kEvdevKeys + 8) return std::nullopt;
  return key_of_evdev(static_cast<std::uint16_t>(keycode - 8));
}

std::uint16_t vk_of_key(Key key, bool num_lock) {
  if (key.extended) return extended_vk(key.scan);
  if (key.scan == kHangulCode) return kVkHangul;
  if (key.scan == kHanjaCode) return kVkHanja;
  if (key.scan >= kPlainVk.size()) return 0;
  if (!num_lock) {
    if (auto nav = keypad_navigation_vk(key.scan)) return nav;
  }
  return kPlainVk[key.scan];
}

}  // namespace platform::input
