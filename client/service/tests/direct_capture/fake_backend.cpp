#include "fake_backend.h"

namespace direct_capture::testing {

FakePipeline::FakePipeline(World& w, PipelineScript s, const gpu_pipeline::PipelineOptions& o)
    : script(std::move(s)), options(o), w_(w) {
  encoder_.name = script.hardware ? "fake hardware encoder" : "fake software encoder";
  encoder_.hardware = script.hardware;
  encoder_.codec = script.follow_requested_codec ? o.codec : script.codec;
  capture_width_ = script.width;
  capture_height_ = script.height;
  auto [ew, eh] = gpu_pipeline::compute_encode_size({script.width, script.height}, o.output_limit, o.exact_output);
  encode_width_ = ew;
  encode_height_ = eh;
  has_duplication_ = o.use_duplication;
  fps_ = o.fps;
}

base::Status FakePipeline::test_desktop_access() {
  start_time_ = base::Clock::steady_now();
  has_frame_ = false;
  frame_count_ = 0;
  frames_converted_ = 0;
  if (!has_duplication_) return base::Err("XShm capture unavailable for XGetImage pipeline");
  VR_TRY_STATUS(script.access);
  if (script.delivers) {
    has_frame_ = true;
    frame_count_ = 1;
  }
  return base::ok();
}

gpu_pipeline::EncodedOutput FakePipeline::unit() {
  ++frames_submitted_;
  gpu_pipeline::EncodedOutput o;
  o.keyframe = key_in_ == 0;
  if (key_in_ == 0)
    key_in_ = -1;
  else if (key_in_ > 0)
    --key_in_;
  o.data = {0, 0, 0, 1, static_cast<std::uint8_t>(o.keyframe ? 0x65 : 0x41)};
  o.timestamp_us = static_cast<std::uint64_t>(w_.seconds() * 1e6);
  return o;
}

base::Result<std::optional<gpu_pipeline::EncodedOutput>> FakePipeline::acquire_frame(bool, std::uint32_t) {
  w_.acquires.push_back(w_.seconds());
  if (w_.on_acquire) w_.on_acquire(*this);
  struct Tick {
    World& w;
    ~Tick() {
      if (w.tick) w.tick();
    }
  } tick{w_};
  if (!has_duplication_) return base::Err("XShm capture unavailable for XGetImage pipeline");
  if (script.acquire_error) {
    screen_resized_ = script.resized;
    return *script.acquire_error;
  }
  if (!script.delivers) return std::optional<gpu_pipeline::EncodedOutput>();
  ++frames_converted_;
  ++frame_count_;
  has_frame_ = true;
  return std::optional<gpu_pipeline::EncodedOutput>(unit());
}

base::Result<std::optional<gpu_pipeline::EncodedOutput>> FakePipeline::encode_bgra_frame(
    const gdi_capture::GdiFrame& f) {
  VR_TRY_STATUS(gpu_pipeline::check_bgra_frame(f, capture_width_, capture_height_));
  has_frame_ = true;
  return std::optional<gpu_pipeline::EncodedOutput>(unit());
}

base::Status FakePipeline::set_bitrate(std::uint32_t kbps, bool log_refusal) {
  w_.bitrates.push_back(kbps);
  w_.bitrate_refusals_logged.push_back(log_refusal);
  if (!script.bitrate_ok) return base::Err("Dynamic bitrate change not supported: fake");
  return base::ok();
}

void FakePipeline::update_frame_rate(std::uint32_t fps) { fps_ = std::max<std::uint32_t>(fps, 1); }

base::Status FakePipeline::force_key_frame() {
  ++w_.key_requests;
  if (!script.key_request_ok) return base::Err("key frames refused");
  key_in_ = script.key_delay;
  return base::ok();
}

base::Result<gdi_capture::GdiFrame> FakeGdi::capture_frame() {
  ++w_.gdi_grabs;
  if (!w_.gdi_error.empty()) return base::Err(w_.gdi_error);
  static std::vector<std::uint8_t> pixels(1920 * 1080 * 4);
  return gdi_capture::GdiFrame{pixels, 1920, 1080, 7680};
}

std::optional<std::string> FakeGdi::desktop_name() const { return w_.desktop; }

base::Result<std::unique_ptr<gpu_pipeline::GpuPipeline>> FakeBackend::create_pipeline(
    const gpu_pipeline::PipelineOptions& o) {
  PipelineScript s = o.use_duplication ? w_.dxgi : w_.gdi_variant;
  if (!w_.next.empty()) {
    s = w_.next.front();
    w_.next.pop_front();
  }
  w_.created.push_back({w_.seconds(), o, s.create.ok()});
  if (!s.create.ok()) return s.create.err();
  auto p = std::make_unique<FakePipeline>(w_, s, o);
  return std::unique_ptr<gpu_pipeline::GpuPipeline>(std::move(p));
}

base::Result<std::unique_ptr<gdi_capture::GdiCapture>> FakeBackend::create_gdi_capture() {
  VR_TRY_STATUS(w_.gdi_create);
  return std::unique_ptr<gdi_capture::GdiCapture>(new FakeGdi(w_));
}

void FakeBackend::sleep_until(Time t) {
  auto now = base::Clock::steady_now();
  if (t > now) base::Clock::advance(t - now);
  if (w_.tick) w_.tick();
}

capture_receiver::SendStatus FakeSink::try_send(capture_receiver::EncodedFrame&& f) {
  ++attempts;
  if (closed) return capture_receiver::SendStatus::Closed;
  if (queue.size() >= capacity) return capture_receiver::SendStatus::Full;
  queue.push_back(std::move(f));
  return capture_receiver::SendStatus::Sent;
}

}  // namespace direct_capture::testing
