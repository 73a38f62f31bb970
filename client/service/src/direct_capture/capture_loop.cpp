#include "direct_capture/capture_loop.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "base/ascii.h"
#include "direct_capture/direct_capture.h"
#include "logging/log.h"
#include "platform/fs.h"

namespace direct_capture {
namespace {

using namespace std::chrono_literals;
using gpu_pipeline::GpuPipeline;
using gpu_pipeline::Size;
using gpu_pipeline::VideoCodec;
using Clock = base::Clock;
using TimePoint = base::SteadyClock::time_point;
using Duration = base::SteadyClock::duration;

constexpr std::string_view kTarget = "velmora_host::direct_capture";

constexpr std::uint32_t kMaxFps = 120;
constexpr std::uint32_t kMaxBitrate = 200000;
constexpr std::uint32_t kGdiFps = 30;
constexpr std::uint32_t kGdiBitrate = 15000;
constexpr Duration kStarvationLimit = 2s;
constexpr Duration kFirstProbeInterval = 5s;
constexpr Duration kMaxProbeInterval = 60s;
constexpr Duration kNormalDesktopHeadStart = 4600ms;
constexpr std::uint32_t kHealthProbeMs = 150;
constexpr Duration kErrorPause = 100ms;
constexpr Duration kStuckPause = 1s;
constexpr std::uint32_t kStuckErrors = 29;
constexpr Duration kGdiErrorLogEvery = 5s;
constexpr std::uint32_t kNamedSwitchAttempts = 3;
constexpr Duration kScreenSaverSpacing = 10s;
constexpr Duration kHwUpgradePeriod = 15s;
constexpr Duration kRetryFailedRebuild = 5s;
constexpr Duration kRepaintAfter = 2s;
constexpr Duration kStatsEvery = 30s;

std::uint32_t clamp_u32(std::int64_t v, std::uint32_t hi) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, hi));
}

std::uint64_t interval_us(std::uint32_t fps) { return 1'000'000u / std::max<std::uint32_t>(fps, 1); }

using base::iequals;

bool is_screen_saver(std::string_view name) { return iequals(name, "screen-saver") || iequals(name, "screensaver"); }

void write_encoder_info(const std::string& name) {
  const char* pd = std::getenv("ProgramData");
  if (!pd || !*pd) return;
  auto path = std::filesystem::path(pd) / "VelmoraRemote" / "encoder_info.txt";
  // Only into the real product folder, never through a link standing in its place.
  if (!platform::check_real_dir(path.parent_path(), ::geteuid())) return;
  (void)platform::write_file_atomic(path, name, 0644);
}

class Loop {
 public:
  Loop(FrameSink& sink, const LoopArgs& a, CaptureBackend& b) : sink_(sink), args_(a), backend_(b) {}
  base::Status run();

 private:
  struct Rebuilt {
    std::unique_ptr<GpuPipeline> pipeline;
    std::string error;
    bool created = false;  // creation succeeded (the error, if any, is the access test's)
  };

  TimePoint now() const { return Clock::steady_now(); }
  void sleep_for(Duration d) { backend_.sleep_until(now() + d); }
  std::uint32_t read_bitrate() const {
    return clamp_u32(static_cast<std::int32_t>(args_.bitrate_kbps->load(std::memory_order_relaxed)), kMaxBitrate);
  }
  std::uint32_t read_fps() const {
    return clamp_u32(static_cast<std::int32_t>(args_.fps->load(std::memory_order_relaxed)), kMaxFps);
  }

  base::Result<std::unique_ptr<GpuPipeline>> create(bool duplication, std::uint32_t fps, std::uint32_t kbps,
                                                    VideoCodec codec, const std::optional<Size>& output);
  Rebuilt rebuild(VideoCodec codec, const std::optional<Size>& output);
  void commit(std::unique_ptr<GpuPipeline> p);
  void check_codec_of_new_pipeline();
  void apply_fps(std::uint32_t fps);
  void stop_log();

  void step_recovery();
  void step_codec();
  void step_bitrate();
  void step_fps();
  bool step_output_size();
  void step_pacing();
  bool decide_gdi();
  bool starvation_switch();
  bool restore_probe();
  void hw_upgrade();
  base::Result<std::optional<gpu_pipeline::EncodedOutput>> capture(bool gdi);
  enum class Next { Continue, Stop };
  Next handle_error(const base::Err& error);
  Next deliver(gpu_pipeline::EncodedOutput out);

