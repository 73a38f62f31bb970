#pragma once
// The helper's host of the capture loop: one run per host connection to the frame socket, with
// the frame records as its sink and the rebuilding fallback (a switch rebuilds the pipeline, a
// second one moves to the XGetImage grabber, a restore must deliver a real frame).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/result.h"
#include "capture_loop/backend.h"
#include "gpu_pipeline/gpu_pipeline.h"
#include "video_codec/video_codec.h"

namespace capture_helper {

inline constexpr const char* kTarget = "velmora_capture";

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedU32 = std::shared_ptr<std::atomic<std::uint32_t>>;

// The six cells the helper's threads share.
struct Cells {
  SharedFlag running = std::make_shared<std::atomic<bool>>(true);
  SharedU32 screen_width = std::make_shared<std::atomic<std::uint32_t>>(1920);
  SharedU32 screen_height = std::make_shared<std::atomic<std::uint32_t>>(1080);
  SharedU32 target_bitrate_kbps = std::make_shared<std::atomic<std::uint32_t>>(20000);
  SharedU32 target_fps = std::make_shared<std::atomic<std::uint32_t>>(60);
  SharedFlag force_idr = std::make_shared<std::atomic<bool>>(true);
};

// Where records go: each call is one blocking write of all the bytes.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual base::Status write(std::span<const std::uint8_t> bytes) = 0;
};

struct LoopEnv {
  capture_loop::CaptureBackend* backend = nullptr;
  // Follows the display after a switch; true when it changed. Empty: nothing to do (every
  // pipeline build opens its own connection to the display).
  std::function<bool()> switch_to_input_desktop;
  // True once after the active session changed; empty: never.
  std::function<bool()> input_desktop_changed;
  // Where encoder_info.txt is written; empty: not written.
  std::string product_dir;
};

using ExactSize = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// Refuses a pipeline whose codec (and size, when given) differs from what was asked for.
base::Status check_exact_pipeline(const gpu_pipeline::GpuPipeline& pipeline, bool duplication,
                                  gpu_pipeline::VideoCodec codec, const ExactSize& exact);

// Returns success when `running` was cleared or a write failed; an error text when capture could
// not start or failed for good.
base::Status run_capture_loop(FrameWriter& out, const LoopEnv& env, gpu_pipeline::VideoCodec codec,
                              const ExactSize& exact, std::uint32_t fps, Cells cells);

}  // namespace capture_helper
