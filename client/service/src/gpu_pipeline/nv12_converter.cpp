#include "gpu_pipeline/nv12_converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "media/av_error.h"
#include "media/scaler.h"

namespace gpu_pipeline {
namespace {

// Rectangles smaller than this are converted on the calling thread: waking the slice threads costs
// more than they save.
constexpr std::int64_t kThreadedPixels = 256 * 1024;
constexpr std::int32_t kColumns = 16;

base::Result<SwsContext*> make_scaler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width,
                                      std::uint32_t dst_height, unsigned threads) {
  // Same size: a plain colour conversion; scaling: bilinear keeps text legible at low cost.
  const int flags = (src_width == dst_width && src_height == dst_height) ? SWS_POINT : SWS_BILINEAR;
  const media::ScalerShape shape{static_cast<int>(src_width),
                                 static_cast<int>(src_height),
                                 AV_PIX_FMT_BGR0,
                                 static_cast<int>(dst_width),
                                 static_cast<int>(dst_height),
                                 AV_PIX_FMT_NV12,
                                 flags};
  SwsContext* sws = nullptr;
  VR_TRY(sws, media::make_scaler(shape, threads));
  // Full-range RGB in, BT.709 studio-range YCbCr out, as the encoders' output types declare.
  const int* coeffs = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, coeffs, 1, coeffs, 0, 0, 1 << 16, 1 << 16);
  return sws;
}

}  // namespace

base::Result<Nv12Converter> Nv12Converter::create(std::uint32_t src_width, std::uint32_t src_height,
                                                  std::uint32_t dst_width, std::uint32_t dst_height) {
  Nv12Converter c;
  VR_TRY(c.sws_, make_scaler(src_width, src_height, dst_width, dst_height, media::scaler_threads()));
  c.src_width_ = src_width;
  c.src_height_ = src_height;
  c.dst_width_ = dst_width;
  c.dst_height_ = dst_height;
  c.src_ = av_frame_alloc();
  c.dst_part_ = av_frame_alloc();
  if (!c.src_ || !c.dst_part_) return base::Err("av_frame_alloc failed");
  c.src_->format = AV_PIX_FMT_BGR0;
  c.src_->width = static_cast<int>(src_width);
  c.src_->height = static_cast<int>(src_height);
  c.src_->buf[0] = media::borrowed_buffer();
  if (!c.src_->buf[0]) return base::Err("av_buffer_create failed");
  return c;
}

Nv12Converter::Nv12Converter(Nv12Converter&& o) noexcept { *this = std::move(o); }

Nv12Converter& Nv12Converter::operator=(Nv12Converter&& o) noexcept {
  if (this != &o) {
    release();
    sws_ = std::exchange(o.sws_, nullptr);
    src_ = std::exchange(o.src_, nullptr);
    dst_part_ = std::exchange(o.dst_part_, nullptr);
    src_width_ = o.src_width_;
    src_height_ = o.src_height_;
    dst_width_ = o.dst_width_;
    dst_height_ = o.dst_height_;
    region_scalers_ = std::exchange(o.region_scalers_, {});
    uses_ = o.uses_;
  }
  return *this;
}

Nv12Converter::~Nv12Converter() { release(); }

void Nv12Converter::release() {
  if (sws_) sws_freeContext(sws_);
  sws_ = nullptr;
  for (auto& p : region_scalers_)
    if (p.sws) sws_freeContext(p.sws);
  region_scalers_ = {};
  if (src_) av_frame_free(&src_);
  if (dst_part_) av_frame_free(&dst_part_);
}

base::Status Nv12Converter::convert(const std::uint8_t* bgra, int stride, AVFrame* dst) {
  // The frame interface spreads the work over the scaler's slice threads; sws_scale does not.
  src_->data[0] = const_cast<std::uint8_t*>(bgra);
  src_->linesize[0] = stride;
  src_->width = static_cast<int>(src_width_);
  src_->height = static_cast<int>(src_height_);
  int r = sws_scale_frame(sws_, dst, src_);
  if (r < 0) return base::Err(fmt::format("sws_scale_frame: {}", media::av_error_text(r)));
  return base::ok();
}

