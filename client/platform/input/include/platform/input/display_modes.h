#pragma once
// The display-mode list and change of the output that shows the captured screen, and the
// relative mouse move in normalised units. All blocking; callers run them off the run time.
// The GameStream host's control channel and the WebRTC input channels both call them; they keep
// the GameStream host's names.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "platform/input/display_settings.h"
#include "platform/input/system_input.h"

namespace gamestream_host {

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  bool operator==(const DisplayMode&) const = default;
};

// Modes 0, 1, 2, ... until none: 32 bits per pixel and a non-zero size only; one entry per size
// with its highest refresh, at the place of its first appearance; then by pixel count
// descending, ties by width descending (stable).
std::vector<DisplayMode> list_display_modes(platform::input::DisplaySettings& display);

// Errors: "invalid resolution {}x{}" for a zero side, "XRandR mode change failed: code {}".
// Keeps the current refresh rate when there is one.
base::Status set_display_resolution(platform::input::DisplaySettings& display, std::uint32_t width,
                                    std::uint32_t height);

struct NormalisedPoint {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// The pointer moved by (dx, dy), saturated, clamped to the screen and scaled to 0..65535 as
// value * 65535 / (side - 1); a side below 2 gives 0. Injects nothing.
base::Result<NormalisedPoint> move_mouse_relative(platform::input::SystemInput& system, std::int32_t dx,
                                                  std::int32_t dy);

}  // namespace gamestream_host
