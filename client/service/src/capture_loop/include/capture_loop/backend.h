#pragma once
// Everything the capture loop asks of the platform: pipelines, fallback grabbers, desktop
// repaints, the screen saver, the codec selection and sleeping. The real backend works on the
// session's X display; tests give the loop a scripted one on the paused clock.

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "gdi_capture/gdi_capture.h"
#include "gpu_pipeline/frame_encoder.h"
#include "gpu_pipeline/gpu_pipeline.h"
#include "video_codec/video_codec.h"

namespace capture_loop {

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual base::Result<std::unique_ptr<gpu_pipeline::GpuPipeline>> create_pipeline(
      const gpu_pipeline::PipelineOptions& options) = 0;
  virtual base::Result<std::unique_ptr<gdi_capture::GdiCapture>> create_gdi_capture() = 0;
  // Makes the desktop deliver a fresh image even when nothing changed.
  virtual void invalidate_desktop() = 0;
  // Presses and releases Shift; true when both were injected.
  virtual bool dismiss_screen_saver() = 0;
  // False when no hardware encoder can exist on this machine (no render node), so that a
  // software encoder is not rebuilt in vain.
  virtual bool hardware_encoder_possible() = 0;
  virtual gpu_pipeline::VideoCodec selected_codec() = 0;
  virtual void lock_h264_for_session() = 0;
  virtual void sleep_until(base::SteadyClock::time_point t) = 0;
};

// Whether logind reports the active seat0 session locked; false when it cannot be asked.
bool active_session_locked();

// The X display the real backend's pipelines and grabbers open (empty: $DISPLAY). Only the
// capture thread repoints it, between builds.
struct DisplayTarget {
  std::string display;
};

// The real backend on `target`'s display, encoding and selecting codecs as `encoders` says; its
// grabbers name the lock screen while `locked` says so.
std::unique_ptr<CaptureBackend> make_x11_backend(gpu_pipeline::Encoders encoders, std::shared_ptr<DisplayTarget> target,
                                                 gdi_capture::LockQuery locked = active_session_locked);
std::unique_ptr<CaptureBackend> make_x11_backend(gpu_pipeline::Encoders encoders, std::string display = {},
                                                 gdi_capture::LockQuery locked = active_session_locked);

}  // namespace capture_loop