  FrameSink& sink_;
  const LoopArgs& args_;
  CaptureBackend& backend_;

  std::unique_ptr<GpuPipeline> pipeline_;
  std::unique_ptr<gdi_capture::GdiCapture> gdi_;
  bool gdi_mode_ = false;
  VideoCodec codec_ = VideoCodec::H264;
  std::uint32_t applied_bitrate_ = 1;
  std::uint32_t applied_fps_ = 1;
  std::uint64_t interval_us_ = 1'000'000;
  std::uint32_t target_bitrate_ = 1;  // this iteration's targets before the GDI caps
  std::uint32_t target_fps_ = 1;
  std::optional<Size> output_request_;
  Size native_{0, 0};

  TimePoint next_deadline_{};
  TimePoint step_start_{};
  TimePoint pipeline_start_{};
  TimePoint last_delivered_{};
  std::optional<TimePoint> sw_since_;
  std::optional<TimePoint> gdi_since_;
  std::optional<TimePoint> last_gdi_error_log_;
  TimePoint stats_timer_{};
  TimePoint window_start_{};
  std::optional<std::pair<TimePoint, VideoCodec>> failed_codec_;
  std::optional<std::pair<TimePoint, Size>> failed_resize_;
  std::optional<TimePoint> last_dismissal_;

  std::uint64_t frames_sent_ = 0;
  std::uint64_t window_submitted_ = 0;
  std::uint64_t window_encoded_ = 0;
  std::uint32_t consecutive_errors_ = 0;
  std::uint32_t switch_attempts_ = 0;
  double capture_rate_ = 0.0;
  double encode_rate_ = 0.0;
  Duration probe_interval_ = kFirstProbeInterval;
  bool idr_pending_ = false;
};

base::Result<std::unique_ptr<GpuPipeline>> Loop::create(bool duplication, std::uint32_t fps, std::uint32_t kbps,
                                                        VideoCodec codec, const std::optional<Size>& output) {
  gpu_pipeline::PipelineOptions o;
  o.fps = fps;
  o.bitrate_kbps = kbps;
  o.output_limit = output;
  o.codec = codec;
  o.use_duplication = duplication;
  VR_TRY(auto p, backend_.create_pipeline(o));
  VR_TRY_STATUS(check_pipeline_output(*p, output, args_.pinned_codec));
  return p;
}

// Drops the current pipeline first: only one encoder session is open at a time.
Loop::Rebuilt Loop::rebuild(VideoCodec codec, const std::optional<Size>& output) {
  pipeline_.reset();
  Rebuilt r;
  auto p = create(true, applied_fps_, applied_bitrate_, codec, output);
  if (!p.ok()) {
    r.error = p.error();
    return r;
  }
  r.created = true;
  auto t = (*p)->test_desktop_access();
  if (!t.ok()) {
    r.error = t.error();
    return r;
  }
  r.pipeline = std::move(*p);
  return r;
}

void Loop::commit(std::unique_ptr<GpuPipeline> p) {
  pipeline_ = std::move(p);
  if (!pipeline_->encoder().hardware) sw_since_ = now();
  pipeline_start_ = now();
}

// Every pipeline an unpinned capture builds is held to the codec it asked for, as at first start:
// an encoder that fell back to another codec locks the session to H.264.
void Loop::check_codec_of_new_pipeline() {
  if (args_.pinned_codec || !pipeline_) return;
  if (pipeline_->encoder().codec == codec_) return;
  VLOG_WARN(kTarget, "Requested codec {} initialized as {}; locking the session to H.264",
            gpu_pipeline::display_name(codec_), gpu_pipeline::display_name(pipeline_->encoder().codec));
  backend_.lock_h264_for_session();
  codec_ = VideoCodec::H264;
}

void Loop::apply_fps(std::uint32_t fps) {
  applied_fps_ = fps;
  interval_us_ = interval_us(fps);
  next_deadline_ = now();
  if (pipeline_) pipeline_->update_frame_rate(fps);
}

void Loop::stop_log() { VLOG_INFO(kTarget, "Direct capture loop ended after {} frames", frames_sent_); }

