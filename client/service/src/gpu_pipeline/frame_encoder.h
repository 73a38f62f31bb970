#pragma once
// What the pipeline needs of a video encoder: NV12 pictures in, access units out, and the
// run-time controls. The FFmpeg encoders sit behind it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu_pipeline/video_codec.h"

struct AVFrame;

namespace gpu_pipeline {

// One encoded access unit as the pipeline hands it out.
struct EncodedOutput {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp_us = 0;  // microseconds since the run's start
  bool keyframe = false;
};

struct EncoderParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 20000;
  VideoCodec codec = VideoCodec::H264;
};

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  virtual const std::string& name() const = 0;
  // The codec actually configured (may differ from the one asked for after a fallback).
  virtual VideoCodec codec() const = 0;
  virtual bool hardware() const = 0;
  // Submits one NV12 picture of the encode size; the encoder does not keep `frame` past the call.
  virtual base::Status submit(const AVFrame* frame, std::uint64_t timestamp_us) = 0;
  // One finished access unit, or none when the encoder has nothing ready.
  virtual base::Result<std::optional<EncodedOutput>> receive() = 0;
  virtual base::Status set_bitrate(std::uint32_t kbps) = 0;
  virtual base::Status set_frame_rate(std::uint32_t fps) = 0;
  virtual base::Status force_key_frame() = 0;
};

using EncoderFactory = std::function<base::Result<std::unique_ptr<FrameEncoder>>(const EncoderParams&)>;

}  // namespace gpu_pipeline
