#include "capture_helper/capture_loop.h"

#include <fmt/format.h>

#include <filesystem>

#include "capture_helper/frame_record.h"
#include "direct_capture/capture_loop.h"
#include "logging/log.h"
#include "platform/fs.h"

namespace capture_helper {

using base::SteadyClock;
using gpu_pipeline::GpuPipeline;
using std::chrono::milliseconds;
using Clock = base::Clock;
using Pipeline = std::unique_ptr<GpuPipeline>;

base::Result<Pipeline> create_exact_pipeline(direct_capture::CaptureBackend& backend, bool duplication,
                                             std::uint32_t fps, std::uint32_t bitrate_kbps,
                                             gpu_pipeline::VideoCodec codec, const ExactSize& exact) {
  gpu_pipeline::PipelineOptions o;
  o.fps = fps;
  o.bitrate_kbps = bitrate_kbps;
  o.codec = codec;
  o.use_duplication = duplication;
  if (exact) o.output_limit = *exact;
  auto p = backend.create_pipeline(o);
  if (!p) return p.err();
  const char* what = duplication ? "capture pipeline" : "GDI capture pipeline";
  const auto& got = **p;
  if (got.encoder().codec != codec)
    return base::Err(fmt::format("Requested {} but {} produced {}; refusing mixed bitstream",
                                 gpu_pipeline::display_name(codec), what, gpu_pipeline::display_name(got.encoder().codec)));
  if (exact && (exact->first != got.encode_width() || exact->second != got.encode_height()))
    return base::Err(fmt::format("Exact GameStream output requested {}x{} but {} produced {}x{}", exact->first,
                                 exact->second, what, got.encode_width(), got.encode_height()));
  return std::move(*p);
}

namespace {

class Loop {
 public:
  Loop(FrameWriter& out, const LoopEnv& env, gpu_pipeline::VideoCodec codec, const ExactSize& exact, std::uint32_t fps,
       Cells cells)
      : out_(out), env_(env), b_(*env.backend), codec_(codec), exact_(exact), fps_(fps), cells_(std::move(cells)) {}

  base::Status run();

 private:
  enum class Mode { duplication, gdi };
  using Step = base::Result<std::optional<gpu_pipeline::EncodedOutput>>;

  SteadyClock::time_point now() const { return Clock::steady_now(); }
  void pause(milliseconds d) { b_.sleep_until(now() + d); }
  void pause(std::chrono::microseconds d) { b_.sleep_until(now() + d); }
  void nudge() { b_.invalidate_desktop(); }
  bool switch_desktop() { return env_.switch_to_input_desktop ? env_.switch_to_input_desktop() : false; }
  base::Result<Pipeline> build(bool duplication) {
    return create_exact_pipeline(b_, duplication, fps_, bitrate_, codec_, exact_);
  }
  void store_size(const GpuPipeline& p) {
    cells_.screen_width->store(p.encode_width());
    cells_.screen_height->store(p.encode_height());
  }
  void apply_requests();
  // False when a write failed: the loop ends.
  bool write_record(const gpu_pipeline::EncodedOutput& frame, std::uint32_t latency_us);
  void desktop_switch(const std::string& e);
  // Leaves an error text in `end_` when the loop must end.
  void fallback_to_gdi();
  void gdi_error(const std::string& e);
  bool restore_duplication();
  Step gdi_capture_step();

  FrameWriter& out_;
  const LoopEnv& env_;
  direct_capture::CaptureBackend& b_;
  gpu_pipeline::VideoCodec codec_;
  ExactSize exact_;
  std::uint32_t fps_;
  Cells cells_;

