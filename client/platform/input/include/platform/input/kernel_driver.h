#pragma once
// The kernel-level keyboard and mouse: strokes to a device, the count accepted as the answer.
// The real one is a uinput keyboard and an absolute pointer; tests use RecordingKernelDriver
// (platform/input/recording.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/result.h"

namespace platform::input {

inline constexpr int kDriverMouseDevice = 11;
inline constexpr int kDriverKeyboardDevice = 1;

// Mouse stroke button states and flags.
inline constexpr std::uint16_t kStrokeLeftDown = 0x001;
inline constexpr std::uint16_t kStrokeLeftUp = 0x002;
inline constexpr std::uint16_t kStrokeRightDown = 0x004;
inline constexpr std::uint16_t kStrokeRightUp = 0x008;
inline constexpr std::uint16_t kStrokeMiddleDown = 0x010;
inline constexpr std::uint16_t kStrokeMiddleUp = 0x020;
inline constexpr std::uint16_t kStrokeMoveAbsolute = 0x001;

struct MouseStroke {
  std::uint16_t state = 0;
  std::uint16_t flags = 0;
  std::int16_t rolling = 0;
  std::int32_t x = 0;  // absolute: 0..65535 across the screen
  std::int32_t y = 0;
  std::uint32_t information = 0;
  bool operator==(const MouseStroke&) const = default;
};

struct KeyStroke {
  std::uint16_t code = 0;   // set-1 make code
  std::uint16_t state = 0;  // 0 down, 1 up
  std::uint32_t information = 0;
  bool operator==(const KeyStroke&) const = default;
};

class KernelDriver {
 public:
  virtual ~KernelDriver() = default;
  virtual int send_mouse(int device, const MouseStroke& stroke) = 0;
  virtual int send_key(int device, const KeyStroke& stroke) = 0;
};

// A uinput keyboard and absolute pointer. Errors: "{path}: {system error}" when the device file
// cannot be opened for writing, "uinput device setup failed: {}".
base::Result<std::unique_ptr<KernelDriver>> open_uinput_driver(const std::filesystem::path& path = "/dev/uinput");

// The evdev key code of a set-1 code, extended when `extended`; 0 when unknown.
std::uint16_t evdev_key_of_scan(std::uint16_t scan, bool extended);

}  // namespace platform::input