platform::x11::Rect Nv12Converter::converted_bounds(const platform::x11::Rect& r) const {
  const auto w = static_cast<std::int32_t>(src_width_), h = static_cast<std::int32_t>(src_height_);
  std::int32_t x0 = std::clamp(r.x, 0, w), y0 = std::clamp(r.y, 0, h);
  std::int32_t x1 = std::clamp(r.x + r.width, 0, w), y1 = std::clamp(r.y + r.height, 0, h);
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  // Columns in whole vector widths: the scaler's stores run past the end of a row.
  x0 &= ~(kColumns - 1);
  y0 &= ~1;
  x1 = std::min((x1 + kColumns - 1) & ~(kColumns - 1), w);
  y1 = std::min((y1 + 1) & ~1, h);
  return {x0, y0, x1 - x0, y1 - y0};
}

namespace {

// Moves rows of an NV12 picture within it: the rows of m.to take those dy below, luma and chroma.
// Row by row, in the order that reads each row before anything overwrites it.
void move_rows(AVFrame* f, const platform::x11::Move& m) {
  const auto width = static_cast<std::size_t>(m.to.width);
  for (int plane = 0; plane < 2; ++plane) {
    const int y0 = plane ? m.to.y / 2 : m.to.y, rows = plane ? m.to.height / 2 : m.to.height;
    const int dy = plane ? m.dy / 2 : m.dy;
    std::uint8_t* base = f->data[plane] + m.to.x;
    const int ls = f->linesize[plane];
    for (int i = 0; i < rows; ++i) {
      const int y = dy > 0 ? y0 + i : y0 + rows - 1 - i;
      std::memmove(base + static_cast<std::ptrdiff_t>(y) * ls, base + static_cast<std::ptrdiff_t>(y + dy) * ls, width);
    }
  }
}

bool within(const platform::x11::Rect& in, const platform::x11::Rect& r) {
  return in.x >= r.x && in.y >= r.y && in.x + in.width <= r.x + r.width && in.y + in.height <= r.y + r.height;
}

}  // namespace

