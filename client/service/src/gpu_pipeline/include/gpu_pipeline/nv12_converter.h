#pragma once
// BGRA (full range) to NV12 (BT.709, studio range) with scaling, on the CPU with libswscale.
// Built once per pipeline; every call reuses the scaler and the destination frame.

#include <cstdint>

#include "base/result.h"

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

 private:
  Nv12Converter() = default;
  SwsContext* sws_ = nullptr;
  AVFrame* src_ = nullptr;  // describes the caller's picture; owns no buffer
  std::uint32_t src_height_ = 0;
};

}  // namespace gpu_pipeline
