#include "capture_helper/capture_loop.h"

#include <fmt/format.h>

#include "capture_helper/frame_record.h"
#include "capture_loop/fallbacks.h"
#include "capture_loop/loop.h"
#include "logging/log.h"

namespace capture_helper {

using gpu_pipeline::GpuPipeline;

base::Status check_exact_pipeline(const GpuPipeline& got, bool duplication, gpu_pipeline::VideoCodec codec,
                                  const ExactSize& exact) {
  const char* what = duplication ? "capture pipeline" : "XGetImage capture pipeline";
  if (got.encoder().codec != codec)
    return base::Err(fmt::format("Requested {} but {} produced {}; refusing mixed bitstream",
                                 gpu_pipeline::display_name(codec), what,
                                 gpu_pipeline::display_name(got.encoder().codec)));
  if (exact && (exact->first != got.encode_width() || exact->second != got.encode_height()))
    return base::Err(fmt::format("Exact GameStream output requested {}x{} but {} produced {}x{}", exact->first,
                                 exact->second, what, got.encode_width(), got.encode_height()));
  return base::ok();
}

namespace {

using capture_loop::Loop;
using capture_loop::Next;

capture_loop::Policy helper_policy(gpu_pipeline::VideoCodec codec) {
  capture_loop::Policy p;
  p.target = kTarget;
  // Requests out of range are ignored, a refused bitrate is tried once per value, and the
  // grabber runs at the requested rates.
  p.rates.clamp = false;
  p.rates.retry_refused_bitrate = false;
  p.rates.grabber_caps = false;
  p.rates.bitrate_change = "Bitrate change requested: {}kbps -> {}kbps";
  p.rates.bitrate_changed = "Bitrate changed to {}kbps";
  p.rates.fps_change = "FPS change requested: {} -> {}";
  p.rates.fps_changed = "FPS changed to {} (frame interval: {})";
  // Frames are written as fast as they come; an empty pass waits half an interval.
  p.paced = false;
  p.repeat_last = false;
  p.wait_for_forced_key_frames = false;
  p.check = [codec](const GpuPipeline& pipeline, bool duplication, const std::optional<gpu_pipeline::Size>& exact) {
    return check_exact_pipeline(pipeline, duplication, codec, exact);
  };
  p.key_frame_failed = "Force-IDR request failed: {1}";
  p.stopped = "Capture stopped after {} frames";
  p.repainted = "Forced desktop refresh (no frames for 2s)";
  return p;
}

// One frame record per unit: header, payload, and the shape when it changed.
class RecordSink final : public capture_loop::Sink {
 public:
  explicit RecordSink(FrameWriter& out) : out_(out) {}

  Next deliver(Loop& loop, gpu_pipeline::EncodedOutput&& frame, std::uint32_t latency_us) override {
    auto& p = *loop.pipeline;
    auto& cur = p.cursor();
    FrameHeader h;
    // A pipeline with no recorded start (every XGetImage one) has no time line to give.
    h.timestamp_us = p.start_time() ? frame.timestamp_us : 0;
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
    auto shape = capture_loop::Delivery::take_shape(cur);
    if (shape) {
      h.shape_present = 1;
      h.shape_len = static_cast<std::uint32_t>(shape->size());
    }
    const auto head = encode_frame_header(h);
    if (!out_.write(head)) {
      VLOG_WARN(kTarget, "Failed to write header, client disconnected?");
      return Next::stop;
    }
    if (!out_.write(frame.data)) {
      VLOG_WARN(kTarget, "Failed to write frame data");
      return Next::stop;
    }
    auto& d = loop.delivery;
    if (h.shape_follows()) {
      if (!out_.write(*shape)) {
        VLOG_WARN(kTarget, "Failed to write cursor shape data");
        return Next::stop;
      }
      if (d.frames_sent % 600 == 0)
        VLOG_DEBUG(kTarget, "Sent cursor shape: {}x{}, type={}, {} bytes", h.shape_width, h.shape_height, h.shape_type,
                   h.shape_len);
    }
    ++d.frames_sent;
    if (d.stats_due(loop.now()))
      VLOG_INFO(kTarget, "Sent {} frames, last frame {} bytes (keyframe: {})", d.frames_sent, frame.data.size(),
                frame.keyframe);
    return Next::go_on;
  }

 private:
  FrameWriter& out_;
};

}  // namespace

base::Status run_capture_loop(FrameWriter& out, const LoopEnv& env, gpu_pipeline::VideoCodec codec,
                              const ExactSize& exact, std::uint32_t fps, Cells cells) {
  try {
    const capture_loop::Policy policy = helper_policy(codec);
    RecordSink sink(out);
    capture_loop::RebuildingFallback fallback({env.switch_to_input_desktop, env.input_desktop_changed, env.product_dir,
                                               cells.screen_width, cells.screen_height});
    Loop loop(*env.backend, policy, {cells.running, cells.target_bitrate_kbps, cells.target_fps, cells.force_idr}, sink,
              fallback);
    loop.codec = codec;
    loop.output = exact;
    loop.output_exact = exact.has_value();
    loop.rates.init(policy.rates, fps, cells.target_bitrate_kbps->load());
    return loop.run();
  } catch (const std::exception& e) {
    return base::Err(fmt::format("Capture loop failed: {}", e.what()));
  } catch (...) {
    return base::Err("Capture loop failed");
  }
}

}  // namespace capture_helper
