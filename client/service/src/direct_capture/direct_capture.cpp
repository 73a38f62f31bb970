#include "direct_capture/direct_capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "logging/log.h"

namespace direct_capture {
namespace {

constexpr std::string_view kTarget = "velmora_host::direct_capture";

class SenderSink final : public FrameSink {
 public:
  explicit SenderSink(capture_receiver::FrameSender& s) : sender_(s) {}
  capture_receiver::SendStatus try_send(capture_receiver::EncodedFrame&& f) override { return sender_.try_send(std::move(f)); }

 private:
  capture_receiver::FrameSender& sender_;
};

}  // namespace

base::Result<gpu_pipeline::Size> validate_exact_output(std::uint32_t width, std::uint32_t height) {
  if (width < 2 || width > 7680) return base::Err(fmt::format("output width must be in {}..={}", 2, 7680));
  if (height < 2 || height > 4320) return base::Err(fmt::format("output height must be in {}..={}", 2, 4320));
  if (width % 2 != 0 || height % 2 != 0) return base::Err("exact output width and height must both be even");
  return gpu_pipeline::Size{width, height};
}

base::Status adaptive_output_allowed(std::int32_t w, std::int32_t h, gpu_pipeline::Size max) {
  if (w <= 0 || h <= 0) return base::Err("adaptive exact output dimensions must be positive");
  VR_TRY_STATUS(validate_exact_output(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)));
  const auto [mw, mh] = max;
  if (static_cast<std::uint32_t>(w) > mw || static_cast<std::uint32_t>(h) > mh)
    return base::Err(fmt::format("adaptive exact output {}x{} exceeds launch maximum {}x{}", w, h, mw, mh));
  // 100 * |w*H - h*W| <= max(w*H, h*W), in 64 bits; an overflowing product counts as exceeding.
  const std::uint64_t a = static_cast<std::uint64_t>(w) * mh;
  const std::uint64_t b = static_cast<std::uint64_t>(h) * mw;
  const std::uint64_t diff = a > b ? a - b : b - a;
  const bool overflow = diff > std::numeric_limits<std::uint64_t>::max() / 100;
  if (overflow || diff * 100 > std::max(a, b))
    return base::Err(fmt::format("adaptive exact output {}x{} does not preserve launch aspect {}x{}", w, h, mw, mh));
  return base::ok();
}

DirectCapture::DirectCapture(gpu_pipeline::Encoders encoders)
    : backend_factory([encoders = std::move(encoders)] { return make_x11_backend(encoders); }) {}

base::Result<std::unique_ptr<DirectCapture>> DirectCapture::new_exact(gpu_pipeline::Encoders encoders,
                                                                      gpu_pipeline::VideoCodec codec,
                                                                      std::uint32_t width, std::uint32_t height) {
  auto handle = std::make_unique<DirectCapture>(std::move(encoders));
  VR_TRY(auto size, validate_exact_output(width, height));
  handle->output_width->store(size.first);
  handle->output_height->store(size.second);
  handle->exact_output = size;
  handle->adaptive_exact = true;
  handle->pinned_codec = codec;
  return handle;
}

DirectCapture::~DirectCapture() { stop(); }

base::Result<capture_receiver::FrameReceiver> DirectCapture::start(std::uint32_t initial_fps) {
  std::lock_guard lock(thread_mu_);
  if (thread_) {
    if (thread_->state->load() == 0) return base::Err("Direct capture is already running");
    // The previous thread ended by itself: reap it.
    thread_->thread.join();
    if (thread_->state->load() == 2) VLOG_WARN(kTarget, "Previous direct capture thread panicked");
    thread_.reset();
  }
  auto [sender, receiver] = capture_receiver::frame_channel(
      pinned_codec ? capture_receiver::kPinnedDirectChannelCapacity : capture_receiver::kDirectChannelCapacity);
  running->exchange(true);
  LoopArgs args;
  args.running = running;
  args.initial_fps = initial_fps;
  args.bitrate_kbps = bitrate_kbps;
  args.fps = fps;
  args.output_width = output_width;
  args.output_height = output_height;
  args.recovery_signal = recovery_signal;
  args.pinned_codec = pinned_codec;
  args.exact_output = exact_output;
  args.adaptive_exact = adaptive_exact;
  auto state = std::make_shared<std::atomic<int>>(0);
  std::thread t([sender = std::move(sender), args = std::move(args), factory = backend_factory, state]() mutable {
    try {
      capture_thread(std::move(sender), std::move(args), std::move(factory));
      state->store(1);
    } catch (...) {
      state->store(2);
    }
  });
  thread_ = ThreadSlot{std::move(t), std::move(state)};
  return std::move(receiver);
}

void DirectCapture::stop() {
  running->exchange(false);
  std::lock_guard lock(thread_mu_);
  if (!thread_) return;
  ThreadSlot slot = std::move(*thread_);
  thread_.reset();
  if (slot.thread.get_id() == std::this_thread::get_id()) {
    slot.thread.detach();
    return;
  }
  slot.thread.join();
  if (slot.state->load() == 2) VLOG_WARN(kTarget, "Direct capture thread panicked while stopping");
}

void capture_thread(capture_receiver::FrameSender sender, LoopArgs args,
                    std::function<std::unique_ptr<CaptureBackend>()> backend_factory) {
  if (!backend_factory) {
    VLOG_ERROR(kTarget, "Direct capture loop error: {}", "no capture backend");
    return;
  }
  auto backend = backend_factory();
  SenderSink sink(sender);
  auto r = run_capture_loop(sink, args, *backend);
  if (!r.ok()) VLOG_ERROR(kTarget, "Direct capture loop error: {}", r.error());
  // The sender goes with this frame: the channel closes for the receiver.
}

}  // namespace direct_capture
