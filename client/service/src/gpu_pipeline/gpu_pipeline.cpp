#include "gpu_pipeline/gpu_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

extern "C" {
#include <libavutil/frame.h>
}

#include "video_codec/log_target.h"
#include "gpu_pipeline/nv12_converter.h"
#include "logging/log.h"
#include "media/av_error.h"
#include "platform/x11/duplication.h"

namespace gpu_pipeline {
namespace {

std::uint32_t even_at_least_2(std::uint32_t v) {
  v &= ~1u;
  return v < 2 ? 2 : v;
}

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

base::Status alloc_nv12(AVFrame* f, std::uint32_t w, std::uint32_t h) {
  av_frame_unref(f);
  f->format = AV_PIX_FMT_NV12;
  f->width = static_cast<int>(w);
  f->height = static_cast<int>(h);
  int r = av_frame_get_buffer(f, 0);
  if (r < 0) return base::Err(fmt::format("av_frame_get_buffer NV12: {}", media::av_error_text(r)));
  return base::ok();
}

class X11Pipeline final : public GpuPipeline {
 public:
  static base::Result<std::unique_ptr<GpuPipeline>> build(const PipelineOptions& o, const PipelineEnv& env);

  base::Status test_desktop_access() override;
  base::Result<std::optional<EncodedOutput>> acquire_frame(bool repeat_last_on_timeout,
                                                           std::uint32_t timeout_ms) override;
  base::Result<std::optional<EncodedOutput>> encode_bgra_frame(const gdi_capture::GdiFrame& frame) override;
  base::Status set_bitrate(std::uint32_t kbps, bool log_refusal) override {
    return encoder_impl_->set_bitrate(kbps, log_refusal);
  }
  void update_frame_rate(std::uint32_t fps) override;
  base::Status force_key_frame() override { return encoder_impl_->request_key_frame(); }
  bool withdraw_repeat() override { return encoder_impl_->withdraw_repeat(); }

 private:
  std::uint64_t elapsed_us() const;
  void update_pointer();
  base::Status convert_frame();
  base::Status process_texture(const std::uint8_t* bgra, int stride);
  // `screen`: the picture is the screen's conversion, so the next grab's damage can say what changed.
  base::Result<std::optional<EncodedOutput>> encode_texture(std::uint64_t timestamp_us, bool screen);
  void mark_changed_blocks();
  encoder::Nv12Frame nv12_view() const;

