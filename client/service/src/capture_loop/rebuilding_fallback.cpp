// The capture helper's way to the grabber and back.

#include <fmt/format.h>

#include "capture_loop/fallbacks.h"
#include "logging/log.h"

namespace capture_loop {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr Duration kRestoreEvery = 5s;
constexpr int kVerifyTries = 3;
constexpr std::uint32_t kSetupFailures = 10;
constexpr std::uint32_t kGrabberFailures = 30;
constexpr std::uint32_t kQuietPasses = 11;

}  // namespace

void RebuildingFallback::store_size(const gpu_pipeline::GpuPipeline& p) {
  env_.screen_width->store(p.encode_width());
  env_.screen_height->store(p.encode_height());
}

base::Status RebuildingFallback::start(Loop& loop) {
  const auto& T = loop.policy.target;
  VLOG_INFO(T, "Initializing GPU pipeline with bitrate={}kbps...", loop.rates.applied_bitrate);
  auto first = loop.build(true, loop.rates.applied_fps, loop.rates.applied_bitrate);
  if (!first) return first.err();
  loop.pipeline = std::move(*first);
  auto& p = *loop.pipeline;
  VLOG_INFO(T, "GPU pipeline initialized: {}x{} @ {}fps, {}kbps, encoder: {}", p.encode_width(), p.encode_height(),
            loop.rates.applied_fps, loop.rates.applied_bitrate, p.encoder().name);
  loop.native = {p.encode_width(), p.encode_height()};
  write_encoder_info(env_.product_dir, p.encoder().name);
  store_size(p);
  auto primed = p.test_desktop_access();
  if (!primed) {
    // The display may be between states at the start: follow it and carry on as after a switch,
    // rather than spending one of the start-up's three strikes.
    if (!is_desktop_switch_error(primed.kind())) return primed;
    switch_attempts_ = 1;
    VLOG_WARN(T, "Desktop switched, attempt {} - error: {}", switch_attempts_, primed.error());
    switch_desktop();
    fall_back(loop);
    if (end_) return base::Err(*end_);
  }
  loop.delivery.start(loop.now());
  loop.last_frame = loop.now();
  return base::ok();
}

void RebuildingFallback::unit_arrived(Loop&) {
  switch_attempts_ = 0;
  ++passes_;
  failures_ = 0;
}

void RebuildingFallback::nothing_new(Loop&) {
  if (++passes_ >= kQuietPasses) {
    switch_attempts_ = 0;
    failures_ = 0;
  }
}

void RebuildingFallback::decide(Loop& loop) {
  if (env_.input_desktop_changed && env_.input_desktop_changed()) {
    // The old session's display may still answer, with a picture nobody looks at.
    if (loop.mode == Mode::grabber) {
      switch_desktop();
      fall_back(loop);
    } else {
      desktop_switch(loop, "Active session changed");
    }
    return;
  }
  if (loop.mode != Mode::grabber) return;
  if (restore_probe_ && loop.now() - *restore_probe_ < kRestoreEvery) return;
  restore_probe_ = loop.now();
  if (restore(loop)) loop.mode = Mode::duplication;
}

std::optional<std::string> RebuildingFallback::failed(Loop& loop, const base::Err& err) {
  const std::string& e = err.text;
  if (loop.mode == Mode::grabber) {
    grabber_error(loop, e);
  } else if (e.find("Desktop switched") != std::string::npos || err.kind == base::ErrorKind::desktop_switched) {
    desktop_switch(loop, e);
  } else {
    VLOG_WARN(loop.policy.target, "Capture error: {}", e);
    loop.pause(milliseconds(100));
  }
  return end_;
}

void RebuildingFallback::desktop_switch(Loop& loop, const std::string& e) {
  const auto& T = loop.policy.target;
  ++switch_attempts_;
  if (!built_at_) {
    failures_ = 0;
  } else if (loop.now() - *built_at_ < std::chrono::seconds(1)) {
    ++failures_;
  } else {
    failures_ = 0;
  }
  VLOG_WARN(T, "Desktop switched, attempt {} - error: {}", switch_attempts_, e);
  loop.pause(milliseconds(200));
  if (switch_desktop()) VLOG_INFO(T, "Switched to new desktop, attempting capture...");
  if (switch_attempts_ > 1) {
    fall_back(loop);
    return;
  }
  auto p = loop.build(true, loop.rates.applied_fps, loop.rates.applied_bitrate);
  if (!p) {
    VLOG_WARN(T, "Pipeline reinit failed: {}", p.error());
    return;
  }
  auto t = (*p)->test_desktop_access();
  if (!t) {
    VLOG_WARN(T, "Pipeline start failed: {}", t.error());
    return;
  }
  store_size(**p);
  loop.pipeline.reset();
  loop.pipeline = std::move(*p);
  built_at_ = loop.now();
  VLOG_INFO(T, "GPU pipeline reinitialized: {}x{}", loop.pipeline->encode_width(), loop.pipeline->encode_height());
  passes_ = 0;
  failures_ = 0;
}