  Pipeline pipeline_;
  Mode mode_ = Mode::duplication;
  std::unique_ptr<gdi_capture::GdiCapture> gdi_;
  std::uint32_t bitrate_ = 0;
  std::uint32_t refused_bitrate_ = 0;  // a refused value is tried once, not on every pass
  std::chrono::microseconds interval_{};
  std::uint64_t records_ = 0;
  std::uint32_t passes_ = 0;
  std::uint32_t switch_attempts_ = 0;
  std::uint32_t failures_ = 0;
  SteadyClock::time_point stats_time_;
  SteadyClock::time_point last_frame_;
  std::optional<SteadyClock::time_point> built_at_;
  std::optional<SteadyClock::time_point> restore_probe_;
  std::optional<std::string> end_;
};

void Loop::apply_requests() {
  if (cells_.force_idr->exchange(false)) {
    auto r = pipeline_->force_key_frame();
    if (!r) VLOG_WARN(kTarget, "Force-IDR request failed: {}", r.error());
  }
  const std::uint32_t b = cells_.target_bitrate_kbps->load();
  if (b != refused_bitrate_) refused_bitrate_ = 0;
  if (b != 0 && b != bitrate_ && b != refused_bitrate_) {
    VLOG_INFO(kTarget, "Bitrate change requested: {}kbps -> {}kbps", bitrate_, b);
    auto r = pipeline_->set_bitrate(b);
    if (r) {
      bitrate_ = b;
      VLOG_INFO(kTarget, "Bitrate changed to {}kbps", b);
    } else {
      refused_bitrate_ = b;
      VLOG_WARN(kTarget, "Failed to set bitrate: {}", r.error());
    }
  }
  const std::uint32_t f = cells_.target_fps->load();
  if (f >= 1 && f <= 120 && f != fps_) {
    VLOG_INFO(kTarget, "FPS change requested: {} -> {}", fps_, f);
    fps_ = f;
    interval_ = std::chrono::microseconds(1'000'000 / f);
    pipeline_->update_frame_rate(f);
    VLOG_INFO(kTarget, "FPS changed to {} (frame interval: {})", f, direct_capture::format_duration(interval_));
  }
}

bool Loop::write_record(const gpu_pipeline::EncodedOutput& frame, std::uint32_t latency_us) {
  auto& cur = pipeline_->cursor();
  FrameHeader h;
  // A pipeline with no recorded start (every GDI one) has no time line to give.
  h.timestamp_us = pipeline_->start_time() ? frame.timestamp_us : 0;
  h.payload_len = static_cast<std::uint32_t>(frame.data.size());
  h.keyframe = frame.keyframe ? 1 : 0;
  h.latency_us = latency_us;
  h.cursor_x = cur.x;
  h.cursor_y = cur.y;
  h.cursor_visible = cur.visible ? 1 : 0;
  h.shape_type = static_cast<std::uint8_t>(cur.shape_type);
  h.hotspot_x = static_cast<std::uint16_t>(cur.hotspot_x);
  h.hotspot_y = static_cast<std::uint16_t>(cur.hotspot_y);
  h.shape_width = static_cast<std::uint16_t>(cur.shape_width);
  h.shape_height = static_cast<std::uint16_t>(cur.shape_height);
  std::vector<std::uint8_t> shape;
  if (cur.shape_changed) {
    cur.shape_changed = false;
    shape = cur.shape;
    h.shape_present = 1;
    h.shape_len = static_cast<std::uint32_t>(shape.size());
  }
  const auto head = encode_frame_header(h);
  if (!out_.write(head)) {
    VLOG_WARN(kTarget, "Failed to write header, client disconnected?");
    return false;
  }
  if (!out_.write(frame.data)) {
    VLOG_WARN(kTarget, "Failed to write frame data");
    return false;
  }
  if (h.shape_follows()) {
    if (!out_.write(shape)) {
      VLOG_WARN(kTarget, "Failed to write cursor shape data");
      return false;
    }
    if (records_ % 600 == 0)
      VLOG_DEBUG(kTarget, "Sent cursor shape: {}x{}, type={}, {} bytes", h.shape_width, h.shape_height, h.shape_type,
                 h.shape_len);
  }
  return true;
}

void Loop::desktop_switch(const std::string& e) {
  ++switch_attempts_;
  if (!built_at_) {
    failures_ = 0;
  } else if (now() - *built_at_ < std::chrono::seconds(1)) {
    ++failures_;
  } else {
    failures_ = 0;
  }
  VLOG_WARN(kTarget, "Desktop switched, attempt {} - error: {}", switch_attempts_, e);
  pause(milliseconds(200));
  if (switch_desktop()) VLOG_INFO(kTarget, "Switched to new desktop, attempting capture...");
  if (switch_attempts_ <= 1) {
    auto p = build(true);
    if (!p) {
      VLOG_WARN(kTarget, "Pipeline reinit failed: {}", p.error());
      return;
    }
    auto t = (*p)->test_desktop_access();
    if (!t) {
      VLOG_WARN(kTarget, "Pipeline start failed: {}", t.error());
      return;
    }
    store_size(**p);
    pipeline_.reset();
    pipeline_ = std::move(*p);
    built_at_ = now();
    VLOG_INFO(kTarget, "GPU pipeline reinitialized: {}x{}", pipeline_->encode_width(), pipeline_->encode_height());
    passes_ = 0;
    failures_ = 0;
    return;
  }
  fallback_to_gdi();
}

void Loop::fallback_to_gdi() {
  VLOG_INFO(kTarget, "Forcing GDI fallback after {} failed desktop switch attempts", switch_attempts_);
  auto g = b_.create_gdi_capture();
  if (!g) {
    VLOG_ERROR(kTarget, "GDI capture init failed: {}", g.error());
    if (++failures_ >= 10) end_ = "All capture methods failed";
    return;
  }
  gdi_ = std::move(*g);
  VLOG_INFO(kTarget, "GDI capture initialized: {}x{}", gdi_->width(), gdi_->height());
  restore_probe_ = now();
  switch_attempts_ = 0;
  auto p = build(false);
  if (p) {
    pipeline_ = std::move(*p);
    built_at_ = now();
    VLOG_INFO(kTarget, "Created fresh pipeline for GDI encoding: {}x{}", pipeline_->encode_width(),
              pipeline_->encode_height());
    failures_ = 0;
  } else {
    VLOG_WARN(kTarget, "Failed to create pipeline for GDI encoding: {}", p.error());
  }
  mode_ = Mode::gdi;
}

void Loop::gdi_error(const std::string& e) {
  VLOG_WARN(kTarget, "GDI mode error: {}", e);
  switch_desktop();
  auto g = b_.create_gdi_capture();
  if (g) {
    gdi_ = std::move(*g);
    VLOG_INFO(kTarget, "GDI capture re-initialized: {}x{}", gdi_->width(), gdi_->height());
  } else {
    VLOG_WARN(kTarget, "GDI capture re-init failed: {}", g.error());
  }
  auto p = build(false);
  if (p) {
    pipeline_ = std::move(*p);
    built_at_ = now();
    VLOG_INFO(kTarget, "Recreated encoding pipeline for GDI mode");
  } else {
    VLOG_WARN(kTarget, "Failed to recreate encoding pipeline: {}", p.error());
  }
  if (++failures_ >= 30) {
    VLOG_ERROR(kTarget, "Too many consecutive GDI failures, giving up");
    end_ = "GDI capture failed repeatedly";
    return;
  }
  pause(milliseconds(100));
}

bool Loop::restore_duplication() {
  auto p = build(true);
  if (!p) return false;
  if (!(*p)->test_desktop_access()) return false;
  nudge();
  int tries = 0;
  for (;;) {
    nudge();
    if (tries == 3) return false;
    pause(milliseconds(50));
    ++tries;
    auto f = (*p)->acquire_frame(false, 0);
    if (!f) {
      VLOG_DEBUG(kTarget, "DXGI restore verify failed: {}, staying on GDI", f.error());
      return false;
    }
    if (f->has_value()) break;
  }
  VLOG_INFO(kTarget, "DXGI restore verified with actual frame on attempt {}", tries);
  const auto w = (*p)->encode_width(), h = (*p)->encode_height();
  store_size(**p);
  pipeline_.reset();
  pipeline_ = std::move(*p);
  gdi_.reset();
  if (!pipeline_->encoder().hardware) {
    VLOG_WARN(kTarget, "DXGI restored with software encoder '{}', retrying for hardware...", pipeline_->encoder().name);
    auto again = build(true);
    if (again && (*again)->test_desktop_access()) {
      store_size(**again);
      VLOG_INFO(kTarget, "Recreated pipeline: {} (hw: {})", (*again)->encoder().name, (*again)->encoder().hardware);
      pipeline_ = std::move(*again);
    }
  }
  VLOG_INFO(kTarget, "Restored DXGI capture from GDI fallback: {}x{}, encoder: {} (hw: {})", w, h,
            pipeline_->encoder().name, pipeline_->encoder().hardware);
  mode_ = Mode::duplication;
  return true;
}

Loop::Step Loop::gdi_capture_step() {
  if (!restore_probe_ || now() - *restore_probe_ >= std::chrono::seconds(5)) {
    restore_probe_ = now();
    if (restore_duplication()) return pipeline_->acquire_frame(false, 0);
  }
  if (!gdi_) return base::Err("GDI capture not initialized");
  auto img = gdi_->capture_frame();
  if (!img) return base::Err(fmt::format("GDI capture failed: {}", img.error()));
  return pipeline_->encode_bgra_frame(*img);
}

base::Status Loop::run() {
  bitrate_ = cells_.target_bitrate_kbps->load();
  interval_ = std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps_, 1));
  VLOG_INFO(kTarget, "Initializing GPU pipeline with bitrate={}kbps...", bitrate_);
  auto first = build(true);
  if (!first) return first.err();
  pipeline_ = std::move(*first);
  VLOG_INFO(kTarget, "GPU pipeline initialized: {}x{} @ {}fps, {}kbps, encoder: {}", pipeline_->encode_width(),
            pipeline_->encode_height(), fps_, bitrate_, pipeline_->encoder().name);
  if (!env_.product_dir.empty()) {
    const auto& name = pipeline_->encoder().name;
    (void)platform::write_file_atomic(std::filesystem::path(env_.product_dir) / "encoder_info.txt", name, 0644);
  }
  store_size(*pipeline_);
  auto primed = pipeline_->test_desktop_access();
  if (!primed) {
    // The display may be between states at the start: follow it and carry on as after a switch,
    // rather than spending one of the start-up's three strikes.
    if (primed.kind() != base::ErrorKind::desktop_switched && primed.kind() != base::ErrorKind::access_lost)
      return primed;
    switch_attempts_ = 1;
    VLOG_WARN(kTarget, "Desktop switched, attempt {} - error: {}", switch_attempts_, primed.error());
    switch_desktop();
    fallback_to_gdi();
    if (end_) return base::Err(*end_);
  }
  stats_time_ = now();
  last_frame_ = now();

