// NV12 to BGRA for callers that want packed pixels, and the key-frame scan of Annex-B bytes.

#include <fmt/format.h>

#include "media/codec.h"

namespace media {

base::Result<std::vector<std::uint8_t>> convert_nv12_to_bgra(const std::uint8_t* src, std::uint64_t length,
                                                             std::uint32_t w, std::uint32_t h, std::uint64_t s) {
  if (w < 1 || w > 16384 || h < 1 || h > 16384)
    return base::Err(init_failed(fmt::format("invalid decoder dimensions: {}x{}", w, h)));
  if (s < w || s < std::uint64_t(w - w / 2) * 2)
    return base::Err(decoding_failed(fmt::format("NV12 stride {} is smaller than frame width {}", s, w)));
  std::uint64_t luma = 0, chroma = 0, total = 0;
  if (__builtin_mul_overflow(s, std::uint64_t(h), &luma)) return base::Err(decoding_failed("NV12 luma size overflow"));
  if (__builtin_mul_overflow(s, std::uint64_t(h - h / 2), &chroma))
    return base::Err(decoding_failed("NV12 chroma size overflow"));
  if (__builtin_add_overflow(luma, chroma, &total)) return base::Err(decoding_failed("NV12 frame size overflow"));
  if (length < total)
    return base::Err(
        decoding_failed(fmt::format("truncated NV12 frame: expected at least {} bytes, got {}", total, length)));
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  yuv420_to_bgra(Yuv420Planes{src, s, src + luma, src + luma + 1, s, 2}, w, h, out.data());
  return out;
}

bool contains_keyframe_nal(std::span<const std::uint8_t> b) noexcept {
  const std::size_t n = b.size();
  for (std::size_t i = 4; i < n; ++i) {
    if (b[i - 4] != 0 || b[i - 3] != 0) continue;
    std::size_t header;
    if (b[i - 2] == 0 && b[i - 1] == 1)
      header = i;
    else if (b[i - 2] == 1)
      header = i - 1;
    else
      continue;
    if (header < n) {
      unsigned t = b[header] & 0x1F;
      if (t == 5 || t == 7 || t == 8) return true;
    }
  }
  return false;
}

}  // namespace media