base::Status Loop::run() {
  // Set-up.
  VLOG_INFO(kTarget, "Direct capture: initializing GPU pipeline ({}fps, {}kbps)...", args_.initial_fps,
            args_.bitrate_kbps->load());
  const std::uint32_t fps = clamp_u32(args_.initial_fps, kMaxFps);
  const std::uint32_t kbps = clamp_u32(args_.bitrate_kbps->load(), kMaxBitrate);
  codec_ = args_.pinned_codec ? *args_.pinned_codec : backend_.selected_codec();
  VLOG_INFO(kTarget, "Direct capture encode codec: {}", gpu_pipeline::display_name(codec_));
  target_fps_ = fps;
  target_bitrate_ = kbps;

  bool started_gdi = false;
  auto first = create(true, fps, kbps, codec_, args_.exact_output);
  if (first.ok()) {
    pipeline_ = std::move(*first);
  } else if (is_desktop_switch_error(first.kind())) {
    VLOG_WARN(kTarget, "XShm pipeline creation failed ({}); starting encoder-only XGetImage fallback", first.error());
    auto g = backend_.create_gdi_capture();
    if (!g.ok()) return base::Err(fmt::format("XGetImage fallback initialization failed: {}", g.error()));
    gdi_ = std::move(*g);
    auto gp = create(false, std::min(fps, kGdiFps), std::min(kbps, kGdiBitrate), codec_, args_.exact_output);
    if (!gp.ok()) return base::Err(fmt::format("Failed to create encoder-only XGetImage pipeline: {}", gp.error()));
    pipeline_ = std::move(*gp);
    VLOG_INFO(kTarget, "Initial XGetImage fallback ready: {}x{} while XShm is unavailable", gdi_->width(), gdi_->height());
    started_gdi = true;
    gdi_mode_ = true;
  } else {
    return base::Err(fmt::format("Failed to create GPU pipeline: {}", first.error()));
  }
  check_codec_of_new_pipeline();
  applied_fps_ = started_gdi ? std::min(fps, kGdiFps) : fps;
  applied_bitrate_ = started_gdi ? std::min(kbps, kGdiBitrate) : kbps;
  VLOG_INFO(kTarget, "Direct capture GPU pipeline ready: {}x{} @ {}fps, {}kbps, encoder={}",
            pipeline_->encode_width(), pipeline_->encode_height(), applied_fps_, applied_bitrate_,
            pipeline_->encoder().name);
  native_ = {pipeline_->encode_width(), pipeline_->encode_height()};
  write_encoder_info(pipeline_->encoder().name);

  const TimePoint t0 = now();
  next_deadline_ = step_start_ = pipeline_start_ = last_delivered_ = stats_timer_ = window_start_ = t0;
  if (!pipeline_->encoder().hardware) sw_since_ = t0;

  if (!started_gdi) {
    auto access = pipeline_->test_desktop_access();
    if (access.ok()) {
      pipeline_start_ = now();
      backend_.invalidate_desktop();
      VLOG_INFO(kTarget, "Direct capture: forced initial desktop refresh");
    } else if (is_desktop_switch_error(access.kind())) {
      VLOG_WARN(kTarget, "XShm start failed ({}), switching to XGetImage fallback immediately", access.error());
      gdi_since_ = now();
      auto g = backend_.create_gdi_capture();
      if (!g.ok()) {
        VLOG_WARN(kTarget, "XGetImage fallback also failed: {}", g.error());
        return base::Err(fmt::format("Both XShm and XGetImage failed: {}", g.error()));
      }
      gdi_ = std::move(*g);
      VLOG_INFO(kTarget, "XGetImage fallback initialized: {}x{}", gdi_->width(), gdi_->height());
      const std::uint32_t gdi_kbps = std::min(applied_bitrate_, kGdiBitrate);
      if (gdi_kbps != applied_bitrate_) {
        auto r = pipeline_->set_bitrate(gdi_kbps);
        if (r.ok())
          applied_bitrate_ = gdi_kbps;
        else
          VLOG_WARN(kTarget, "Failed to apply initial XGetImage bitrate cap: {}", r.error());
      }
      const std::uint32_t gdi_fps = std::min(applied_fps_, kGdiFps);
      if (gdi_fps != applied_fps_) apply_fps(gdi_fps);
      gdi_mode_ = true;
    } else {
      return access.err();
    }
  }
  interval_us_ = interval_us(applied_fps_);
  next_deadline_ = now();

  for (;;) {
    if (!args_.running->load()) break;
    step_recovery();
    step_codec();
    step_bitrate();
    step_fps();
    if (step_output_size()) continue;
    step_pacing();
    const bool gdi = decide_gdi();
    const std::uint64_t submitted_before = pipeline_ ? pipeline_->frames_submitted() : 0;
    auto result = capture(gdi);
    if (pipeline_) window_submitted_ += pipeline_->frames_submitted() - std::min(submitted_before, pipeline_->frames_submitted());
    if (!result.ok()) {
      if (handle_error(result.err()) == Next::Stop) break;
      continue;
    }
    if (!result->has_value()) {
      if (now() - last_delivered_ > kRepaintAfter) {
        backend_.invalidate_desktop();
        last_delivered_ = now();
      }
      continue;
    }
    if (deliver(std::move(**result)) == Next::Stop) break;
  }
  stop_log();
  pipeline_.reset();
  gdi_.reset();
  return base::ok();
}

