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

}  // namespace platform::input
