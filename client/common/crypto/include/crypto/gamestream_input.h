#pragma once
// The input records a GameStream client sends in control datagrams of type 1, as both ends
// number them: the input type in the record's first byte, the gamepad record's event kinds and
// the longest text a record carries.

#include <cstdint>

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

}  // namespace crypto::gamestream
