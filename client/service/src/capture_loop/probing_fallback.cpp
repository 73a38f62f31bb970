// The in-process capture's way to the grabber and back.

#include <fmt/format.h>

#include "base/ascii.h"
#include "capture_loop/fallbacks.h"
#include "logging/log.h"

namespace capture_loop {
namespace {

using namespace std::chrono_literals;

constexpr Duration kStarvationLimit = 2s;
constexpr Duration kFirstProbeInterval = 5s;
constexpr Duration kMaxProbeInterval = 60s;
constexpr Duration kNormalDesktopHeadStart = 4600ms;
constexpr std::uint32_t kHealthProbeMs = 150;
constexpr Duration kErrorPause = 100ms;
constexpr Duration kStuckPause = 1s;
constexpr std::uint32_t kStuckErrors = 29;
constexpr Duration kErrorLogEvery = 5s;
constexpr std::uint32_t kNamedSwitchAttempts = 3;
constexpr Duration kScreenSaverSpacing = 10s;
constexpr Duration kHwUpgradePeriod = 15s;

bool is_normal_desktop(std::string_view name) { return base::iequals(name, "default"); }
bool is_screen_saver(std::string_view name) {
  return base::iequals(name, "screen-saver") || base::iequals(name, "screensaver");
}

}  // namespace

base::Status ProbingFallback::start(Loop& loop) {
  const auto& T = loop.policy.target;
  const std::uint32_t fps = loop.rates.applied_fps;
  const std::uint32_t kbps = loop.rates.applied_bitrate;
  bool started_grabbing = false;
  auto first = loop.build(true, fps, kbps);
  if (first.ok()) {
    loop.pipeline = std::move(*first);
  } else if (is_desktop_switch_error(first.kind())) {
    VLOG_WARN(T, "XShm pipeline creation failed ({}); starting encoder-only XGetImage fallback", first.error());
    auto g = loop.backend.create_gdi_capture();
    if (!g.ok()) return base::Err(fmt::format("XGetImage fallback initialization failed: {}", g.error()));
    loop.grabber = std::move(*g);
    auto gp = loop.build(false, std::min(fps, kGrabberFps), std::min(kbps, kGrabberBitrate));
    if (!gp.ok()) return base::Err(fmt::format("Failed to create encoder-only XGetImage pipeline: {}", gp.error()));
    loop.pipeline = std::move(*gp);
    VLOG_INFO(T, "Initial XGetImage fallback ready: {}x{} while XShm is unavailable", loop.grabber->width(),
              loop.grabber->height());
    started_grabbing = true;
    loop.mode = Mode::grabber;
  } else {
    return base::Err(fmt::format("Failed to create GPU pipeline: {}", first.error()));
  }
  loop.checked_new_pipeline();
  if (started_grabbing) loop.rates.took(loop, std::min(fps, kGrabberFps), std::min(kbps, kGrabberBitrate));
  auto& p = *loop.pipeline;
  VLOG_INFO(T, "Direct capture GPU pipeline ready: {}x{} @ {}fps, {}kbps, encoder={}", p.encode_width(),
            p.encode_height(), loop.rates.applied_fps, loop.rates.applied_bitrate, p.encoder().name);
  loop.native = {p.encode_width(), p.encode_height()};
  write_encoder_info(product_dir_, p.encoder().name);

  const TimePoint t0 = loop.now();
  loop.rates.next_deadline = loop.step_start = pipeline_start_ = loop.last_frame = t0;
  loop.delivery.start(t0);
  if (!p.encoder().hardware) sw_since_ = t0;

  if (!started_grabbing) {
    auto access = p.test_desktop_access();
    if (access.ok()) {
      pipeline_start_ = loop.now();
      loop.nudge();
      VLOG_INFO(T, "Direct capture: forced initial desktop refresh");
    } else if (is_desktop_switch_error(access.kind())) {
      VR_TRY_STATUS(grab_at_start(loop, access.err()));
    } else {
      return access.err();
    }
  }
  loop.rates.took(loop, loop.rates.applied_fps, loop.rates.applied_bitrate);
  return base::ok();
}

// The duplication pipeline stays and is fed the grabber's frames.
base::Status ProbingFallback::grab_at_start(Loop& loop, const base::Err& access) {
  const auto& T = loop.policy.target;
  VLOG_WARN(T, "XShm start failed ({}), switching to XGetImage fallback immediately", access.text);
  grabbing_since_ = loop.now();
  auto g = loop.backend.create_gdi_capture();
  if (!g.ok()) {
    VLOG_WARN(T, "XGetImage fallback also failed: {}", g.error());
    return base::Err(fmt::format("Both XShm and XGetImage failed: {}", g.error()));
  }
  loop.grabber = std::move(*g);
  VLOG_INFO(T, "XGetImage fallback initialized: {}x{}", loop.grabber->width(), loop.grabber->height());
  auto& rates = loop.rates;
  const std::uint32_t kbps = std::min(rates.applied_bitrate, kGrabberBitrate);
  if (kbps != rates.applied_bitrate) {
    auto r = loop.pipeline->set_bitrate(kbps);
    if (r.ok())
      rates.applied_bitrate = kbps;
    else
      VLOG_WARN(T, "Failed to apply initial XGetImage bitrate cap: {}", r.error());
  }
  const std::uint32_t fps = std::min(rates.applied_fps, kGrabberFps);
  if (fps != rates.applied_fps) rates.apply_fps(loop, fps);
  loop.mode = Mode::grabber;
  return base::ok();
}

void ProbingFallback::committed(Loop& loop) {
  if (!loop.pipeline->encoder().hardware) sw_since_ = loop.now();
  pipeline_start_ = loop.now();
}

void ProbingFallback::unit_arrived(Loop&) {
  switch_attempts_ = 0;
  consecutive_errors_ = 0;
}

void ProbingFallback::decide(Loop& loop) {
  const bool grabbing = loop.mode == Mode::grabber;
  const auto& p = loop.pipeline;
  const bool usable = grabbing || (p && (p->frame_count() > 0 || p->has_frame()));
  bool grab;
  if (usable && grabbing) {
    if (!grabbing_since_ || loop.now() - *grabbing_since_ >= probe_interval_)
      grab = restore_probe(loop);
    else
      grab = true;
  } else if (usable) {
    grab = false;
  } else if (loop.now() - pipeline_start_ > kStarvationLimit) {
    grab = starvation_switch(loop);
  } else {
    grab = false;
  }
  if (!grab) hw_upgrade(loop);
  loop.mode = grab || !loop.pipeline ? Mode::grabber : Mode::duplication;
}

bool ProbingFallback::starvation_switch(Loop& loop) {
  const auto& T = loop.policy.target;
  if (!loop.grabber) {
    auto g = loop.backend.create_gdi_capture();
    if (!g.ok()) return false;
    loop.grabber = std::move(*g);
  }
  VLOG_WARN(T, "XShm delivered no usable frame in {}; switching to XGetImage capture",
            format_duration(loop.now() - pipeline_start_));
  grabbing_since_ = loop.now();
  probe_interval_ = kFirstProbeInterval;
  auto& rates = loop.rates;
  const std::uint32_t kbps = rates.grabber_bitrate();
  if (kbps != rates.applied_bitrate && loop.pipeline) {
    auto r = loop.pipeline->set_bitrate(kbps);
    if (r.ok())
      rates.applied_bitrate = kbps;
    else
      VLOG_WARN(T, "Failed to apply XGetImage bitrate cap after XShm starvation: {}", r.error());
  }
  const std::uint32_t fps = rates.grabber_fps();
  if (fps != rates.applied_fps) rates.apply_fps(loop, fps);
  return true;
}

// True when this pass captures through the grabber.
bool ProbingFallback::restore_probe(Loop& loop) {
  const auto& T = loop.policy.target;
  grabbing_since_ = loop.now();
  auto fresh = loop.backend.create_gdi_capture();
  if (!fresh.ok()) {
    VLOG_WARN(T, "Input desktop rebind failed before XShm retry: {}", fresh.error());
    return true;
  }
  auto test = (*fresh)->capture_frame();
  if (!test.ok()) {
    loop.grabber = std::move(*fresh);
    return true;
  }
  const std::string name = (*fresh)->desktop_name().value_or("");
  const bool normal = is_normal_desktop(name);
  VLOG_INFO(T, "Capture thread rebound to input desktop '{}' (normal={})", name, normal);
  if (is_screen_saver(name) && (!last_dismissal_ || loop.now() - *last_dismissal_ >= kScreenSaverSpacing)) {
    last_dismissal_ = loop.now();
    if (loop.backend.dismiss_screen_saver())
      VLOG_INFO(T, "Screen-saver desktop dismissed; waiting for the lock screen");
    else
      VLOG_WARN(T, "Failed to dismiss screen-saver desktop with XTest");
  }
  loop.grabber = std::move(*fresh);
  if (!normal) return true;

  // Normal desktop: try duplication again with a fresh encoder.
  auto& rates = loop.rates;
  loop.pipeline.reset();
  auto candidate = loop.build(true, rates.target_fps, rates.target_bitrate);
  bool committed = false;
  if (candidate.ok()) {
    gpu_pipeline::GpuPipeline& p = **candidate;
    auto access = p.test_desktop_access();
    if (!access.ok()) {
      VLOG_WARN(T, "XShm restore probe failed ({}); keeping XGetImage", access.error());
    } else {
      loop.nudge();
      auto health = p.acquire_frame(false, kHealthProbeMs);
      if (p.has_frame() || (health.ok() && p.frame_count() > 0)) {
        committed = true;
      } else if (!health.ok()) {
        VLOG_WARN(T, "XShm post-start health probe failed ({}); keeping XGetImage", health.error());
      } else if (p.frame_count() == 0) {
        VLOG_WARN(T, "XShm restore delivered no usable start or post-start frame; keeping XGetImage");
      } else {
        VLOG_WARN(T, "XShm restore health state changed before commit; keeping XGetImage");
      }
    }
  }
  if (committed) {
    loop.expect_key_frame(loop.force_key_frame(**candidate, "XShm recovery pipeline"));
    loop.pipeline = std::move(*candidate);
    pipeline_start_ = loop.now();
    probe_interval_ = kFirstProbeInterval;
    loop.grabber.reset();
    rates.took(loop, rates.target_fps, rates.target_bitrate);
    loop.checked_new_pipeline();
    const auto& enc = loop.pipeline->encoder();
    if (!enc.hardware) {
      VLOG_WARN(T, "XShm restored with software encoder '{}'; scheduling HW retry", enc.name);
      sw_since_ = loop.now();
    }
    VLOG_INFO(T, "Restored XShm from XGetImage fallback: {}x{}, encoder={} (hw={})", loop.pipeline->encode_width(),
              loop.pipeline->encode_height(), enc.name, enc.hardware);
    return false;
  }
  if (candidate.ok()) candidate->reset();
  const std::uint32_t fps = rates.grabber_fps();
  const std::uint32_t kbps = rates.grabber_bitrate();
  auto gp = loop.build(false, fps, kbps);
  if (gp.ok()) {
    loop.expect_key_frame(loop.force_key_frame(**gp, "XGetImage fallback pipeline"));
    loop.pipeline = std::move(*gp);
    loop.checked_new_pipeline();
    rates.took(loop, fps, kbps);
  } else {
    VLOG_WARN(T, "Failed to rebuild encoder-only XGetImage pipeline: {}", gp.error());
  }
  probe_interval_ = std::min(probe_interval_ * 2, kMaxProbeInterval);
  VLOG_WARN(T, "XShm restore attempt failed; next encoder-replacing probe in {}", format_duration(probe_interval_));
  return true;
}

// The screen only changed size: it is still there to duplicate, so a pipeline at its new size
// takes over at once (a session of fixed size gets it scaled into that size), without the
// grabber and its restore probes. False when that pipeline cannot start.
bool ProbingFallback::follow_resize(Loop& loop) {
  const auto& T = loop.policy.target;
  auto& rates = loop.rates;
  // One encoder at a time: the old one was made for a picture that is gone.
  loop.pipeline.reset();
  auto p = loop.build(true, rates.target_fps, rates.target_bitrate);
  if (!p.ok()) {
    VLOG_WARN(T, "XShm pipeline for the resized screen failed: {}", p.error());
    return false;
  }
  if (auto access = (*p)->test_desktop_access(); !access.ok()) {
    VLOG_WARN(T, "XShm pipeline for the resized screen failed its access test: {}", access.error());
    return false;
  }
  loop.nudge();
  loop.expect_key_frame(loop.force_key_frame(**p, "resized screen"));
  loop.pipeline = std::move(*p);
  loop.mode = Mode::duplication;
  pipeline_start_ = loop.now();
  rates.took(loop, rates.target_fps, rates.target_bitrate);
  loop.checked_new_pipeline();
  if (!loop.pipeline->encoder().hardware) sw_since_ = loop.now();
  const auto& q = *loop.pipeline;
  VLOG_INFO(T, "Screen resized to {}x{}; capture rebuilt at once, encoding {}x{}", q.capture_width(),
            q.capture_height(), q.encode_width(), q.encode_height());
  return true;
}

void ProbingFallback::hw_upgrade(Loop& loop) {
  const auto& T = loop.policy.target;
  auto& p = loop.pipeline;
  if (!p || p->encoder().hardware || !sw_since_ || loop.now() - *sw_since_ < kHwUpgradePeriod) return;
  // One look a period, also on a machine where no hardware encoder can exist: not one every tick.
  sw_since_ = loop.now();
  if (!loop.backend.hardware_encoder_possible()) return;
  VLOG_INFO(T, "Attempting HW encoder upgrade (currently SW)...");
  p.reset();
  const auto& rates = loop.rates;
  auto up = loop.build(true, rates.applied_fps, rates.applied_bitrate);
  if (up.ok() && (*up)->encoder().hardware && (*up)->test_desktop_access().ok()) {
    loop.nudge();
    loop.expect_key_frame(loop.force_key_frame(**up, "hardware encoder upgrade"));
    VLOG_INFO(T, "HW upgrade: encoder={} (hw={})", (*up)->encoder().name, (*up)->encoder().hardware);
    p = std::move(*up);
    pipeline_start_ = loop.now();
    loop.checked_new_pipeline();
    return;
  }
  if (up.ok()) up->reset();
  VLOG_WARN(T, "HW upgrade failed, recreating SW pipeline...");
  auto sw = loop.build(true, rates.applied_fps, rates.applied_bitrate);
  if (sw.ok() && (*sw)->test_desktop_access().ok()) {
    loop.expect_key_frame(loop.force_key_frame(**sw, "software encoder fallback"));
    p = std::move(*sw);
    pipeline_start_ = loop.now();
    loop.checked_new_pipeline();
  }
}

std::optional<std::string> ProbingFallback::failed(Loop& loop, const base::Err& err) {
  const auto& T = loop.policy.target;
  const std::string& error = err.text;
  if (loop.mode == Mode::grabber) {
    if (!last_error_log_ || loop.now() - *last_error_log_ >= kErrorLogEvery) {
      VLOG_WARN(T, "XGetImage mode error (rate-limited): {}", error);
      last_error_log_ = loop.now();
    }
    if (++consecutive_errors_ > kStuckErrors) {
      VLOG_WARN(
          T,
          "Capture stuck (~3s, likely login screen or display switch active). Waiting for desktop to switch back...");
      consecutive_errors_ = 0;
      loop.pause(kStuckPause);
    } else {
      loop.pause(kErrorPause);
    }
    return std::nullopt;
  }
  if (err.kind != base::ErrorKind::desktop_switched) {
    VLOG_WARN(T, "Capture error: {}", error);
    loop.pause(kErrorPause);
    return std::nullopt;
  }
  if (loop.pipeline && loop.pipeline->screen_resized() && follow_resize(loop)) return std::nullopt;
  // The desktop went away: follow it with the grabber, keeping the encoder.
  ++switch_attempts_;
  VLOG_WARN(T, "Desktop switch detected (attempt {}): {}", switch_attempts_, error);
  auto fresh = loop.backend.create_gdi_capture();
  if (!fresh.ok()) {
    VLOG_WARN(T, "Login screen bind failed: {}", fresh.error());
    loop.mode = Mode::duplication;
    loop.pause(kErrorPause);
    return std::nullopt;
  }
  auto test = (*fresh)->capture_frame();
  if (!test.ok()) {
    VLOG_WARN(T, "Login screen XGetImage test capture failed: {}", test.error());
    loop.mode = Mode::duplication;
    loop.pause(kErrorPause);
    return std::nullopt;
  }
  bool normal = false;
  if (switch_attempts_ <= kNamedSwitchAttempts) {
    auto name = (*fresh)->desktop_name();
    normal = name && is_normal_desktop(*name);
  }
  loop.grabber = std::move(*fresh);
  probe_interval_ = kFirstProbeInterval;
  const TimePoint t = loop.now();
  grabbing_since_ = (normal && t.time_since_epoch() >= kNormalDesktopHeadStart) ? t - kNormalDesktopHeadStart : t;
  if (loop.pipeline) {
    loop.expect_key_frame(loop.force_key_frame(*loop.pipeline, "secure desktop transition"));
    VLOG_INFO(T, "Login screen XGetImage capture active; preserving encoder {}", loop.pipeline->encoder().name);
  } else {
    loop.expect_key_frame(false);
  }
  loop.mode = Mode::grabber;
  loop.pause(kErrorPause);
  return std::nullopt;
}

}  // namespace capture_loop