void Loop::step_recovery() {
  if (!args_.recovery_signal->exchange(false) || !pipeline_) return;
  if (force_key_frame(*pipeline_, "shared recovery signal")) {
    VLOG_INFO(kTarget, "Forced IDR requested (shared recovery signal)");
    idr_pending_ = true;
  } else {
    idr_pending_ = false;
  }
}

void Loop::step_codec() {
  const VideoCodec desired = args_.pinned_codec ? *args_.pinned_codec : backend_.selected_codec();
  if (desired == codec_) return;
  if (failed_codec_ && failed_codec_->second == desired && now() - failed_codec_->first < kRetryFailedRebuild) return;
  failed_codec_ = std::make_pair(now(), desired);
  VLOG_INFO(kTarget, "Direct capture: codec change {} -> {}", gpu_pipeline::display_name(codec_),
            gpu_pipeline::display_name(desired));
  auto r = rebuild(desired, output_request_);
  if (r.pipeline) {
    backend_.invalidate_desktop();
    idr_pending_ = force_key_frame(*r.pipeline, "codec-switch pipeline");
    const VideoCodec actual = r.pipeline->encoder().codec;
    codec_ = actual;
    if (actual != desired) {
      VLOG_WARN(kTarget, "Codec-switch requested {} but encoder initialized {}; locking H.264",
                gpu_pipeline::display_name(desired), gpu_pipeline::display_name(actual));
      backend_.lock_h264_for_session();
    }
    commit(std::move(r.pipeline));
    if (actual == desired) failed_codec_.reset();
    return;
  }
  const char* reason;
  if (r.created) {
    VLOG_WARN(kTarget, "Codec-switch pipeline start failed ({}); restoring {}", r.error,
              gpu_pipeline::display_name(codec_));
    reason = "codec-switch fallback pipeline";
  } else {
    VLOG_WARN(kTarget, "Codec-switch pipeline create failed ({}); restoring {}", r.error,
              gpu_pipeline::display_name(codec_));
    reason = "codec-switch restore pipeline";
  }
  auto back = rebuild(codec_, output_request_);
  if (back.pipeline) {
    idr_pending_ = force_key_frame(*back.pipeline, reason);
    commit(std::move(back.pipeline));
    check_codec_of_new_pipeline();
  }
}

void Loop::step_bitrate() {
  target_bitrate_ = read_bitrate();
  const std::uint32_t target = gdi_mode_ ? std::min(target_bitrate_, kGdiBitrate) : target_bitrate_;
  if (target == applied_bitrate_) return;
  VLOG_INFO(kTarget, "Direct capture: bitrate change {}kbps -> {}kbps", applied_bitrate_, target);
  if (!pipeline_) return;
  auto r = pipeline_->set_bitrate(target);
  if (r.ok())
    applied_bitrate_ = target;
  else
    VLOG_WARN(kTarget, "Failed to set bitrate: {}", r.error());
}

void Loop::step_fps() {
  target_fps_ = read_fps();
  const std::uint32_t target = gdi_mode_ ? std::min(target_fps_, kGdiFps) : target_fps_;
  if (target == applied_fps_) return;
  VLOG_INFO(kTarget, "Direct capture: FPS change {} -> {}", applied_fps_, target);
  apply_fps(target);
}

