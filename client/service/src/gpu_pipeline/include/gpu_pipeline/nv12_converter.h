#pragma once
// BGRA (full range) to NV12 (BT.709, studio range) with scaling, on the CPU with libswscale.
// Built once per pipeline; every call reuses the scaler and the destination frame.

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/x11/duplication.h"

struct SwsContext;
struct AVFrame;

namespace gpu_pipeline {

class Nv12Converter {
 public:
  static base::Result<Nv12Converter> create(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                                            std::uint32_t dst_height);
  Nv12Converter(Nv12Converter&& o) noexcept;
  Nv12Converter& operator=(Nv12Converter&& o) noexcept;
  ~Nv12Converter();

  // Converts a BGRA picture of the source size with rows `stride` bytes apart into `dst`
  // (an NV12 AVFrame of the destination size). The whole source fills the whole destination.
  base::Status convert(const std::uint8_t* bgra, int stride, AVFrame* dst);

  // Converts only the parts `rects` of the source into `dst`, which holds the conversion of the
  // picture before those parts changed; the rest of `dst` stays as it is. Each part grows to
  // converted_bounds. Without scaling only; a scaling converter, or a `dst`
  // of another size (reallocated here), gets a whole conversion.
  // `moves` (each within one of `rects`, in rising rows for each) are rows of the picture before
  // moved unchanged: their conversion is moved in `dst`, and only the rest of each part converted.
  base::Status convert_parts(const std::uint8_t* bgra, int stride, std::span<const platform::x11::Rect> rects,
                             AVFrame* dst, std::span<const platform::x11::Move> moves = {});

  // The part of the picture that converting `r` rewrites: `r` within the picture, grown to even
  // rows (chroma pairs) and whole 16-pixel columns (the scaler stores whole vectors).
  platform::x11::Rect converted_bounds(const platform::x11::Rect& r) const;

 private:
  struct RegionScaler {
    SwsContext* sws = nullptr;
    int width = 0;
    int height = 0;
    std::uint64_t used = 0;
  };

  Nv12Converter() = default;
  void release();
  base::Status convert_part(const std::uint8_t* bgra, int stride, const platform::x11::Rect& r, AVFrame* dst);

  SwsContext* sws_ = nullptr;
  AVFrame* src_ = nullptr;  // describes the caller's picture; its buffer reference frees nothing
  AVFrame* dst_part_ = nullptr;
  std::uint32_t src_width_ = 0;
  std::uint32_t src_height_ = 0;
  std::uint32_t dst_width_ = 0;
  std::uint32_t dst_height_ = 0;
  // Scalers for the sizes of recently converted parts (a window's video keeps its size).
  std::array<RegionScaler, 4> region_scalers_{};
  std::uint64_t uses_ = 0;
};

}  // namespace gpu_pipeline