  std::unique_ptr<platform::x11::Duplication> duplication_;
  std::shared_ptr<std::atomic<bool>> refresh_;
  std::optional<Nv12Converter> converter_;
  FramePtr nv12_;
  bool nv12_whole_ = false;  // nv12_ holds a whole conversion of the duplication's picture
  // Per macroblock of the encode size: 1 where nv12_ is the same as the picture last submitted.
  std::vector<std::uint8_t> unchanged_;
  bool unchanged_known_ = false;  // unchanged_ describes nv12_ against the last submission
  // The last submitted picture was nv12_ converted from the screen, and nothing converted since.
  bool submitted_is_screen_ = false;
  std::uint64_t last_submitted_us_ = 0;
  bool submitted_any_ = false;
  // Last: the encoder shuts down before anything it may still read is released.
  std::unique_ptr<FrameEncoder> encoder_impl_;
};

base::Result<std::unique_ptr<GpuPipeline>> X11Pipeline::build(const PipelineOptions& o, const PipelineEnv& env) {
  std::unique_ptr<X11Pipeline> p(new X11Pipeline());
  if (o.use_duplication) {
    VR_TRY(p->duplication_, platform::x11::Duplication::create(env.display));
    p->capture_width_ = p->duplication_->width();
    p->capture_height_ = p->duplication_->height();
    p->has_duplication_ = true;
  } else {
    auto conn = platform::x11::Connection::open(env.display);
    if (!conn || (*conn)->width() < 1 || (*conn)->height() < 1)
      return base::Err("Failed to get XGetImage desktop dimensions");
    p->capture_width_ = static_cast<std::uint32_t>((*conn)->width());
    p->capture_height_ = static_cast<std::uint32_t>((*conn)->height());
    VLOG_WARN(log_target(), "Building encoder-only XGetImage pipeline at {}x{} (XShm unavailable)", p->capture_width_,
              p->capture_height_);
  }
  auto [ew, eh] = compute_encode_size({p->capture_width_, p->capture_height_}, o.output_limit, o.exact_output);
  p->encode_width_ = ew;
  p->encode_height_ = eh;
  if (ew == p->capture_width_ && eh == p->capture_height_)
    VLOG_INFO(log_target(), "Screen dimensions: {}x{}", p->capture_width_, p->capture_height_);
  else if (ew > p->capture_width_ || eh > p->capture_height_)
    VLOG_INFO(log_target(), "Screen dimensions: {}x{} (capture), encoding scaled to the exact {}x{}", p->capture_width_,
              p->capture_height_, ew, eh);
  else
    VLOG_INFO(log_target(), "Screen dimensions: {}x{} (capture), encoding downscaled to {}x{}", p->capture_width_,
              p->capture_height_, ew, eh);

  VR_TRY(auto conv, Nv12Converter::create(p->capture_width_, p->capture_height_, ew, eh));
  p->converter_.emplace(std::move(conv));
  p->nv12_.reset(av_frame_alloc());
  if (!p->nv12_) return base::Err("av_frame_alloc NV12 failed");
  VR_TRY_STATUS(alloc_nv12(p->nv12_.get(), ew, eh));

  if (!env.encoder_factory) return base::Err("No encoder available");
  EncoderParams params{ew, eh, o.fps, o.bitrate_kbps, o.codec};
  VR_TRY(p->encoder_impl_, env.encoder_factory(params));
  p->encoder_.name = p->encoder_impl_->name();
  p->encoder_.codec = p->encoder_impl_->codec();
  p->encoder_.hardware = p->encoder_impl_->hardware();
  p->encoder_.surface_input = false;
  p->fps_ = o.fps;
  p->gop_frames_ = gop_for(o.fps);
  VLOG_INFO(log_target(),
            "GPU pipeline initialized: capture {}x{} -> encode {}x{} @ {}fps, {}kbps (surface input: {}, async: {})",
            p->capture_width_, p->capture_height_, ew, eh, o.fps, o.bitrate_kbps, p->encoder_.surface_input, false);
  p->refresh_ = env.refresh;
  p->created_at_ = base::Clock::steady_now();
  return std::unique_ptr<GpuPipeline>(std::move(p));
}

std::uint64_t X11Pipeline::elapsed_us() const {
  if (!start_time_) return 0;
  auto now = base::Clock::steady_now();
  if (now < *start_time_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - *start_time_).count());
}

void X11Pipeline::update_pointer() {
  std::int32_t x = 0, y = 0;
  bool visible = false;
  if (duplication_->query_pointer(x, y, visible)) {
    cursor_.x = x;
    cursor_.y = y;
    cursor_.visible = visible;
    if (visible && frame_count_ % 300 == 0) VLOG_DEBUG(log_target(), "Cursor: ({}, {}), visible: {}", x, y, visible);
  }
  platform::x11::PointerShape shape;
  if (duplication_->take_pointer_shape(cursor_.shape, shape)) {
    cursor_.shape_width = shape.width;
    cursor_.shape_height = shape.height;
    cursor_.shape_pitch = shape.width * 4;
    cursor_.shape_type = 2;
    cursor_.hotspot_x = shape.hotspot_x;
    cursor_.hotspot_y = shape.hotspot_y;
    cursor_.shape_valid = true;
    cursor_.shape_changed = true;
    if (frame_count_ % 300 == 0)
      VLOG_DEBUG(log_target(), "Cursor shape: {}x{}, type: {}, hotspot: ({}, {})", shape.width, shape.height, 2,
                 shape.hotspot_x, shape.hotspot_y);
  }
}

void X11Pipeline::mark_changed_blocks() {
  // Only an unscaled picture: a scaled pixel reads a neighbourhood of the screen.
  unchanged_known_ = false;
  if (!submitted_is_screen_ || encode_width_ != capture_width_ || encode_height_ != capture_height_) return;
  const std::size_t cols = encoder::macroblock_columns(encode_width_);
  unchanged_.assign(cols * encoder::macroblock_rows(encode_height_), 1);
  const auto w = static_cast<std::int32_t>(encode_width_), h = static_cast<std::int32_t>(encode_height_);
  for (const auto& r : duplication_->damage()) {
    const std::int32_t x0 = std::clamp(r.x, 0, w), y0 = std::clamp(r.y, 0, h);
    const std::int32_t x1 = std::clamp(r.x + r.width, 0, w), y1 = std::clamp(r.y + r.height, 0, h);
    if (x1 <= x0 || y1 <= y0) continue;
    // The conversion rounds a part out to even rows and columns: within the same blocks.
    for (std::int32_t by = y0 / 16; by <= (y1 - 1) / 16; ++by)
      std::fill_n(unchanged_.begin() + std::ptrdiff_t(std::size_t(by) * cols + std::size_t(x0 / 16)),
                  (x1 - 1) / 16 - x0 / 16 + 1, std::uint8_t{0});
  }
  unchanged_known_ = true;
}

base::Status X11Pipeline::convert_frame() {
  mark_changed_blocks();
  submitted_is_screen_ = false;
  // The NV12 picture persists between grabs: only what the screen changed is converted again,
  // unless the picture does not hold a whole earlier conversion.
  if (nv12_whole_ && av_frame_is_writable(nv12_.get())) {
    VR_TRY_STATUS(converter_->convert_parts(duplication_->data(), duplication_->stride(), duplication_->damage(),
                                            nv12_.get(), duplication_->moves()));
  } else {
    VR_TRY_STATUS(process_texture(duplication_->data(), duplication_->stride()));
  }
  has_frame_ = true;
  return base::ok();
}

base::Status X11Pipeline::process_texture(const std::uint8_t* bgra, int stride) {
  // An encoder that kept a reference to the last picture gets a fresh buffer instead of a
  // picture changing under it.
  nv12_whole_ = false;
  if (!av_frame_is_writable(nv12_.get())) VR_TRY_STATUS(alloc_nv12(nv12_.get(), encode_width_, encode_height_));
  VR_TRY_STATUS(converter_->convert(bgra, stride, nv12_.get()));
  nv12_whole_ = true;
  return base::ok();
}

encoder::Nv12Frame X11Pipeline::nv12_view() const {
  encoder::Nv12Frame f;
  if (unchanged_known_) f.unchanged_blocks = unchanged_.data();
  f.y = nv12_->data[0];
  f.y_stride = nv12_->linesize[0];
  f.uv = nv12_->data[1];
  f.uv_stride = nv12_->linesize[1];
  f.width = encode_width_;
  f.height = encode_height_;
  return f;
}

base::Result<std::optional<EncodedOutput>> X11Pipeline::encode_texture(std::uint64_t timestamp_us, bool screen) {
  // Encoders want strictly increasing times.
  if (submitted_any_ && timestamp_us <= last_submitted_us_) timestamp_us = last_submitted_us_ + 1;
  auto encoded = encoder_impl_->encode(nv12_view(), timestamp_us);
  // Whatever the outcome, the encoder's reference is no longer known to be the picture before.
  unchanged_known_ = false;
  submitted_is_screen_ = encoded.ok() && screen;
  VR_TRY(auto answer, std::move(encoded));
  last_submitted_us_ = timestamp_us;
  submitted_any_ = true;
  ++frames_submitted_;
  if (answer && frame_count_ < 3)
    VLOG_DEBUG(log_target(), "Encoded frame: {} bytes, keyframe={}", answer->data.size(), answer->keyframe);
  return answer;
}

base::Status X11Pipeline::test_desktop_access() {
  start_time_ = base::Clock::steady_now();
  has_frame_ = false;
  frame_count_ = 0;
  frames_converted_ = 0;
  if (!duplication_) return base::Err("XShm capture unavailable for XGetImage pipeline");
  update_pointer();
  auto a = duplication_->acquire(100);
  switch (a.status) {
    case platform::x11::Duplication::Outcome::Frame:
      VR_TRY_STATUS(convert_frame());
      frame_count_ = 1;
      VLOG_INFO(log_target(), "Desktop accessibility test passed; retained initial frame");
      return base::ok();
    case platform::x11::Duplication::Outcome::Timeout:
      VLOG_INFO(log_target(), "Desktop accessibility test passed (no frame yet)");
      return base::ok();
    case platform::x11::Duplication::Outcome::AccessLost:
      screen_resized_ = duplication_->resized();
      return base::Err(base::ErrorKind::desktop_switched, "Desktop switched (display switch or login) - ACCESS_LOST");
    case platform::x11::Duplication::Outcome::Failed: break;
  }
  return base::Err(fmt::format("Desktop test failed: {}", a.error));
}

base::Result<std::optional<EncodedOutput>> X11Pipeline::acquire_frame(bool repeat_last_on_timeout,
                                                                      std::uint32_t timeout_ms) {
  if (!duplication_) return base::Err("XShm capture unavailable for XGetImage pipeline");
  if (refresh_ && refresh_->exchange(false)) duplication_->request_refresh();
  auto a = duplication_->acquire(timeout_ms);
  // The X pointer does not damage the screen, so its state is read on every call.
  if (a.status != platform::x11::Duplication::Outcome::AccessLost) update_pointer();
  switch (a.status) {
    case platform::x11::Duplication::Outcome::Frame: {
      if (frames_converted_ == 0) VLOG_INFO(log_target(), "First frame acquired successfully!");
      VR_TRY_STATUS(convert_frame());
      if (frames_converted_ != std::numeric_limits<std::uint64_t>::max()) ++frames_converted_;
      VR_TRY(auto out, encode_texture(elapsed_us(), true));
      ++frame_count_;
      return out;
    }
    case platform::x11::Duplication::Outcome::AccessLost:
      screen_resized_ = duplication_->resized();
      VLOG_WARN(log_target(), "XShmGetImage lost access to the display after {} frames{}", frame_count_,
                screen_resized_ ? " (the screen changed size)" : "");
      return base::Err(base::ErrorKind::desktop_switched, "Desktop switched (display switch or login)");
    case platform::x11::Duplication::Outcome::Timeout: {
      if (repeat_last_on_timeout && has_frame_) {
        // The same picture again: every block is unchanged when it is what went last.
        if (submitted_is_screen_) {
          unchanged_.assign(encoder::macroblock_columns(encode_width_) * encoder::macroblock_rows(encode_height_), 1);
          unchanged_known_ = true;
        }
        return encode_texture(elapsed_us(), nv12_whole_);
      }
      // A unit the encoder produced earlier but not yet handed out, stamped with the time now.
      VR_TRY(auto out, encoder_impl_->drain_output());
      if (out) out->timestamp_us = elapsed_us();
      return out;
    }
    case platform::x11::Duplication::Outcome::Failed: break;
  }
  VLOG_ERROR(log_target(), "Screen grab returned unknown error after {} frames: {}", frame_count_, a.error);
  return base::Err(a.error);
}

base::Result<std::optional<EncodedOutput>> X11Pipeline::encode_bgra_frame(const gdi_capture::GdiFrame& frame) {
  VR_TRY_STATUS(check_bgra_frame(frame, capture_width_, capture_height_));
  unchanged_known_ = false;
  submitted_is_screen_ = false;
  VR_TRY_STATUS(process_texture(frame.data.data(), frame.stride));
  nv12_whole_ = false;  // another grabber's picture: the next screen grab converts all of it
  has_frame_ = true;
  // A pipeline that never ran the access test (the XGetImage variant) times its pictures from its
  // creation; a constant 0 would give the encoder non-increasing times.
  std::uint64_t ts = elapsed_us();
  if (!start_time_) {
    auto d = base::Clock::steady_now() - created_at_;
    ts = d.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count())
                       : 0;
  }
  return encode_texture(ts, false);
}