// True when a rebuild was attempted (the iteration ends there).
bool Loop::step_output_size() {
  if (gdi_mode_ || !pipeline_) return false;
  std::optional<Size> target;
  if (args_.adaptive_exact && args_.exact_output) {
    const auto w = static_cast<std::int32_t>(args_.output_width->load());
    const auto h = static_cast<std::int32_t>(args_.output_height->load());
    if (!adaptive_output_allowed(w, h, *args_.exact_output).ok()) return false;
    target = Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  } else if (args_.exact_output) {
    return false;
  } else {
    const auto r = static_cast<std::int32_t>(args_.output_height->load());
    const auto [nw, nh] = native_;
    if (r > 0 && static_cast<std::uint32_t>(r) < nh) {
      std::uint32_t h = std::max<std::uint32_t>(static_cast<std::uint32_t>(r) & ~1u, 2);
      std::uint32_t w = nw;
      if (nh > 2) {
        const std::uint64_t scaled = (static_cast<std::uint64_t>(h) * nw + nh / 2) / nh;
        w = std::max<std::uint32_t>(static_cast<std::uint32_t>(scaled) & ~1u, 2);
      }
      if (Size{w, h} != native_) target = Size{w, h};
    }
  }
  // Compare what a pipeline would produce for the request, so that a request the screen cannot
  // honour (a screen that shrank since the start) never rebuilds on every pass.
  const Size current{pipeline_->encode_width(), pipeline_->encode_height()};
  const Size would = gpu_pipeline::compute_encode_size({pipeline_->capture_width(), pipeline_->capture_height()}, target);
  if (would == current) return false;
  const Size shown = target.value_or(would);
  if (failed_resize_ && failed_resize_->second == shown && now() - failed_resize_->first < kRetryFailedRebuild)
    return false;
  failed_resize_ = std::make_pair(now(), shown);
  VLOG_INFO(kTarget, "Direct capture: output resolution change {}x{} -> {}x{}", current.first, current.second,
            shown.first, shown.second);
  const std::optional<Size> previous = output_request_;
  auto r = rebuild(codec_, target);
  if (r.pipeline) {
    backend_.invalidate_desktop();
    idr_pending_ = force_key_frame(*r.pipeline, "resolution-change pipeline");
    commit(std::move(r.pipeline));
    check_codec_of_new_pipeline();
    failed_resize_.reset();
    output_request_ = target;
    next_deadline_ = now();
  } else {
    VLOG_WARN(kTarget, "Resolution pipeline rebuild failed ({}); restoring {}x{}", r.error, current.first,
              current.second);
    auto back = rebuild(codec_, previous);
    if (back.pipeline) {
      idr_pending_ = force_key_frame(*back.pipeline, "resolution-change restore pipeline");
      commit(std::move(back.pipeline));
      check_codec_of_new_pipeline();
    }
  }
  gdi_mode_ = !pipeline_;
  return true;
}

void Loop::step_pacing() {
  const auto interval = std::chrono::microseconds(interval_us_);
  const TimePoint t = now();
  if (t < next_deadline_) {
    backend_.sleep_until(next_deadline_);
  } else {
    // Missed intervals are skipped, never caught up.
    next_deadline_ += ((t - next_deadline_) / interval) * interval;
  }
  next_deadline_ += interval;
  step_start_ = now();
}

bool Loop::decide_gdi() {
  const bool usable = gdi_mode_ || (pipeline_ && (pipeline_->frame_count() > 0 || pipeline_->has_frame()));
  bool gdi;
  if (usable && gdi_mode_) {
    if (!gdi_since_ || now() - *gdi_since_ >= probe_interval_)
      gdi = restore_probe();
    else
      gdi = true;
  } else if (usable) {
    gdi = false;
  } else if (now() - pipeline_start_ > kStarvationLimit) {
    gdi = starvation_switch();
  } else {
    gdi = false;
  }
  if (!gdi) hw_upgrade();
  gdi_mode_ = gdi || !pipeline_;
  return gdi_mode_;
}

bool Loop::starvation_switch() {
  if (!gdi_) {
    auto g = backend_.create_gdi_capture();
    if (!g.ok()) return false;
    gdi_ = std::move(*g);
  }
  VLOG_WARN(kTarget, "XShm delivered no usable frame in {}; switching to XGetImage capture",
            format_duration(now() - pipeline_start_));
  gdi_since_ = now();
  probe_interval_ = kFirstProbeInterval;
  const std::uint32_t kbps = std::min(target_bitrate_, kGdiBitrate);
  if (kbps != applied_bitrate_ && pipeline_) {
    auto r = pipeline_->set_bitrate(kbps);
    if (r.ok())
      applied_bitrate_ = kbps;
    else
      VLOG_WARN(kTarget, "Failed to apply XGetImage bitrate cap after XShm starvation: {}", r.error());
  }
  const std::uint32_t fps = std::min(target_fps_, kGdiFps);
  if (fps != applied_fps_) apply_fps(fps);
  return true;
}

