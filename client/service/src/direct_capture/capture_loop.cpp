#include "direct_capture/capture_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "capture_loop/fallbacks.h"
#include "direct_capture/direct_capture.h"
#include "logging/log.h"

namespace direct_capture {
namespace {

using namespace std::chrono_literals;
using capture_loop::Loop;
using capture_loop::Mode;
using capture_loop::Next;
using capture_loop::TimePoint;
using gpu_pipeline::GpuPipeline;
using gpu_pipeline::Size;
using gpu_pipeline::VideoCodec;

constexpr std::string_view kTarget = "velmora_host::direct_capture";
constexpr auto kRetryFailedRebuild = 5s;

capture_loop::Policy in_process_policy(const LoopArgs& args) {
  capture_loop::Policy p;
  p.target = kTarget;
  p.rates.clamp = true;
  p.rates.retry_refused_bitrate = true;
  p.rates.grabber_caps = true;
  p.rates.bitrate_change = "Direct capture: bitrate change {}kbps -> {}kbps";
  p.rates.fps_change = "Direct capture: FPS change {} -> {}";
  p.paced = true;
  p.repeat_last = true;
  p.wait_for_forced_key_frames = true;
  p.check = [pinned = args.pinned_codec](const GpuPipeline& pipeline, bool, const std::optional<Size>& output) {
    return check_pipeline_output(pipeline, output, pinned);
  };
  p.key_frame_taken = "Forced IDR requested (shared recovery signal)";
  p.key_frame_forced = "Forced IDR requested: {}";
  p.key_frame_failed = "Forced IDR request failed ({}): {}";
  p.stopped = "Direct capture loop ended after {} frames";
  return p;
}

std::string product_dir() {
  const char* pd = std::getenv("ProgramData");
  if (!pd || !*pd) return {};
  return (std::filesystem::path(pd) / "VelmoraRemote").string();
}

// The items of the direct source's frame channel; a full channel is congestion.
class ChannelSink final : public capture_loop::Sink {
 public:
  explicit ChannelSink(FrameSink& sink) : sink_(sink) {}

  Next deliver(Loop& loop, gpu_pipeline::EncodedOutput&& out, std::uint32_t latency_us) override {
    auto& d = loop.delivery;
    auto& cur = loop.pipeline->cursor();
    capture_receiver::EncodedFrame f;
    auto shape = capture_loop::Delivery::take_shape(cur);
    const bool took = shape.has_value();
    if (shape) {
      f.cursor_shape = std::move(*shape);
      f.cursor_shape_changed = true;
    }
    d.encoded(loop.now());
    if (d.idr_pending) {
      if (!out.keyframe) {
        capture_loop::Delivery::put_shape_back(cur, took);
        return Next::go_on;
      }
      d.idr_pending = false;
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
    f.capture_fps = d.capture_rate;
    f.encode_fps = d.encode_rate;
    f.latency_us = latency_us;
    f.is_keyframe = out.keyframe;
    const bool repeat = out.repeat;

    switch (sink_.try_send(std::move(f))) {
      case capture_receiver::SendStatus::Sent: ++d.frames_sent; break;
      case capture_receiver::SendStatus::Closed:
        VLOG_INFO(kTarget, "Direct capture: frame channel closed, stopping");
        return Next::stop;
      case capture_receiver::SendStatus::Full:
        capture_loop::Delivery::put_shape_back(cur, took);
        // A copy of the picture before leaves the stream as if never written: nothing to recover.
        if (repeat && loop.pipeline->withdraw_repeat()) break;
        if (loop.force_key_frame(*loop.pipeline, "capture congestion recovery")) {
          VLOG_WARN(kTarget, "Direct capture congested; waiting for a fresh IDR");
          d.idr_pending = true;
        } else {
          VLOG_WARN(kTarget,
                    "Direct capture congested; IDR request unavailable, continuing without a permanent IDR wait");
          d.idr_pending = false;
        }
        break;
    }
    if (d.stats_due(loop.now()))
      VLOG_INFO(kTarget, "Direct capture: {} frames sent, encoder={}", d.frames_sent, loop.pipeline->encoder().name);
    return Next::go_on;
  }

 private:
  FrameSink& sink_;
};

// The requests that need a new pipeline: the selected codec and the output size.
class Reconfigure {
 public:
  Reconfigure(const LoopArgs& args, CaptureBackend& backend) : args_(args), backend_(backend) {}

