#pragma once
// Modes of the output that shows the captured screen, and changing its mode. The real one is
// XRandR; tests use RecordingDisplaySettings
// (platform/input/recording.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::input {

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;  // Hz
  std::uint32_t bits_per_pixel = 32;
  bool operator==(const DisplayMode&) const = default;
};

// Codes of a refused change.
inline constexpr std::int32_t kChangeFailed = -1;
inline constexpr std::int32_t kChangeBadMode = -2;

class DisplaySettings {
 public:
  virtual ~DisplaySettings() = default;
  // Mode number `index` of the output; nullopt past the last.
  virtual std::optional<DisplayMode> mode(std::uint32_t index) = 0;
  virtual std::optional<DisplayMode> current() = 0;
  // 0 on success, else a negative code. `refresh` 0: any rate.
  virtual std::int32_t change(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) = 0;
};

// XRandR on `display_name` (empty: $DISPLAY): the primary output, else the first one with a CRTC.
base::Result<std::unique_ptr<DisplaySettings>> open_xrandr(std::string_view display_name);

}  // namespace platform::input
