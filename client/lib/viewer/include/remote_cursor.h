// The host's cursor as last reported, and its shape as an image the view draws.
#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>

namespace app {

struct CursorData {
  bool visible = true;
  int shapeType = 2;  // 1 monochrome, 2 colour, 4 masked colour
  int width = 0, height = 0;
  int hotspotX = 0, hotspotY = 0;
  std::optional<QByteArray> shapeData;
  int x = 0, y = 0;
};

// Outside sizes are bounded before anything is read: 1..512 each way, an even height for a
// monochrome shape (two masks), the byte count checked against the size for every type.
inline constexpr int kMaxCursorSide = 512;

// An RGBA8888 image of the shape, or none (no shape, a bad size, too few bytes, another type).
std::optional<QImage> createCursorImage(const CursorData& cursor);

}  // namespace app