void RebuildingFallback::fall_back(Loop& loop) {
  const auto& T = loop.policy.target;
  VLOG_INFO(T, "Forcing XGetImage fallback after {} failed desktop switch attempts", switch_attempts_);
  auto g = loop.backend.create_gdi_capture();
  if (!g) {
    VLOG_ERROR(T, "XGetImage capture init failed: {}", g.error());
    if (++failures_ >= kSetupFailures) end_ = "All capture methods failed";
    return;
  }
  loop.grabber = std::move(*g);
  VLOG_INFO(T, "XGetImage capture initialized: {}x{}", loop.grabber->width(), loop.grabber->height());
  restore_probe_ = loop.now();
  switch_attempts_ = 0;
  auto p = loop.build(false, loop.rates.applied_fps, loop.rates.applied_bitrate);
  if (p) {
    loop.pipeline = std::move(*p);
    built_at_ = loop.now();
    VLOG_INFO(T, "Created fresh pipeline for XGetImage encoding: {}x{}", loop.pipeline->encode_width(),
              loop.pipeline->encode_height());
    failures_ = 0;
  } else {
    VLOG_WARN(T, "Failed to create pipeline for XGetImage encoding: {}", p.error());
  }
  loop.mode = Mode::grabber;
}

void RebuildingFallback::grabber_error(Loop& loop, const std::string& e) {
  const auto& T = loop.policy.target;
  VLOG_WARN(T, "XGetImage mode error: {}", e);
  switch_desktop();
  auto g = loop.backend.create_gdi_capture();
  if (g) {
    loop.grabber = std::move(*g);
    VLOG_INFO(T, "XGetImage capture re-initialized: {}x{}", loop.grabber->width(), loop.grabber->height());
  } else {
    VLOG_WARN(T, "XGetImage capture re-init failed: {}", g.error());
  }
  auto p = loop.build(false, loop.rates.applied_fps, loop.rates.applied_bitrate);
  if (p) {
    loop.pipeline = std::move(*p);
    built_at_ = loop.now();
    VLOG_INFO(T, "Recreated encoding pipeline for XGetImage mode");
  } else {
    VLOG_WARN(T, "Failed to recreate encoding pipeline: {}", p.error());
  }
  if (++failures_ >= kGrabberFailures) {
    VLOG_ERROR(T, "Too many consecutive XGetImage failures, giving up");
    end_ = "XGetImage capture failed repeatedly";
    return;
  }
  loop.pause(milliseconds(100));
}

// Back to duplication only once a fresh pipeline has delivered a real frame.
bool RebuildingFallback::restore(Loop& loop) {
  const auto& T = loop.policy.target;
  const auto& rates = loop.rates;
  auto p = loop.build(true, rates.applied_fps, rates.applied_bitrate);
  if (!p) return false;
  if (!(*p)->test_desktop_access()) return false;
  loop.nudge();
  int tries = 0;
  for (;;) {
    loop.nudge();
    if (tries == kVerifyTries) return false;
    loop.pause(milliseconds(50));
    ++tries;
    auto f = (*p)->acquire_frame(false, 0);
    if (!f) {
      VLOG_DEBUG(T, "XShm restore verify failed: {}, staying on XGetImage", f.error());
      return false;
    }
    if (f->has_value()) break;
  }
  VLOG_INFO(T, "XShm restore verified with actual frame on attempt {}", tries);
  const auto w = (*p)->encode_width(), h = (*p)->encode_height();
  store_size(**p);
  loop.pipeline.reset();
  loop.pipeline = std::move(*p);
  loop.grabber.reset();
  if (!loop.pipeline->encoder().hardware) {
    VLOG_WARN(T, "XShm restored with software encoder '{}', retrying for hardware...", loop.pipeline->encoder().name);
    auto again = loop.build(true, rates.applied_fps, rates.applied_bitrate);
    if (again && (*again)->test_desktop_access()) {
      store_size(**again);
      VLOG_INFO(T, "Recreated pipeline: {} (hw: {})", (*again)->encoder().name, (*again)->encoder().hardware);
      loop.pipeline = std::move(*again);
    }
  }
  VLOG_INFO(T, "Restored XShm capture from XGetImage fallback: {}x{}, encoder: {} (hw: {})", w, h,
            loop.pipeline->encoder().name, loop.pipeline->encoder().hardware);
  return true;
}

}  // namespace capture_loop
