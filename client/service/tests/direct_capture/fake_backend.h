#pragma once
// A scripted platform for the capture loop: pipelines and grabbers whose behaviour the test sets,
// a frame sink of fixed capacity, and sleeping that advances the paused clock.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "direct_capture/capture_backend.h"

namespace direct_capture::testing {

using Time = base::SteadyClock::time_point;

// What one created pipeline does.
struct PipelineScript {
  base::Status create = base::ok();
  base::Status access = base::ok();
  bool hardware = true;
  gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264;  // what the encoder produces
  bool follow_requested_codec = true;                               // produce the requested codec instead of `codec`
  std::uint32_t width = 1920, height = 1080;
  // Error of every acquisition; none: each acquisition delivers a unit.
  std::optional<base::Err> acquire_error;
  bool resized = false;  // that error is the screen changing size
  bool delivers = true;  // false: duplication never delivers a frame
  int key_delay = 0;     // units between a key-frame request and the key frame
  bool key_request_ok = true;
  bool bitrate_ok = true;  // false: run-time bitrate changes are refused
};

// The errors the X11 pipeline gives when the desktop goes away or cannot be duplicated.
inline base::Err desktop_switched(std::string text = "Desktop switched (display switch or login)") {
  return base::Err(base::ErrorKind::desktop_switched, std::move(text));
}
inline base::Err duplication_unavailable(std::string_view what) {
  return base::Err(base::ErrorKind::access_lost, "DuplicateOutput: " + std::string(what));
}

struct World;

class FakePipeline final : public gpu_pipeline::GpuPipeline {
 public:
  FakePipeline(World& w, PipelineScript s, const gpu_pipeline::PipelineOptions& o);
  base::Status test_desktop_access() override;
  base::Result<std::optional<gpu_pipeline::EncodedOutput>> acquire_frame(bool repeat,
                                                                         std::uint32_t timeout_ms) override;
  base::Result<std::optional<gpu_pipeline::EncodedOutput>> encode_bgra_frame(const gdi_capture::GdiFrame& f) override;
  base::Status set_bitrate(std::uint32_t kbps, bool log_refusal) override;
  void update_frame_rate(std::uint32_t fps) override;
  base::Status force_key_frame() override;

  PipelineScript script;
  gpu_pipeline::PipelineOptions options;

 private:
  gpu_pipeline::EncodedOutput unit();
  World& w_;
  int key_in_ = 0;  // units until the requested key frame; -1 none
};

class FakeGdi final : public gdi_capture::GdiCapture {
 public:
  explicit FakeGdi(World& w) : w_(w) {}
  base::Result<gdi_capture::GdiFrame> capture_frame() override;
  std::int32_t width() const override { return 1920; }
  std::int32_t height() const override { return 1080; }
  std::optional<std::string> desktop_name() const override;

 private:
  World& w_;
};

// Everything the test scripts and observes.
struct World {
  base::PausedClock clock;
  Time t0 = base::Clock::steady_now();
  double seconds() const { return std::chrono::duration<double>(base::Clock::steady_now() - t0).count(); }

  // Pipelines: the next scripts in order, then `dxgi` / `gdi_variant` for any further ones.
  std::deque<PipelineScript> next;
  PipelineScript dxgi;
  PipelineScript gdi_variant;
  struct Created {
    double at;
    gpu_pipeline::PipelineOptions options;
    bool ok;
  };
  std::vector<Created> created;

  // Grabbers.
  base::Status gdi_create = base::ok();
  std::string gdi_error;  // non-empty: grabs fail
  std::optional<std::string> desktop = std::string("Default");
  int gdi_grabs = 0;

  // Observations.
  std::vector<double> acquires;  // times of duplication acquisitions
  int key_requests = 0;
  int invalidates = 0;
  int locks = 0;
  int dismissals = 0;
  std::vector<std::uint32_t> bitrates;        // set_bitrate calls
  std::vector<bool> bitrate_refusals_logged;  // their log_refusal
  gpu_pipeline::VideoCodec selected = gpu_pipeline::VideoCodec::H264;
  bool hardware_possible = true;
  int hardware_checks = 0;  // calls of hardware_encoder_possible

  // Called after every sleep and every acquisition; the test stops the loop or changes the script.
  std::function<void()> tick;
  // Called at the start of every duplication acquisition, with the pipeline.
  std::function<void(FakePipeline&)> on_acquire;
};

class FakeBackend final : public CaptureBackend {
 public:
  explicit FakeBackend(World& w) : w_(w) {}
  base::Result<std::unique_ptr<gpu_pipeline::GpuPipeline>> create_pipeline(
      const gpu_pipeline::PipelineOptions& o) override;
  base::Result<std::unique_ptr<gdi_capture::GdiCapture>> create_gdi_capture() override;
  void invalidate_desktop() override { ++w_.invalidates; }
  bool dismiss_screen_saver() override {
    ++w_.dismissals;
    return true;
  }
  bool hardware_encoder_possible() override {
    ++w_.hardware_checks;
    return w_.hardware_possible;
  }
  gpu_pipeline::VideoCodec selected_codec() override { return w_.selected; }
  void lock_h264_for_session() override {
    ++w_.locks;
    w_.selected = gpu_pipeline::VideoCodec::H264;
  }
  void sleep_until(Time t) override;

 private:
  World& w_;
};

// A frame sink of fixed capacity that the test drains by hand.
class FakeSink final : public FrameSink {
 public:
  explicit FakeSink(std::size_t capacity) : capacity(capacity) {}
  capture_receiver::SendStatus try_send(capture_receiver::EncodedFrame&& f) override;
  std::size_t capacity;
  bool closed = false;
  int attempts = 0;
  std::deque<capture_receiver::EncodedFrame> queue;
  std::vector<capture_receiver::EncodedFrame> taken;  // drained frames, in order
  void drain() {
    while (!queue.empty()) {
      taken.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
};

}  // namespace direct_capture::testing
