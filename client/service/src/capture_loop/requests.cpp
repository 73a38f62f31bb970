// The rate requests of both hosts and the pacing they set.

#include <fmt/format.h>

#include <algorithm>

#include "capture_loop/loop.h"
#include "logging/log.h"

namespace capture_loop {
namespace {

constexpr std::uint32_t kMaxFps = 120;
constexpr std::uint32_t kMaxBitrate = 200000;

std::uint32_t clamp_u32(std::int64_t v, std::uint32_t hi) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, hi));
}

std::chrono::microseconds interval_for(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000u / std::max<std::uint32_t>(fps, 1));
}

}  // namespace

void Rates::init(const RateRules& rules, std::uint32_t fps, std::uint32_t kbps) {
  rules_ = &rules;
  applied_fps = target_fps = rules.clamp ? clamp_u32(fps, kMaxFps) : fps;
  applied_bitrate = target_bitrate = rules.clamp ? clamp_u32(kbps, kMaxBitrate) : kbps;
  interval = interval_for(applied_fps);
}

void Rates::bitrate(Loop& loop) {
  const RateRules& r = *rules_;
  const std::uint32_t raw = loop.cells.bitrate_kbps->load(std::memory_order_relaxed);
  if (raw != refused_bitrate_) refused_bitrate_ = 0;
  std::uint32_t want;
  if (r.clamp) {
    target_bitrate = clamp_u32(static_cast<std::int32_t>(raw), kMaxBitrate);
    want = r.grabber_caps && loop.mode == Mode::grabber ? grabber_bitrate() : target_bitrate;
  } else {
    if (raw == 0) return;
    target_bitrate = want = raw;
  }
  // An encoder that keeps its bitrate refuses every pass: the first refusal of a value is told.
  if (want != told_refusal_) told_refusal_ = 0;
  if (want == applied_bitrate || (refused_bitrate_ != 0 && raw == refused_bitrate_)) return;
  const bool told = want == told_refusal_;
  if (!told) VLOG_INFO(loop.policy.target, fmt::runtime(r.bitrate_change), applied_bitrate, want);
  if (!loop.pipeline) return;
  auto s = loop.pipeline->set_bitrate(want, !told);
  if (s.ok()) {
    applied_bitrate = want;
    told_refusal_ = 0;
    if (!r.bitrate_changed.empty()) VLOG_INFO(loop.policy.target, fmt::runtime(r.bitrate_changed), want);
  } else {
    if (!r.retry_refused_bitrate) refused_bitrate_ = raw;
    if (!told) VLOG_WARN(loop.policy.target, "Failed to set bitrate: {}", s.error());
    told_refusal_ = want;
  }
}

void Rates::fps(Loop& loop) {
  const RateRules& r = *rules_;
  const std::uint32_t raw = loop.cells.fps->load(std::memory_order_relaxed);
  std::uint32_t want;
  if (r.clamp) {
    target_fps = clamp_u32(static_cast<std::int32_t>(raw), kMaxFps);
    want = r.grabber_caps && loop.mode == Mode::grabber ? grabber_fps() : target_fps;
  } else {
    if (raw < 1 || raw > kMaxFps) return;
    target_fps = want = raw;
  }
  if (want == applied_fps) return;
  VLOG_INFO(loop.policy.target, fmt::runtime(r.fps_change), applied_fps, want);
  apply_fps(loop, want);
  if (!r.fps_changed.empty())
    VLOG_INFO(loop.policy.target, fmt::runtime(r.fps_changed), want, format_duration(interval));
}

void Rates::apply_fps(Loop& loop, std::uint32_t f) {
  applied_fps = f;
  interval = interval_for(f);
  next_deadline = loop.now();
  if (loop.pipeline) loop.pipeline->update_frame_rate(f);
}

void Rates::took(Loop& loop, std::uint32_t f, std::uint32_t kbps) {
  applied_fps = f;
  applied_bitrate = kbps;
  told_refusal_ = 0;  // a new encoder's refusal is its own
  interval = interval_for(f);
  next_deadline = loop.now();
}

void Rates::pace(Loop& loop) {
  const TimePoint t = loop.now();
  if (t < next_deadline) {
    loop.backend.sleep_until(next_deadline);
  } else {
    // Missed intervals are skipped, never caught up.
    next_deadline += ((t - next_deadline) / interval) * interval;
  }
  next_deadline += interval;
}

}  // namespace capture_loop
