#pragma once
// The in-process capture and encode loop that runs on a direct capture's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/result.h"
#include "direct_capture/capture_backend.h"
#include "gpu_pipeline/gpu_pipeline.h"
#include "video_codec/video_codec.h"

namespace direct_capture {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedU32 = std::shared_ptr<std::atomic<std::uint32_t>>;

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

// True for errors that mean the desktop cannot be duplicated right now.
bool is_desktop_switch_error(base::ErrorKind kind);

// Checks a new pipeline against a pinned codec and an exact output size.
base::Status check_pipeline_output(const gpu_pipeline::GpuPipeline& pipeline,
                                   const std::optional<gpu_pipeline::Size>& exact_output,
                                   const std::optional<gpu_pipeline::VideoCodec>& pinned_codec);

// Asks the encoder for a key frame; logs the outcome and returns whether it was accepted.
bool force_key_frame(gpu_pipeline::GpuPipeline& pipeline, std::string_view reason);

using base::format_duration;

}  // namespace direct_capture
