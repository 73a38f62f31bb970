#include "gpu_pipeline/frame_encoder.h"

#include "gpu_pipeline/encoder_config.h"
#include "gpu_pipeline/encoder_discovery.h"

namespace gpu_pipeline {
namespace {

class FfmpegFrameEncoder final : public FrameEncoder {
 public:
  explicit FfmpegFrameEncoder(encoder::FfmpegEncoder e) : encoder_(std::move(e)) {}
  const std::string& name() const override { return encoder_.name; }
  VideoCodec codec() const override { return encoder_.codec; }
  bool hardware() const override { return encoder_.surface_input; }
  base::Result<std::optional<EncodedOutput>> encode(const encoder::Nv12Frame& frame, std::uint64_t ts) override {
    return encoder_.encode(frame, ts);
  }
  base::Result<std::optional<EncodedOutput>> drain_output() override { return encoder_.drain_output(); }
  base::Status set_bitrate(std::uint32_t kbps, bool log_refusal) override {
    return gpu_pipeline::set_bitrate(encoder_, kbps, log_refusal);
  }
  std::uint32_t update_frame_rate(std::uint32_t fps) override {
    return gpu_pipeline::update_frame_rate(encoder_, fps).gop_frames;
  }
  base::Status request_key_frame() override { return encoder_.request_key_frame(); }
  bool withdraw_repeat() override { return encoder_.withdraw_repeat(); }

 private:
  encoder::FfmpegEncoder encoder_;
};

}  // namespace

EncoderFactory system_encoder_factory() {
  return [](const EncoderParams& p) -> base::Result<std::unique_ptr<FrameEncoder>> {
    // No render node is no error: the software encoders need none.
    auto device = encoder::GpuDevice::open_default();
    encoder::GpuDevice none;
    VR_TRY(auto e, create_encoder(device.ok() ? *device : none, p.width, p.height, p.fps, p.bitrate_kbps, p.codec));
    return std::unique_ptr<FrameEncoder>(new FfmpegFrameEncoder(std::move(e)));
  };
}

}  // namespace gpu_pipeline
