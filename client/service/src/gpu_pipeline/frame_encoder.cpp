#include "gpu_pipeline/frame_encoder.h"

#include <fmt/format.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "gpu_pipeline/encoder_config.h"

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

class NamedActivate final : public EncoderActivate {
 public:
  explicit NamedActivate(const AVCodec* codec) : codec_(codec) {}
  base::Result<std::string> friendly_name() const override { return std::string(codec_->name); }
  base::Result<ActivatedEncoder> activate() const override { return ActivatedEncoder{codec_, hardware()}; }

 private:
  bool hardware() const {
    const char* suffix = "_vaapi";
    const std::size_t n = std::strlen(codec_->name), k = std::strlen(suffix);
    return n > k && std::strcmp(codec_->name + n - k, suffix) == 0;
  }
  const AVCodec* codec_;
};

}  // namespace

std::unique_ptr<FrameEncoder> frame_encoder_of(encoder::FfmpegEncoder encoder) {
  return std::make_unique<FfmpegFrameEncoder>(std::move(encoder));
}

EncoderFactory named_encoder_factory(std::vector<std::string> names) {
  return [names = std::move(names)](const EncoderParams& p) -> base::Result<std::unique_ptr<FrameEncoder>> {
    auto device = encoder::GpuDevice::open_default();
    encoder::GpuDevice none;
    std::string last_error = "no encoder was named";
    for (const std::string& name : names) {
      const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
      if (!codec) {
        last_error = fmt::format("No encoder named {}", name);
        continue;
      }
      auto configured =
          configure_async_encoder(NamedActivate(codec), name, device.ok() ? *device : none, p.bitrate_kbps, p.fps,
                                  video_subtype(p.codec), p.width, p.height, p.codec);
      if (configured.ok()) {
        configured->codec = p.codec;
        return frame_encoder_of(std::move(configured).value());
      }
      last_error = configured.error();
    }
    return base::Err("All encoders failed. Last error: " + last_error);
  };
}

}  // namespace gpu_pipeline