base::Status Nv12Converter::convert_parts(const std::uint8_t* bgra, int stride,
                                          std::span<const platform::x11::Rect> rects, AVFrame* dst,
                                          std::span<const platform::x11::Move> moves) {
  const bool same_size = src_width_ == dst_width_ && src_height_ == dst_height_;
  if (dst->format != AV_PIX_FMT_NV12 || dst->width != static_cast<int>(dst_width_) ||
      dst->height != static_cast<int>(dst_height_) || !dst->buf[0]) {
    av_frame_unref(dst);
    dst->format = AV_PIX_FMT_NV12;
    dst->width = static_cast<int>(dst_width_);
    dst->height = static_cast<int>(dst_height_);
    int r = av_frame_get_buffer(dst, 0);
    if (r < 0) return base::Err(fmt::format("av_frame_get_buffer NV12: {}", media::av_error_text(r)));
    return convert(bgra, stride, dst);
  }
  if (!same_size) return convert(bgra, stride, dst);
  const auto w = static_cast<std::int32_t>(src_width_), h = static_cast<std::int32_t>(src_height_);
  for (const auto& rect : rects) {
    const auto r = converted_bounds(rect);
    if (r.width == w && r.height == h) return convert(bgra, stride, dst);
  }
  // Only moves that keep to the picture and to one part, in whole chroma pairs, are taken.
  auto usable = [&](const platform::x11::Move& m) {
    const auto& t = m.to;
    const bool even = ((t.x | t.y | t.width | t.height | m.dy) & 1) == 0;
    const bool inside = t.x >= 0 && t.width > 0 && t.x + t.width <= w && t.height > 0 &&
                        std::min(t.y, t.y + m.dy) >= 0 && std::max(t.y, t.y + m.dy) + t.height <= h;
    return even && inside && m.dy != 0 && std::any_of(rects.begin(), rects.end(), [&](const auto& r) {
             return within(t, r) && within({t.x, t.y + m.dy, t.width, t.height}, r);
           });
  };
  // Moves first, while the rows they take still hold the picture before; those of one part
  // move the same way, in rising rows: upwards in that order, downwards in the other.
  for (const auto& m : moves)
    if (m.dy > 0 && usable(m)) move_rows(dst, m);
  for (auto it = moves.rbegin(); it != moves.rend(); ++it)
    if (it->dy < 0 && usable(*it)) move_rows(dst, *it);
  auto convert_rect = [&](const platform::x11::Rect& rect) -> base::Status {
    const auto r = converted_bounds(rect);
    if (r.width == 0) return base::ok();
    return convert_part(bgra, stride, r, dst);
  };
  for (const auto& rect : rects) {
    // What of the part no move covers: the rows between moves, and the columns beside them.
    std::int32_t y = rect.y;
    for (const auto& m : moves) {
      const auto& t = m.to;
      if (!usable(m) || !within(t, rect) || t.y < y) continue;
      if (t.y > y) VR_TRY_STATUS(convert_rect({rect.x, y, rect.width, t.y - y}));
      if (t.x > rect.x) VR_TRY_STATUS(convert_rect({rect.x, t.y, t.x - rect.x, t.height}));
      if (t.x + t.width < rect.x + rect.width)
        VR_TRY_STATUS(convert_rect({t.x + t.width, t.y, rect.x + rect.width - t.x - t.width, t.height}));
      y = t.y + t.height;
    }
    if (y < rect.y + rect.height) VR_TRY_STATUS(convert_rect({rect.x, y, rect.width, rect.y + rect.height - y}));
  }
  return base::ok();
}

base::Status Nv12Converter::convert_part(const std::uint8_t* bgra, int stride, const platform::x11::Rect& r,
                                         AVFrame* dst) {
  RegionScaler* part = nullptr;
  for (auto& p : region_scalers_)
    if (p.sws && p.width == r.width && p.height == r.height) part = &p;
  if (!part) {
    part = &region_scalers_[0];
    for (auto& p : region_scalers_)
      if (!p.sws || p.used < part->used) part = &p;
    if (part->sws) sws_freeContext(part->sws);
    *part = {};
    const bool big = std::int64_t(r.width) * r.height >= kThreadedPixels;
    VR_TRY(part->sws, make_scaler(static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height),
                                  static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height),
                                  big ? media::scaler_threads() : 1));
    part->width = r.width;
    part->height = r.height;
  }
  part->used = ++uses_;
  // Views of the part in both pictures: even x and y keep each chroma pair whole.
  src_->data[0] = const_cast<std::uint8_t*>(bgra) + static_cast<std::ptrdiff_t>(r.y) * stride + r.x * 4;
  src_->linesize[0] = stride;
  src_->width = r.width;
  src_->height = r.height;
  AVFrame* view = dst_part_;
  view->format = AV_PIX_FMT_NV12;
  view->width = r.width;
  view->height = r.height;
  view->buf[0] = av_buffer_ref(dst->buf[0]);
  if (!view->buf[0]) return base::Err("av_buffer_ref failed");
  view->data[0] = dst->data[0] + static_cast<std::ptrdiff_t>(r.y) * dst->linesize[0] + r.x;
  view->data[1] = dst->data[1] + static_cast<std::ptrdiff_t>(r.y / 2) * dst->linesize[1] + r.x;
  view->linesize[0] = dst->linesize[0];
  view->linesize[1] = dst->linesize[1];
  int res = sws_scale_frame(part->sws, view, src_);
  av_frame_unref(view);
  if (res < 0) return base::Err(fmt::format("sws_scale_frame: {}", media::av_error_text(res)));
  return base::ok();
}

}  // namespace gpu_pipeline
