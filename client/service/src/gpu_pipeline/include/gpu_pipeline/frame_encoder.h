#pragma once
// What the pipeline needs of its encoder: NV12 pictures in, access units out, and the run-time
// controls. The real one is the configured libavcodec encoder (encoder::FfmpegEncoder, see
// encoder_config.h); tests give the pipeline a recording stand-in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "encoder/encoder.h"
#include "video_codec/encoded_output.h"
#include "video_codec/video_codec.h"

namespace gpu_pipeline {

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
  // The codec actually configured (H.264 after an AV1 fallback).
  virtual VideoCodec codec() const = 0;
  // Hardware (VAAPI) encoder fed with GPU surfaces.
  virtual bool hardware() const = 0;
  // Submits one picture and returns the oldest access unit not handed out yet, if any.
  virtual base::Result<std::optional<EncodedOutput>> encode(const encoder::Nv12Frame& frame,
                                                            std::uint64_t timestamp_us) = 0;
  // An access unit without new input, if one is ready.
  virtual base::Result<std::optional<EncodedOutput>> drain_output() = 0;
  // `log_refusal` false: a refusal is only returned (the caller told it once already).
  virtual base::Status set_bitrate(std::uint32_t kbps, bool log_refusal = true) = 0;
  // Returns the key-frame interval now in force.
  virtual std::uint32_t update_frame_rate(std::uint32_t fps) = 0;
  virtual base::Status request_key_frame() = 0;
  // Takes the unit handed out last back out of the stream when it was a repeat.
  virtual bool withdraw_repeat() { return false; }
};

using EncoderFactory = std::function<base::Result<std::unique_ptr<FrameEncoder>>(const EncoderParams&)>;

// What a capture builds its pipelines' encoders with, and the codec selection it follows when no
// codec is pinned: the worker's come from encoder discovery and the process's selection
// (system_encoders); the app's in-app host names its H.264 encoder and selects nothing.
struct Encoders {
  EncoderFactory factory;
  // Empty: H.264.
  std::function<VideoCodec()> selected_codec;
  // Empty: nothing to lock.
  std::function<void()> lock_h264_for_session;
};

}  // namespace gpu_pipeline
