#include "remote_cursor.h"
#include "app_log.h"

#include <cstdint>

namespace app {

constexpr const char* kRemoteCursorTag = "RemoteSession";

std::optional<QImage> createCursorImage(const CursorData& cursor) {
  if (!cursor.shapeData || cursor.shapeData->isEmpty()) return std::nullopt;
  const int w = cursor.width, h = cursor.height;
  if (w < 1 || h < 1 || w > kMaxCursorSide || h > kMaxCursorSide) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(cursor.shapeData->constData());
  const std::int64_t have = cursor.shapeData->size();
  if (cursor.shapeType == 1) {
    if (h % 2 != 0) return std::nullopt;
    const int rows = h / 2;
    const std::int64_t stride = (w + 7) / 8;
    const std::int64_t need = stride * h;  // AND mask, then XOR mask
    if (have < need) return std::nullopt;
    QImage image(w, rows, QImage::Format_RGBA8888);
    for (int r = 0; r < rows; ++r) {
      auto* out = image.scanLine(r);
      for (int c = 0; c < w; ++c) {
        const std::int64_t at = r * stride + c / 8;
        const int bit = 7 - (c % 8);
        const bool andBit = (bytes[at] >> bit) & 1;
        const bool xorBit = (bytes[at + rows * stride] >> bit) & 1;
        std::uint8_t* px = out + c * 4;
        if (!andBit) {
          const std::uint8_t v = xorBit ? 255 : 0;
          px[0] = v, px[1] = v, px[2] = v, px[3] = 255;
        } else {
          // Screen inversion has no equivalent in a drawn image: half-transparent black.
          px[0] = 0, px[1] = 0, px[2] = 0, px[3] = xorBit ? 128 : 0;
        }
      }
    }
    return image;
  }
  if (cursor.shapeType == 2 || cursor.shapeType == 4) {
    const std::int64_t need = std::int64_t{w} * h * 4;
    if (have < need) {
      logs::warning(kRemoteCursorTag, QStringLiteral("[Cursor] Invalid shape data size: %1 < %2").arg(have).arg(need));
      return std::nullopt;
    }
    QImage image(w, h, QImage::Format_RGBA8888);
    for (int r = 0; r < h; ++r) {
      const std::uint8_t* in = bytes + std::int64_t{r} * w * 4;
      std::uint8_t* out = image.scanLine(r);
      for (int c = 0; c < w; ++c) {
        out[c * 4 + 0] = in[c * 4 + 2];
        out[c * 4 + 1] = in[c * 4 + 1];
        out[c * 4 + 2] = in[c * 4 + 0];
        out[c * 4 + 3] = in[c * 4 + 3];
      }
    }
    return image;
  }
  return std::nullopt;
}

}  // namespace app