void X11Pipeline::update_frame_rate(std::uint32_t fps) {
  fps_ = std::max<std::uint32_t>(fps, 1);
  gop_frames_ = gop_for(fps_);
  encoder_impl_->update_frame_rate(fps_);
}

}  // namespace

Size compute_encode_size(Size capture, std::optional<Size> limit, bool exact) {
  auto [cw, ch] = capture;
  if (exact && limit && limit->first != 0 && limit->second != 0)
    return {even_at_least_2(limit->first), even_at_least_2(limit->second)};
  if (limit && limit->first != 0 && limit->second != 0 && (limit->second < ch || limit->first < cw))
    return {even_at_least_2(std::min(limit->first, cw)), even_at_least_2(std::min(limit->second, ch))};
  return capture;
}

std::uint64_t gop_for(std::uint32_t fps) {
  std::uint64_t g = static_cast<std::uint64_t>(std::max<std::uint32_t>(fps, 1)) * 20;
  return std::min<std::uint64_t>(g, 4294967295u);
}

base::Status check_bgra_frame(const gdi_capture::GdiFrame& f, std::uint32_t cw, std::uint32_t ch) {
  if (f.width < 0 || f.height < 0 || static_cast<std::uint32_t>(f.width) != cw ||
      static_cast<std::uint32_t>(f.height) != ch)
    return base::Err(fmt::format("Dimension mismatch: expected {}x{}, got {}x{}", cw, ch, f.width, f.height));
  if (f.width > 1073741823) return base::Err("BGRA row byte count overflow");
  const std::uint64_t row = static_cast<std::uint64_t>(f.width) * 4;
  if (f.stride < 0 || static_cast<std::uint64_t>(f.stride) < row)
    return base::Err(fmt::format("Invalid BGRA pitch: expected at least {}, got {}", row, f.stride));
  if (f.height == 0) return base::Err("BGRA buffer size overflow");
  const std::uint64_t need = static_cast<std::uint64_t>(f.height - 1) * static_cast<std::uint64_t>(f.stride) + row;
  if (f.data.size() < need)
    return base::Err(fmt::format("BGRA buffer too small: expected at least {}, got {}", need, f.data.size()));
  return base::ok();
}

base::Result<std::unique_ptr<GpuPipeline>> create_pipeline(const PipelineOptions& options, const PipelineEnv& env) {
  return X11Pipeline::build(options, env);
}

}  // namespace gpu_pipeline