// True when this pass captures through GDI.
bool Loop::restore_probe() {
  gdi_since_ = now();
  auto fresh = backend_.create_gdi_capture();
  if (!fresh.ok()) {
    VLOG_WARN(kTarget, "Input desktop rebind failed before XShm retry: {}", fresh.error());
    return true;
  }
  auto test = (*fresh)->capture_frame();
  if (!test.ok()) {
    gdi_ = std::move(*fresh);
    return true;
  }
  const std::string name = (*fresh)->desktop_name().value_or("");
  const bool normal = iequals(name, "Default");
  VLOG_INFO(kTarget, "Capture thread rebound to input desktop '{}' (normal={})", name, normal);
  if (is_screen_saver(name) && (!last_dismissal_ || now() - *last_dismissal_ >= kScreenSaverSpacing)) {
    last_dismissal_ = now();
    if (backend_.dismiss_screen_saver())
      VLOG_INFO(kTarget, "Screen-saver desktop dismissed; waiting for the lock screen");
    else
      VLOG_WARN(kTarget, "Failed to dismiss screen-saver desktop with SendInput");
  }
  gdi_ = std::move(*fresh);
  if (!normal) return true;

  // Normal desktop: try duplication again with a fresh encoder.
  pipeline_.reset();
  auto candidate = create(true, target_fps_, target_bitrate_, codec_, output_request_);
  bool committed = false;
  if (candidate.ok()) {
    GpuPipeline& p = **candidate;
    auto access = p.test_desktop_access();
    if (!access.ok()) {
      VLOG_WARN(kTarget, "XShm restore probe failed ({}); keeping XGetImage", access.error());
    } else {
      backend_.invalidate_desktop();
      auto health = p.acquire_frame(false, kHealthProbeMs);
      if (p.has_frame() || (health.ok() && p.frame_count() > 0)) {
        committed = true;
      } else if (!health.ok()) {
        VLOG_WARN(kTarget, "XShm post-start health probe failed ({}); keeping XGetImage", health.error());
      } else if (p.frame_count() == 0) {
        VLOG_WARN(kTarget, "XShm restore delivered no usable start or post-start frame; keeping XGetImage");
      } else {
        VLOG_WARN(kTarget, "XShm restore health state changed before commit; keeping XGetImage");
      }
    }
  }
  if (committed) {
    idr_pending_ = force_key_frame(**candidate, "XShm recovery pipeline");
    pipeline_ = std::move(*candidate);
    pipeline_start_ = now();
    probe_interval_ = kFirstProbeInterval;
    gdi_.reset();
    applied_bitrate_ = target_bitrate_;
    applied_fps_ = target_fps_;
    interval_us_ = interval_us(applied_fps_);
    next_deadline_ = now();
    check_codec_of_new_pipeline();
    const auto& enc = pipeline_->encoder();
    if (!enc.hardware) {
      VLOG_WARN(kTarget, "XShm restored with software encoder '{}'; scheduling HW retry", enc.name);
      sw_since_ = now();
    }
    VLOG_INFO(kTarget, "Restored XShm from XGetImage fallback: {}x{}, encoder={} (hw={})", pipeline_->encode_width(),
              pipeline_->encode_height(), enc.name, enc.hardware);
    return false;
  }
  if (candidate.ok()) candidate->reset();
  const std::uint32_t fps = std::min(target_fps_, kGdiFps);
  const std::uint32_t kbps = std::min(target_bitrate_, kGdiBitrate);
  auto gp = create(false, fps, kbps, codec_, output_request_);
  if (gp.ok()) {
    idr_pending_ = force_key_frame(**gp, "XGetImage fallback pipeline");
    pipeline_ = std::move(*gp);
    check_codec_of_new_pipeline();
    applied_bitrate_ = kbps;
    applied_fps_ = fps;
    interval_us_ = interval_us(fps);
    next_deadline_ = now();
  } else {
    VLOG_WARN(kTarget, "Failed to rebuild encoder-only XGetImage pipeline: {}", gp.error());
  }
  probe_interval_ = std::min(probe_interval_ * 2, kMaxProbeInterval);
  VLOG_WARN(kTarget, "XShm restore attempt failed; next encoder-replacing probe in {}", format_duration(probe_interval_));
  return true;
}

