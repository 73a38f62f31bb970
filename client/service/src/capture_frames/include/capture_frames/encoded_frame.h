#pragma once
// One encoded video access unit with the cursor state for it: the item every video source
// delivers through its frame channel.

#include <cstdint>
#include <vector>

#include "base/default_init.h"

namespace capture_receiver {

struct EncodedFrame {
  base::ByteBuffer data;  // one complete access unit, as the source's encoder produced it
  std::int32_t cursor_x = 0;
  std::int32_t cursor_y = 0;
  bool cursor_visible = false;
  bool cursor_shape_changed = false;       // cursor_shape replaces the previous shape
  std::uint8_t cursor_shape_type = 0;      // 1 monochrome, 2 colour, 4 masked colour
  std::vector<std::uint8_t> cursor_shape;  // empty unless the shape changed
  std::uint16_t cursor_hotspot_x = 0;
  std::uint16_t cursor_hotspot_y = 0;
  std::uint16_t cursor_shape_width = 0;
  std::uint16_t cursor_shape_height = 0;
  std::uint64_t timestamp_us = 0;  // on the source's own time line
  double capture_fps = 0.0;        // 0.0 until a first one-second interval has completed
  double encode_fps = 0.0;
  std::uint32_t latency_us = 0;  // capture to encoder output
  bool is_keyframe = false;      // an IDR picture
};

}  // namespace capture_receiver