  // Every pipeline an unpinned capture builds is held to the codec it asked for, as at first
  // start: an encoder that fell back to another codec locks the session to H.264.
  void check_codec(Loop& loop) {
    if (args_.pinned_codec || !loop.pipeline) return;
    if (loop.pipeline->encoder().codec == loop.codec) return;
    VLOG_WARN(kTarget, "Requested codec {} initialized as {}; locking the session to H.264",
              gpu_pipeline::display_name(loop.codec), gpu_pipeline::display_name(loop.pipeline->encoder().codec));
    backend_.lock_h264_for_session();
    loop.codec = VideoCodec::H264;
  }

  void codec(Loop& loop) {
    const VideoCodec desired = args_.pinned_codec ? *args_.pinned_codec : backend_.selected_codec();
    if (desired == loop.codec) return;
    if (failed_codec_ && failed_codec_->second == desired && loop.now() - failed_codec_->first < kRetryFailedRebuild)
      return;
    failed_codec_ = std::make_pair(loop.now(), desired);
    VLOG_INFO(kTarget, "Direct capture: codec change {} -> {}", gpu_pipeline::display_name(loop.codec),
              gpu_pipeline::display_name(desired));
    auto r = rebuild(loop, desired, loop.output);
    if (r.pipeline) {
      loop.nudge();
      loop.expect_key_frame(loop.force_key_frame(*r.pipeline, "codec-switch pipeline"));
      const VideoCodec actual = r.pipeline->encoder().codec;
      loop.codec = actual;
      if (actual != desired) {
        VLOG_WARN(kTarget, "Codec-switch requested {} but encoder initialized {}; locking H.264",
                  gpu_pipeline::display_name(desired), gpu_pipeline::display_name(actual));
        backend_.lock_h264_for_session();
      }
      loop.commit(std::move(r.pipeline));
      if (actual == desired) failed_codec_.reset();
      return;
    }
    const char* reason;
    if (r.created) {
      VLOG_WARN(kTarget, "Codec-switch pipeline start failed ({}); restoring {}", r.error,
                gpu_pipeline::display_name(loop.codec));
      reason = "codec-switch fallback pipeline";
    } else {
      VLOG_WARN(kTarget, "Codec-switch pipeline create failed ({}); restoring {}", r.error,
                gpu_pipeline::display_name(loop.codec));
      reason = "codec-switch restore pipeline";
    }
    auto back = rebuild(loop, loop.codec, loop.output);
    if (back.pipeline) {
      loop.expect_key_frame(loop.force_key_frame(*back.pipeline, reason));
      loop.commit(std::move(back.pipeline));
      check_codec(loop);
    }
  }

  // True when a rebuild was attempted (the pass ends there).
  bool output_size(Loop& loop) {
    if (loop.mode == Mode::grabber || !loop.pipeline) return false;
    auto target = requested_size(loop);
    if (!target) return false;
    auto& p = *loop.pipeline;
    // Compare what a pipeline would produce for the request, so that a request the screen cannot
    // honour (a screen that shrank since the start) never rebuilds on every pass.
    const Size current{p.encode_width(), p.encode_height()};
    const Size would =
        gpu_pipeline::compute_encode_size({p.capture_width(), p.capture_height()}, *target, loop.output_exact);
    if (would == current) return false;
    const Size shown = target->value_or(would);
    if (failed_resize_ && failed_resize_->second == shown && loop.now() - failed_resize_->first < kRetryFailedRebuild)
      return false;
    failed_resize_ = std::make_pair(loop.now(), shown);
    VLOG_INFO(kTarget, "Direct capture: output resolution change {}x{} -> {}x{}", current.first, current.second,
              shown.first, shown.second);
    const std::optional<Size> previous = loop.output;
    auto r = rebuild(loop, loop.codec, *target);
    if (r.pipeline) {
      loop.nudge();
      loop.expect_key_frame(loop.force_key_frame(*r.pipeline, "resolution-change pipeline"));
      loop.commit(std::move(r.pipeline));
      check_codec(loop);
      failed_resize_.reset();
      loop.output = *target;
      loop.rates.next_deadline = loop.now();
    } else {
      VLOG_WARN(kTarget, "Resolution pipeline rebuild failed ({}); restoring {}x{}", r.error, current.first,
                current.second);
      auto back = rebuild(loop, loop.codec, previous);
      if (back.pipeline) {
        loop.expect_key_frame(loop.force_key_frame(*back.pipeline, "resolution-change restore pipeline"));
        loop.commit(std::move(back.pipeline));
        check_codec(loop);
      }
    }
    loop.mode = loop.pipeline ? Mode::duplication : Mode::grabber;
    return true;
  }

