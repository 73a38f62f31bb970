#pragma once
// The in-process host of the capture loop, run on a direct capture's thread: the frame channel
// as its sink, the probing fallback, and the codec and output-size requests only it follows.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "capture_loop/loop.h"
#include "direct_capture/capture_backend.h"
#include "gpu_pipeline/gpu_pipeline.h"
#include "video_codec/video_codec.h"

namespace direct_capture {

using capture_loop::format_duration;
using capture_loop::is_desktop_switch_error;
using capture_loop::SharedFlag;
using capture_loop::SharedU32;

struct LoopArgs {
  SharedFlag running;
  std::uint32_t initial_fps = 60;
  SharedU32 bitrate_kbps;
  SharedU32 fps;
  SharedU32 output_width;
  SharedU32 output_height;
  SharedFlag recovery_signal;
  std::optional<gpu_pipeline::VideoCodec> pinned_codec;
  std::optional<gpu_pipeline::Size> exact_output;
  bool adaptive_exact = false;
};

// Runs until `running` is cleared or the sink closes; an error only for a failed set-up.
base::Status run_capture_loop(FrameSink& sink, const LoopArgs& args, CaptureBackend& backend);

// Checks a new pipeline against a pinned codec and an exact output size.
base::Status check_pipeline_output(const gpu_pipeline::GpuPipeline& pipeline,
                                   const std::optional<gpu_pipeline::Size>& exact_output,
                                   const std::optional<gpu_pipeline::VideoCodec>& pinned_codec);

}  // namespace direct_capture
