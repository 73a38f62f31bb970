#pragma once
// Keys read from the X keyboard, in the codes the rest of the system speaks: the set-1 key of an
// X key code (the injectors' keymap turned round), its virtual-key code as a US keyboard has it,
// and the lock states from XKB.

#include <cstdint>
#include <optional>

#include "platform/input/keys.h"

struct _XDisplay;

namespace platform::input {

// The set-1 key of an evdev key code, the inverse of evdev_key_of_scan (a key with two codes
// gives its plain one: right Shift 0x36, Hangul 0x72, Hanja 0x71); nullopt when none.
std::optional<Key> key_of_evdev(std::uint16_t evdev);
// The same for an X key code (evdev rules: the evdev code + 8).
std::optional<Key> key_of_x_keycode(std::uint32_t keycode);

// The virtual-key code of a set-1 key on a US keyboard; the keypad's digits follow Num Lock as
// the system's own keyboard messages do. 0 when the key has none.
std::uint16_t vk_of_key(Key key, bool num_lock = true);

// Whether the lock of `vk` (Num, Caps or Scroll Lock) is on, by XKB's named indicators.
bool xkb_lock_on(_XDisplay* dpy, std::uint16_t vk);
// The three lock states as bits: 1 Num, 2 Caps, 4 Scroll.
std::uint32_t xkb_lock_states(_XDisplay* dpy);

}  // namespace platform::input
