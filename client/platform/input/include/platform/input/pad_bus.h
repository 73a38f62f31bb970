#pragma once
// Virtual Xbox 360 wired pads (045e:028e): a bus that makes targets, each plugged in, reported
// to and unplugged. The real one makes uinput pads; tests use RecordingPadBus
// (platform/input/recording.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::input {

inline constexpr std::uint16_t kPadVendor = 0x045E;
inline constexpr std::uint16_t kPadProduct = 0x028E;

struct PadReport {
  std::uint16_t buttons = 0;  // the Xbox 360 report's bits
  std::uint8_t left_trigger = 0;
  std::uint8_t right_trigger = 0;
  std::int16_t left_x = 0;
  std::int16_t left_y = 0;
  std::int16_t right_x = 0;
  std::int16_t right_y = 0;
  bool operator==(const PadReport&) const = default;
};

class PadTarget {
 public:
  virtual ~PadTarget() = default;  // unplugs a plugged-in pad
  virtual base::Status plug_in() = 0;
  virtual base::Status wait_ready() = 0;
  virtual base::Status submit(const PadReport& report) = 0;
  virtual base::Status unplug() = 0;
};

class PadBus {
 public:
  virtual ~PadBus() = default;
  virtual base::Result<std::unique_ptr<PadTarget>> create_x360() = 0;
};

// Pads on uinput. Error "{path}: {system error}" when the device file is not writable.
base::Result<std::shared_ptr<PadBus>> connect_uinput_pad_bus(const std::filesystem::path& path = "/dev/uinput");

}  // namespace platform::input
