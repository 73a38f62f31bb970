#include "gpu_pipeline/nv12_converter.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace gpu_pipeline {

base::Result<Nv12Converter> Nv12Converter::create(std::uint32_t src_width, std::uint32_t src_height,
                                                  std::uint32_t dst_width, std::uint32_t dst_height) {
  Nv12Converter c;
  c.sws_ = sws_alloc_context();
  if (!c.sws_) return base::Err("sws_alloc_context failed");
  // Same size: a plain colour conversion; scaling: bilinear keeps text legible at low cost.
  int flags = (src_width == dst_width && src_height == dst_height) ? SWS_POINT : SWS_BILINEAR;
  unsigned threads = std::thread::hardware_concurrency();
  threads = threads > 4 ? 4 : (threads == 0 ? 1 : threads);
  av_opt_set_int(c.sws_, "srcw", src_width, 0);
  av_opt_set_int(c.sws_, "srch", src_height, 0);
  av_opt_set_int(c.sws_, "src_format", AV_PIX_FMT_BGR0, 0);
  av_opt_set_int(c.sws_, "dstw", dst_width, 0);
  av_opt_set_int(c.sws_, "dsth", dst_height, 0);
  av_opt_set_int(c.sws_, "dst_format", AV_PIX_FMT_NV12, 0);
  av_opt_set_int(c.sws_, "sws_flags", flags, 0);
  av_opt_set_int(c.sws_, "threads", threads, 0);
  int r = sws_init_context(c.sws_, nullptr, nullptr);
  if (r < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(r, buf, sizeof buf);
    return base::Err(fmt::format("sws_init_context: {}", buf));
  }
  // Full-range RGB in, BT.709 studio-range YCbCr out, as the encoders' output types declare.
  const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(c.sws_, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
  c.src_height_ = src_height;
  c.src_ = av_frame_alloc();
  if (!c.src_) return base::Err("av_frame_alloc failed");
  c.src_->format = AV_PIX_FMT_BGR0;
  c.src_->width = static_cast<int>(src_width);
  c.src_->height = static_cast<int>(src_height);
  return c;
}

Nv12Converter::Nv12Converter(Nv12Converter&& o) noexcept
    : sws_(std::exchange(o.sws_, nullptr)), src_(std::exchange(o.src_, nullptr)), src_height_(o.src_height_) {}

Nv12Converter& Nv12Converter::operator=(Nv12Converter&& o) noexcept {
  if (this != &o) {
    if (sws_) sws_freeContext(sws_);
    if (src_) av_frame_free(&src_);
    sws_ = std::exchange(o.sws_, nullptr);
    src_ = std::exchange(o.src_, nullptr);
    src_height_ = o.src_height_;
  }
  return *this;
}

Nv12Converter::~Nv12Converter() {
  if (sws_) sws_freeContext(sws_);
  if (src_) av_frame_free(&src_);
}

base::Status Nv12Converter::convert(const std::uint8_t* bgra, int stride, AVFrame* dst) {
  // The frame interface spreads the work over the scaler's slice threads; sws_scale does not.
  src_->data[0] = const_cast<std::uint8_t*>(bgra);
  src_->linesize[0] = stride;
  int r = sws_scale_frame(sws_, dst, src_);
  if (r < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(r, buf, sizeof buf);
    return base::Err(fmt::format("sws_scale_frame: {}", buf));
  }
  return base::ok();
}

}  // namespace gpu_pipeline