void Loop::hw_upgrade() {
  if (!pipeline_ || pipeline_->encoder().hardware || !sw_since_ || now() - *sw_since_ < kHwUpgradePeriod) return;
  if (!backend_.hardware_encoder_possible()) return;
  sw_since_ = now();
  VLOG_INFO(kTarget, "Attempting HW encoder upgrade (currently SW)...");
  pipeline_.reset();
  auto p = create(true, applied_fps_, applied_bitrate_, codec_, output_request_);
  if (p.ok() && (*p)->encoder().hardware && (*p)->test_desktop_access().ok()) {
    backend_.invalidate_desktop();
    idr_pending_ = force_key_frame(**p, "hardware encoder upgrade");
    VLOG_INFO(kTarget, "HW upgrade: encoder={} (hw={})", (*p)->encoder().name, (*p)->encoder().hardware);
    pipeline_ = std::move(*p);
    pipeline_start_ = now();
    check_codec_of_new_pipeline();
    return;
  }
  if (p.ok()) p->reset();
  VLOG_WARN(kTarget, "HW upgrade failed, recreating SW pipeline...");
  auto sw = create(true, applied_fps_, applied_bitrate_, codec_, output_request_);
  if (sw.ok() && (*sw)->test_desktop_access().ok()) {
    idr_pending_ = force_key_frame(**sw, "software encoder fallback");
    pipeline_ = std::move(*sw);
    pipeline_start_ = now();
    check_codec_of_new_pipeline();
  }
}

base::Result<std::optional<gpu_pipeline::EncodedOutput>> Loop::capture(bool gdi) {
  if (!pipeline_) return base::Err("GPU pipeline not available (awaiting XShm restore)");
  if (!gdi) return pipeline_->acquire_frame(true, 0);
  // A failing fallback grabber is handled as a desktop switch: a fresh grabber follows the desktop.
  if (!gdi_) return base::Err(base::ErrorKind::desktop_switched, "XGetImage capture not initialized");
  auto frame = gdi_->capture_frame();
  if (!frame.ok())
    return base::Err(base::ErrorKind::desktop_switched, fmt::format("XGetImage capture failed: {}", frame.error()));
  return pipeline_->encode_bgra_frame(*frame);
}

Loop::Next Loop::handle_error(const base::Err& err) {
  const std::string& error = err.text;
  if (gdi_mode_) {
    if (!last_gdi_error_log_ || now() - *last_gdi_error_log_ >= kGdiErrorLogEvery) {
      VLOG_WARN(kTarget, "XGetImage mode error (rate-limited): {}", error);
      last_gdi_error_log_ = now();
    }
    if (++consecutive_errors_ > kStuckErrors) {
      VLOG_WARN(kTarget, "Capture stuck (~3s, likely login screen or display switch active). Waiting for desktop to switch back...");
      consecutive_errors_ = 0;
      sleep_for(kStuckPause);
    } else {
      sleep_for(kErrorPause);
    }
    return Next::Continue;
  }
  if (err.kind != base::ErrorKind::desktop_switched) {
    VLOG_WARN(kTarget, "Capture error: {}", error);
    sleep_for(kErrorPause);
    return Next::Continue;
  }
  // The desktop went away: follow it with the fallback grabber, keeping the encoder.
  ++switch_attempts_;
  VLOG_WARN(kTarget, "Desktop switch detected (attempt {}): {}", switch_attempts_, error);
  auto fresh = backend_.create_gdi_capture();
  if (!fresh.ok()) {
    VLOG_WARN(kTarget, "Login screen bind failed: {}", fresh.error());
    gdi_mode_ = false;
    sleep_for(kErrorPause);
    return Next::Continue;
  }
  auto test = (*fresh)->capture_frame();
  if (!test.ok()) {
    VLOG_WARN(kTarget, "Login screen XGetImage test capture failed: {}", test.error());
    gdi_mode_ = false;
    sleep_for(kErrorPause);
    return Next::Continue;
  }
  bool normal = false;
  if (switch_attempts_ <= kNamedSwitchAttempts) {
    auto name = (*fresh)->desktop_name();
    normal = name && iequals(*name, "Default");
  }
  gdi_ = std::move(*fresh);
  probe_interval_ = kFirstProbeInterval;
  const TimePoint t = now();
  gdi_since_ = (normal && t.time_since_epoch() >= kNormalDesktopHeadStart) ? t - kNormalDesktopHeadStart : t;
  if (pipeline_) {
    idr_pending_ = force_key_frame(*pipeline_, "secure desktop transition");
    VLOG_INFO(kTarget, "Login screen XGetImage capture active; preserving encoder {}", pipeline_->encoder().name);
  } else {
    idr_pending_ = false;
  }
  gdi_mode_ = true;
  sleep_for(kErrorPause);
  return Next::Continue;
}

