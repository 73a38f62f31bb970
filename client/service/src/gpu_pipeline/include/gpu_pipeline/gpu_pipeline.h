#pragma once
// The per-run capture and encode engine: desktop duplication (MIT-SHM grabs of the root window
// with XDamage and the XFixes pointer), conversion to NV12 at the encode size, the encoder, and
// the state the per-frame path keeps between frames. Every operation of one pipeline runs on the
// thread that built it. The capture loops see only this interface, so tests drive them with a
// scripted pipeline.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "gdi_capture/gdi_capture.h"
#include "gpu_pipeline/frame_encoder.h"
#include "video_codec/video_codec.h"

namespace gpu_pipeline {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Encode size for a capture size and an optional limit: the limit applies only when both of its
// values are non-zero and it is smaller in at least one dimension; then each dimension is
// min(limit, capture) rounded down to even, at least 2. Otherwise the capture size, unchanged.
// With `exact`, a limit with both values non-zero is the size itself, rounded down to even (at
// least 2), whatever the capture's: a session of fixed size (GameStream) gets a smaller screen
// scaled up into it, as a larger one is scaled down.
Size compute_encode_size(Size capture, std::optional<Size> limit, bool exact = false);

// Pointer state beside the video, in desktop-image pixels.
struct CursorState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  std::vector<std::uint8_t> shape;  // exactly the current shape's bytes
  std::uint32_t shape_width = 0;
  std::uint32_t shape_height = 0;
  std::uint32_t shape_pitch = 0;
  std::uint32_t shape_type = 0;  // 1 monochrome, 2 colour (BGRA), 4 masked colour
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  bool shape_valid = false;    // a shape has been read at least once
  bool shape_changed = false;  // a new shape not yet taken by the capture loop
};

struct EncoderInfo {
  std::string name;
  VideoCodec codec = VideoCodec::H264;
  bool hardware = false;
  bool surface_input = false;  // pictures reach the encoder as GPU surfaces
};

struct PipelineOptions {
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 20000;
  std::optional<Size> output_limit;
  bool exact_output = false;  // output_limit is the exact encode size (compute_encode_size)
  VideoCodec codec = VideoCodec::H264;
  bool use_duplication = true;
};

class GpuPipeline {
 public:
  virtual ~GpuPipeline() = default;

  // Starts a run: resets the run's counters and tries to take one desktop image (kept for the
  // first encode). Errors: "XShm capture unavailable for XGetImage pipeline",
  // "Desktop switched (display switch or login) - ACCESS_LOST", "Desktop test failed: {}", conversion errors.
  virtual base::Status test_desktop_access() = 0;
  // Waits up to `timeout_ms` for a desktop change; a change is converted and encoded. Without
  // one, `repeat_last_on_timeout` encodes the last picture again, else a queued output (or none)
  // is returned. Access loss gives "Desktop switched (display switch or login)".
  virtual base::Result<std::optional<EncodedOutput>> acquire_frame(bool repeat_last_on_timeout,
                                                                   std::uint32_t timeout_ms) = 0;
  // The XGetImage upload: checks the frame against the capture size, converts and encodes it.
  virtual base::Result<std::optional<EncodedOutput>> encode_bgra_frame(const gdi_capture::GdiFrame& frame) = 0;
  // `log_refusal` false: a refusal is only returned (the caller told it once already).
  virtual base::Status set_bitrate(std::uint32_t kbps, bool log_refusal = true) = 0;
  // Stores max(fps, 1) and a key-frame interval of 20 s; tells the encoder when it can.
  virtual void update_frame_rate(std::uint32_t fps) = 0;
  // Asks the encoder for a key frame on its next picture.
  virtual base::Status force_key_frame() = 0;
  // Takes the unit handed out last back out of the stream when it was a repeat of the picture
  // before (EncodedOutput::repeat), so that dropping it needs no key frame; false otherwise.
  virtual bool withdraw_repeat() { return false; }

  const EncoderInfo& encoder() const { return encoder_; }
  std::uint32_t capture_width() const { return capture_width_; }
  std::uint32_t capture_height() const { return capture_height_; }
  std::uint32_t encode_width() const { return encode_width_; }
  std::uint32_t encode_height() const { return encode_height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint64_t gop_frames() const { return gop_frames_; }
  bool has_duplication() const { return has_duplication_; }
  // Frames passed to the encoder through acquire_frame (the access test sets 1 for its frame).
  std::uint64_t frame_count() const { return frame_count_; }
  // Desktop images acquired and converted in this run.
  std::uint64_t frames_converted() const { return frames_converted_; }
  // Pictures submitted to the encoder since the pipeline was built (every path).
  std::uint64_t frames_submitted() const { return frames_submitted_; }
  bool has_frame() const { return has_frame_; }
  std::optional<base::SteadyClock::time_point> start_time() const { return start_time_; }
  base::SteadyClock::time_point created_at() const { return created_at_; }
  CursorState& cursor() { return cursor_; }
  const CursorState& cursor() const { return cursor_; }
  // The last acquisition lost the screen because it changed size: a pipeline built now captures
  // it at its new size.
  bool screen_resized() const { return screen_resized_; }

 protected:
  EncoderInfo encoder_;
  std::uint32_t capture_width_ = 0;
  std::uint32_t capture_height_ = 0;
  std::uint32_t encode_width_ = 0;
  std::uint32_t encode_height_ = 0;
  std::uint32_t fps_ = 1;
  std::uint64_t gop_frames_ = 20;
  bool has_duplication_ = false;
  std::uint64_t frame_count_ = 0;
  std::uint64_t frames_converted_ = 0;
  std::uint64_t frames_submitted_ = 0;
  bool has_frame_ = false;
  bool screen_resized_ = false;
  std::optional<base::SteadyClock::time_point> start_time_;
  base::SteadyClock::time_point created_at_ = base::Clock::steady_now();
  CursorState cursor_;
};

// Key-frame interval for a frame rate: max(fps, 1) * 20, saturating at 2^32 - 1.
std::uint64_t gop_for(std::uint32_t fps);

// Where a real pipeline captures and how it encodes.
struct PipelineEnv {
  std::string display;  // X display name; empty: $DISPLAY
  EncoderFactory encoder_factory;
  // Set by whoever wants a fresh desktop image; the next acquisition takes it and grabs.
  std::shared_ptr<std::atomic<bool>> refresh;
};

// Builds the real pipeline: X11 grabs, NV12 conversion and the chosen encoder.
base::Result<std::unique_ptr<GpuPipeline>> create_pipeline(const PipelineOptions& options, const PipelineEnv& env);

// The BGRA checks of the XGetImage upload against a capture size; exposed for the fallback tests.
base::Status check_bgra_frame(const gdi_capture::GdiFrame& frame, std::uint32_t capture_width,
                              std::uint32_t capture_height);

}  // namespace gpu_pipeline