  while (cells_.running->load()) {
    apply_requests();
    const auto t0 = now();
    Step step = mode_ == Mode::gdi ? gdi_capture_step() : pipeline_->acquire_frame(false, 0);
    if (step && step->has_value()) {
      const auto& frame = **step;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now() - t0).count();
      const auto latency = static_cast<std::uint32_t>(static_cast<std::uint32_t>(us / 1'000'000) * 1'000'000u +
                                                      static_cast<std::uint32_t>(us % 1'000'000));
      switch_attempts_ = 0;
      last_frame_ = now();
      if (!frame.data.empty()) {
        if (!write_record(frame, latency)) break;
        ++records_;
        if (now() - stats_time_ >= std::chrono::seconds(30)) {
          VLOG_INFO(kTarget, "Sent {} frames, last frame {} bytes (keyframe: {})", records_, frame.data.size(),
                    frame.keyframe);
          stats_time_ = now();
        }
      }
      ++passes_;
      failures_ = 0;
    } else if (step) {
      pause(interval_ / 2);
      if (++passes_ >= 11) {
        switch_attempts_ = 0;
        failures_ = 0;
      }
      if (now() - last_frame_ > std::chrono::seconds(2)) {
        nudge();
        last_frame_ = now();
        VLOG_DEBUG(kTarget, "Forced desktop refresh (no frames for 2s)");
      }
    } else {
      const std::string e = step.error();
      if (mode_ == Mode::gdi) {
        gdi_error(e);
      } else if (e.find("Desktop switched") != std::string::npos || step.kind() == base::ErrorKind::desktop_switched) {
        desktop_switch(e);
      } else {
        VLOG_WARN(kTarget, "Capture error: {}", e);
        pause(milliseconds(100));
      }
      if (end_) return base::Err(*end_);
    }
  }
  VLOG_INFO(kTarget, "Capture stopped after {} frames", records_);
  return base::ok();
}

}  // namespace

base::Status run_capture_loop(FrameWriter& out, const LoopEnv& env, gpu_pipeline::VideoCodec codec,
                              const ExactSize& exact, std::uint32_t fps, Cells cells) {
  try {
    Loop loop(out, env, codec, exact, fps, std::move(cells));
    return loop.run();
  } catch (const std::exception& e) {
    return base::Err(fmt::format("Capture loop failed: {}", e.what()));
  } catch (...) {
    return base::Err("Capture loop failed");
  }
}

}  // namespace capture_helper