Loop::Next Loop::deliver(gpu_pipeline::EncodedOutput out) {
  const TimePoint t = now();
  const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(t - step_start_).count();
  switch_attempts_ = 0;
  consecutive_errors_ = 0;
  last_delivered_ = t;
  if (out.data.empty()) return Next::Continue;

  auto& cur = pipeline_->cursor();
  capture_receiver::EncodedFrame f;
  if (cur.shape_changed) {
    cur.shape_changed = false;
    f.cursor_shape = cur.shape;
    f.cursor_shape_changed = true;
  }
  auto put_shape_back = [&] {
    if (f.cursor_shape_changed && !cur.shape.empty()) cur.shape_changed = true;
  };

  ++window_encoded_;
  const double window = std::chrono::duration<double>(t - window_start_).count();
  if (window >= 1.0) {
    capture_rate_ = static_cast<double>(window_submitted_) / window;
    encode_rate_ = static_cast<double>(window_encoded_) / window;
    window_submitted_ = window_encoded_ = 0;
    window_start_ = t;
  }

  if (idr_pending_) {
    if (!out.keyframe) {
      put_shape_back();
      return Next::Continue;
    }
    idr_pending_ = false;
  }

  f.data = std::move(out.data);
  f.cursor_x = cur.x;
  f.cursor_y = cur.y;
  f.cursor_visible = cur.visible;
  f.cursor_shape_type = static_cast<std::uint8_t>(cur.shape_type);
  f.cursor_hotspot_x = static_cast<std::uint16_t>(cur.hotspot_x);
  f.cursor_hotspot_y = static_cast<std::uint16_t>(cur.hotspot_y);
  f.cursor_shape_width = static_cast<std::uint16_t>(cur.shape_width);
  f.cursor_shape_height = static_cast<std::uint16_t>(cur.shape_height);
  f.timestamp_us = out.timestamp_us;
  f.capture_fps = capture_rate_;
  f.encode_fps = encode_rate_;
  f.latency_us = static_cast<std::uint32_t>(std::clamp<std::int64_t>(latency, 0, UINT32_MAX));
  f.is_keyframe = out.keyframe;

  switch (sink_.try_send(std::move(f))) {
    case capture_receiver::SendStatus::Sent:
      ++frames_sent_;
      break;
    case capture_receiver::SendStatus::Closed:
      VLOG_INFO(kTarget, "Direct capture: frame channel closed, stopping");
      return Next::Stop;
    case capture_receiver::SendStatus::Full:
      put_shape_back();
      if (force_key_frame(*pipeline_, "capture congestion recovery")) {
        VLOG_WARN(kTarget, "Direct capture congested; waiting for a fresh IDR");
        idr_pending_ = true;
      } else {
        VLOG_WARN(kTarget, "Direct capture congested; IDR request unavailable, continuing without a permanent IDR wait");
        idr_pending_ = false;
      }
      break;
  }
  if (now() - stats_timer_ >= kStatsEvery) {
    VLOG_INFO(kTarget, "Direct capture: {} frames sent, encoder={}", frames_sent_, pipeline_->encoder().name);
    stats_timer_ = now();
  }
  return Next::Continue;
}

}  // namespace

base::Status run_capture_loop(FrameSink& sink, const LoopArgs& args, CaptureBackend& backend) {
  Loop loop(sink, args, backend);
  return loop.run();
}

bool is_desktop_switch_error(base::ErrorKind kind) {
  return kind == base::ErrorKind::desktop_switched || kind == base::ErrorKind::access_lost;
}

base::Status check_pipeline_output(const GpuPipeline& p, const std::optional<Size>& exact,
                                   const std::optional<VideoCodec>& pinned) {
  if (pinned && *pinned != p.encoder().codec)
    return base::Err(fmt::format("Pinned capture codec {} initialized as {}", gpu_pipeline::display_name(*pinned),
                                 gpu_pipeline::display_name(p.encoder().codec)));
  if (exact && (exact->first != p.encode_width() || exact->second != p.encode_height()))
    return base::Err(fmt::format("Exact GameStream output requested {}x{} but capture pipeline produced {}x{}",
                                 exact->first, exact->second, p.encode_width(), p.encode_height()));
  return base::ok();
}

bool force_key_frame(GpuPipeline& p, std::string_view reason) {
  auto r = p.force_key_frame();
  if (r.ok()) {
    VLOG_DEBUG(kTarget, "Forced IDR requested: {}", reason);
    return true;
  }
  VLOG_WARN(kTarget, "Forced IDR request failed ({}): {}", reason, r.error());
  return false;
}

}  // namespace direct_capture
