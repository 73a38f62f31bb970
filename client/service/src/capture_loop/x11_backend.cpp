#include <filesystem>
#include <system_error>
#include <thread>

#include "capture_loop/backend.h"
#include "gpu_pipeline/frame_encoder.h"
#include "platform/logind.h"
#include "platform/x11/connection.h"

namespace capture_loop {
namespace {

class X11Backend final : public CaptureBackend {
 public:
  X11Backend(std::shared_ptr<DisplayTarget> target, gpu_pipeline::Encoders encoders, gdi_capture::LockQuery locked)
      : target_(std::move(target)), encoders_(std::move(encoders)), locked_(std::move(locked)) {
    env_.encoder_factory = encoders_.factory;
    env_.refresh = std::make_shared<std::atomic<bool>>(false);
  }

  base::Result<std::unique_ptr<gpu_pipeline::GpuPipeline>> create_pipeline(
      const gpu_pipeline::PipelineOptions& options) override {
    env_.display = target_->display;
    return gpu_pipeline::create_pipeline(options, env_);
  }
  base::Result<std::unique_ptr<gdi_capture::GdiCapture>> create_gdi_capture() override {
    VR_TRY(auto c, gdi_capture::XGdiCapture::create(target_->display, locked_));
    return std::unique_ptr<gdi_capture::GdiCapture>(std::move(c));
  }
  void invalidate_desktop() override { env_.refresh->store(true); }
  bool dismiss_screen_saver() override {
    auto conn = platform::x11::Connection::open(target_->display);
    return conn.ok() && platform::x11::press_release_shift(**conn);
  }
  bool hardware_encoder_possible() override {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
      if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
  }
  gpu_pipeline::VideoCodec selected_codec() override {
    return encoders_.selected_codec ? encoders_.selected_codec() : gpu_pipeline::VideoCodec::H264;
  }
  void lock_h264_for_session() override {
    if (encoders_.lock_h264_for_session) encoders_.lock_h264_for_session();
  }
  void sleep_until(base::SteadyClock::time_point t) override {
    auto d = t - base::Clock::steady_now();
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }

 private:
  gpu_pipeline::PipelineEnv env_;
  std::shared_ptr<DisplayTarget> target_;
  gpu_pipeline::Encoders encoders_;
  gdi_capture::LockQuery locked_;
};

}  // namespace

bool active_session_locked() {
  platform::LogindSessions sessions;
  auto active = sessions.active_console_session();
  return active && active->locked;
}

std::unique_ptr<CaptureBackend> make_x11_backend(gpu_pipeline::Encoders encoders, std::shared_ptr<DisplayTarget> target,
                                                 gdi_capture::LockQuery locked) {
  return std::make_unique<X11Backend>(std::move(target), std::move(encoders), std::move(locked));
}

std::unique_ptr<CaptureBackend> make_x11_backend(gpu_pipeline::Encoders encoders, std::string display,
                                                 gdi_capture::LockQuery locked) {
  return make_x11_backend(std::move(encoders), std::make_shared<DisplayTarget>(DisplayTarget{std::move(display)}),
                          std::move(locked));
}

}  // namespace capture_loop
