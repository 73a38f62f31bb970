// The integer BT.601 limited-range formula from 4:2:0 planes straight into packed BGRA. Built
// with vectorisation (and an AVX2 clone picked at load time): each tile's chroma terms are
// widened to one per pixel first, so the luma loop is purely element-wise.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "media/codec.h"

namespace media {
namespace {

constexpr std::uint32_t kTile = 256;  // pixels; the widened terms stay in L1

struct Terms {
  std::int32_t b[kTile], g[kTile], r[kTile];
};

// One chroma term per pixel of the tile: pixels 2i and 2i + 1 take pair i. `n` counts pixels;
// the tile starts at an even column.
template <unsigned Step>
inline void widen(const std::uint8_t* __restrict u, const std::uint8_t* __restrict v, std::uint32_t n, Terms& t) {
  const std::uint32_t pairs = (n + 1) / 2;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::int32_t d = std::int32_t(u[i * Step]) - 128;
    const std::int32_t e = std::int32_t(v[i * Step]) - 128;
    const std::int32_t b = 516 * d, g = -100 * d - 208 * e, r = 409 * e;
    t.b[2 * i] = b;
    t.b[2 * i + 1] = b;
    t.g[2 * i] = g;
    t.g[2 * i + 1] = g;
    t.r[2 * i] = r;
    t.r[2 * i + 1] = r;
  }
}

inline void luma_row(const std::uint8_t* __restrict y, const Terms& t, std::uint32_t n, std::uint32_t* __restrict out) {
  for (std::uint32_t x = 0; x < n; ++x) {
    const std::int32_t yp = std::max<std::int32_t>(y[x], 16);  // below 16 counts as 16
    const std::int32_t c = 298 * yp - 4640;
    const std::uint32_t b = std::uint32_t(std::clamp((c + t.b[x]) >> 8, 0, 255));
    const std::uint32_t g = std::uint32_t(std::clamp((c + t.g[x]) >> 8, 0, 255));
    const std::uint32_t r = std::uint32_t(std::clamp((c + t.r[x]) >> 8, 0, 255));
    out[x] = b | g << 8 | r << 16 | 0xFF000000u;  // bytes B, G, R, A in memory
  }
}

template <unsigned Step>
__attribute__((always_inline)) inline void convert(const Yuv420Planes& p, std::uint32_t w, std::uint32_t h,
                                                   std::uint8_t* out) {
  Terms t;
  for (std::uint32_t y = 0; y < h; y += 2) {
    const std::uint32_t rows = std::min<std::uint32_t>(2, h - y);
    const std::uint8_t* u = p.u + std::size_t(y / 2) * p.chroma_stride;
    const std::uint8_t* v = p.v + std::size_t(y / 2) * p.chroma_stride;
    for (std::uint32_t x0 = 0; x0 < w; x0 += kTile) {
      const std::uint32_t n = std::min(kTile, w - x0);
      widen<Step>(u + (x0 / 2) * Step, v + (x0 / 2) * Step, n, t);
      for (std::uint32_t k = 0; k < rows; ++k) {
        const std::uint8_t* yrow = p.y + std::size_t(y + k) * p.luma_stride + x0;
        auto* o = reinterpret_cast<std::uint32_t*>(out + (std::size_t(y + k) * w + x0) * 4);
        luma_row(yrow, t, n, o);
      }
    }
  }
}

// The clones are plain functions: clang clones no templates.
__attribute__((target_clones("avx2", "default"))) void convert_interleaved(const Yuv420Planes& p, std::uint32_t w,
                                                                           std::uint32_t h, std::uint8_t* out) {
  convert<2>(p, w, h, out);
}

__attribute__((target_clones("avx2", "default"))) void convert_planar(const Yuv420Planes& p, std::uint32_t w,
                                                                      std::uint32_t h, std::uint8_t* out) {
  convert<1>(p, w, h, out);
}

}  // namespace

void yuv420_to_bgra(const Yuv420Planes& planes, std::uint32_t w, std::uint32_t h, std::uint8_t* out) noexcept {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are packed as little-endian words");
  if (planes.chroma_step == 2)
    convert_interleaved(planes, w, h, out);
  else
    convert_planar(planes, w, h, out);
}

}  // namespace media
