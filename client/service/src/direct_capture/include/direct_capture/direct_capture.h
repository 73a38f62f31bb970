#pragma once
// In-process desktop capture: a handle that owns at most one capture thread. Each start makes a
// new frame channel and hands its receiving end to the caller; the thread captures, encodes and
// sends one EncodedFrame per access unit until stopped. The thread is steered without locks
// through the shared cells below, which the owner may hand to the input sender.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"
#include "capture_frames/frame_channel.h"
#include "direct_capture/capture_backend.h"
#include "direct_capture/capture_loop.h"
#include "gpu_pipeline/gpu_pipeline.h"
#include "video_codec/video_codec.h"

namespace direct_capture {

// Width 2..=7680, height 2..=4320, both even; the pair unchanged or the first failing check's text.
base::Result<gpu_pipeline::Size> validate_exact_output(std::uint32_t width, std::uint32_t height);

// Whether an adaptive size request (read as signed) may replace the output within the launch
// maximum: positive, a valid exact size, not above the maximum, its aspect within 1 %.
base::Status adaptive_output_allowed(std::int32_t width, std::int32_t height, gpu_pipeline::Size launch_max);

class DirectCapture {
 public:
  // direct_capture::new: bitrate 20000 kbit/s, 60 fps, no output request, nothing running; its
  // pipelines encode with `encoders` on $DISPLAY.
  explicit DirectCapture(gpu_pipeline::Encoders encoders);
  // direct_capture::new_exact: a capture pinned to `codec` that produces exactly width x height
  // (and may follow adaptive size requests up to it).
  static base::Result<std::unique_ptr<DirectCapture>> new_exact(gpu_pipeline::Encoders encoders,
                                                                gpu_pipeline::VideoCodec codec, std::uint32_t width,
                                                                std::uint32_t height);
  // Stops first.
  ~DirectCapture();
  DirectCapture(const DirectCapture&) = delete;
  DirectCapture& operator=(const DirectCapture&) = delete;

  // Starts the capture thread with a fresh frame channel (2 frames with a pinned codec, else 1).
  // Errors: "Direct capture is already running".
  base::Result<capture_receiver::FrameReceiver> start(std::uint32_t initial_fps);
  // Clears `running` and waits for the thread; any number of times, also before any start.
  void stop();

  // The shared cells (see the loop for how each is read).
  SharedFlag running = std::make_shared<std::atomic<bool>>(false);
  SharedU32 bitrate_kbps = std::make_shared<std::atomic<std::uint32_t>>(20000);
  SharedU32 fps = std::make_shared<std::atomic<std::uint32_t>>(60);
  SharedU32 output_width = std::make_shared<std::atomic<std::uint32_t>>(0);
  SharedU32 output_height = std::make_shared<std::atomic<std::uint32_t>>(0);
  SharedFlag recovery_signal = std::make_shared<std::atomic<bool>>(false);
  // Copied into the thread at start.
  std::optional<gpu_pipeline::Size> exact_output;
  bool adaptive_exact = false;
  std::optional<gpu_pipeline::VideoCodec> pinned_codec;

  // Makes the platform backend on the capture thread; the X11 one on $DISPLAY unless replaced.
  std::function<std::unique_ptr<CaptureBackend>()> backend_factory;

 private:
  struct ThreadSlot {
    std::thread thread;
    std::shared_ptr<std::atomic<int>> state;  // 0 running, 1 ended, 2 ended by an exception
  };
  std::mutex thread_mu_;
  std::optional<ThreadSlot> thread_;
};

// The capture thread's body: runs the loop and logs "Direct capture loop error: {}" on failure.
void capture_thread(capture_receiver::FrameSender sender, LoopArgs args,
                    std::function<std::unique_ptr<CaptureBackend>()> backend_factory);

}  // namespace direct_capture
