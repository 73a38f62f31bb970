#include "platform/input/display_modes.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace gamestream_host {

std::vector<DisplayMode> list_display_modes(platform::input::DisplaySettings& display) {
  std::vector<DisplayMode> out;
  for (std::uint32_t i = 0;; ++i) {
    auto m = display.mode(i);
    if (!m) break;
    if (m->bits_per_pixel != 32 || m->width == 0 || m->height == 0) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const DisplayMode& e) { return e.width == m->width && e.height == m->height; });
    if (it == out.end()) {
      out.push_back({m->width, m->height, m->refresh});
    } else {
      it->refresh = std::max(it->refresh, m->refresh);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const DisplayMode& a, const DisplayMode& b) {
    auto pa = static_cast<std::uint64_t>(a.width) * a.height, pb = static_cast<std::uint64_t>(b.width) * b.height;
    if (pa != pb) return pa > pb;
    return a.width > b.width;
  });
  return out;
}

base::Status set_display_resolution(platform::input::DisplaySettings& display, std::uint32_t width,
                                    std::uint32_t height) {
  if (width == 0 || height == 0) return base::Err(fmt::format("invalid resolution {}x{}", width, height));
  std::uint32_t refresh = 0;
  if (auto cur = display.current(); cur && cur->width != 0 && cur->height != 0) refresh = cur->refresh;
  auto code = display.change(width, height, refresh);
  if (code != 0) return base::Err(fmt::format("XRandR mode change failed: code {}", code));
  return base::ok();
}

base::Result<NormalisedPoint> move_mouse_relative(platform::input::SystemInput& system, std::int32_t dx,
                                                  std::int32_t dy) {
  auto pos = system.cursor_position();
  if (!pos) return pos.err();
  auto screen = system.screen_size();
  auto axis = [](std::int32_t at, std::int32_t delta, std::int32_t side) -> std::uint32_t {
    std::int64_t sum =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(at) + delta, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
    if (side < 2) return 0;
    auto v = static_cast<std::uint32_t>(std::clamp<std::int64_t>(sum, 0, side - 1));
    return v * 65535u / static_cast<std::uint32_t>(side - 1);
  };
  return NormalisedPoint{axis(pos->x, dx, screen.x), axis(pos->y, dy, screen.y)};
}

}  // namespace gamestream_host