 private:
  struct Rebuilt {
    capture_loop::Pipeline pipeline;
    std::string error;
    bool created = false;  // creation succeeded (the error, if any, is the access test's)
  };

  // The output request this pass asks for: none when there is nothing to consider; an empty
  // request means the screen's own size.
  std::optional<std::optional<Size>> requested_size(Loop& loop) const {
    if (args_.adaptive_exact && args_.exact_output) {
      const auto w = static_cast<std::int32_t>(args_.output_width->load());
      const auto h = static_cast<std::int32_t>(args_.output_height->load());
      if (!adaptive_output_allowed(w, h, *args_.exact_output).ok()) return std::nullopt;
      return std::optional<Size>(Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)});
    }
    if (args_.exact_output) return std::nullopt;
    const auto r = static_cast<std::int32_t>(args_.output_height->load());
    const auto [nw, nh] = loop.native;
    if (r > 0 && static_cast<std::uint32_t>(r) < nh) {
      std::uint32_t h = std::max<std::uint32_t>(static_cast<std::uint32_t>(r) & ~1u, 2);
      std::uint32_t w = nw;
      if (nh > 2) {
        const std::uint64_t scaled = (static_cast<std::uint64_t>(h) * nw + nh / 2) / nh;
        w = std::max<std::uint32_t>(static_cast<std::uint32_t>(scaled) & ~1u, 2);
      }
      if (Size{w, h} != loop.native) return std::optional<Size>(Size{w, h});
    }
    return std::optional<Size>();
  }

  // Drops the current pipeline first: only one encoder session is open at a time.
  Rebuilt rebuild(Loop& loop, VideoCodec codec, const std::optional<Size>& output) {
    loop.pipeline.reset();
    Rebuilt r;
    auto p = loop.build(true, loop.rates.applied_fps, loop.rates.applied_bitrate, codec, output);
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

  const LoopArgs& args_;
  CaptureBackend& backend_;
  std::optional<std::pair<TimePoint, VideoCodec>> failed_codec_;
  std::optional<std::pair<TimePoint, Size>> failed_resize_;
};

}  // namespace

base::Status run_capture_loop(FrameSink& frames, const LoopArgs& args, CaptureBackend& backend) {
  const capture_loop::Policy policy = in_process_policy(args);
  ChannelSink sink(frames);
  capture_loop::ProbingFallback fallback(product_dir());
  Reconfigure reconfigure(args, backend);
  Loop loop(backend, policy, {args.running, args.bitrate_kbps, args.fps, args.recovery_signal}, sink, fallback);
  loop.codec_request = [&](Loop& l) { reconfigure.codec(l); };
  loop.size_request = [&](Loop& l) { return reconfigure.output_size(l); };
  loop.new_pipeline_built = [&](Loop& l) { reconfigure.check_codec(l); };

  VLOG_INFO(kTarget, "Direct capture: initializing GPU pipeline ({}fps, {}kbps)...", args.initial_fps,
            args.bitrate_kbps->load());
  loop.rates.init(policy.rates, args.initial_fps, args.bitrate_kbps->load());
  loop.codec = args.pinned_codec ? *args.pinned_codec : backend.selected_codec();
  VLOG_INFO(kTarget, "Direct capture encode codec: {}", gpu_pipeline::display_name(loop.codec));
  loop.output = args.exact_output;
  loop.output_exact = args.exact_output.has_value();
  return loop.run();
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

}  // namespace direct_capture
