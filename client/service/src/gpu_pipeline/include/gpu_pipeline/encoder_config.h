#pragma once
// Configuring one encoder candidate for low-latency streaming, and changing its bitrate and
// frame rate while it runs. Finding the candidates is encoder_discovery's; a capture that wants
// one known encoder names it here instead.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "encoder/encoder.h"
#include "gpu_pipeline/frame_encoder.h"
#include "video_codec/video_codec.h"

struct AVCodec;

namespace gpu_pipeline {

// What activating an enumerated encoder gives: the libavcodec encoder to configure.
struct ActivatedEncoder {
  const AVCodec* codec = nullptr;
  bool hardware = false;  // takes GPU surfaces (VAAPI)
};

// One enumerated encoder. Shared ownership stands for the activation object's references.
class EncoderActivate {
 public:
  virtual ~EncoderActivate() = default;
  virtual base::Result<std::string> friendly_name() const = 0;
  virtual base::Result<ActivatedEncoder> activate() const = 0;
};
using ActivatePtr = std::shared_ptr<const EncoderActivate>;

// Key-frame interval for a frame rate: one key frame every 20 seconds, a rate of 0 counted as 1.
std::uint32_t gop_length(std::uint32_t fps);

// Slice threads for libx264 at this picture size and frame rate: 1 while one thread encodes a
// picture within half its frame interval (up to 1080p at 60 fps, 1440p at 30), else 4.
int encoder_threads_for(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// Opens the candidate's encoder for NV12 pictures of width × height (odd sizes rounded down to
// even): no B-frames, low-delay VBR at the bitrate with a 1.5× peak, the fastest preset, BT.709
// limited range, H.264 High. The returned record's `codec` is `codec`.
base::Result<encoder::FfmpegEncoder> configure_async_encoder(const EncoderActivate& activate, std::string_view name,
                                                          const encoder::GpuDevice& device, std::uint32_t bitrate_kbps,
                                                          std::uint32_t fps, VideoSubtype subtype, std::uint32_t width,
                                                          std::uint32_t height, VideoCodec codec);

// Sets the mean bitrate and its 1.5× peak from the next picture on. An encoder that cannot change
// its bitrate while running fails with "Dynamic bitrate change not supported: {}" and keeps
// encoding at the old rate.
base::Status set_bitrate(encoder::FfmpegEncoder& encoder, std::uint32_t bitrate_kbps, bool log_refusal = true);

struct FrameRateUpdate {
  std::uint32_t fps = 1;         // the rate now in force, at least 1
  std::uint32_t gop_frames = 20; // its key-frame interval
};

// Applies a new frame rate: the returned values hold whether or not the encoder can take the new
// key-frame interval while running (it logs at DEBUG when it cannot).
FrameRateUpdate update_frame_rate(encoder::FfmpegEncoder& encoder, std::uint32_t fps);

// The configured encoder behind the pipeline's encoder interface.
std::unique_ptr<FrameEncoder> frame_encoder_of(encoder::FfmpegEncoder encoder);

// The first of the named libavcodec encoders that configures for the asked codec (a VAAPI one on
// the first render node), with no search for any other. Fails with "All encoders failed. Last
// error: {}", the last name's failure ("No encoder named {}" for one libavcodec lacks).
EncoderFactory named_encoder_factory(std::vector<std::string> names);

}  // namespace gpu_pipeline
