#pragma once
// Process-wide facts and choices about codecs: the encoder facility's one start-up, the codecs
// the machine can encode in hardware, the codec selected for WebRTC and the H.264 lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gpu_pipeline/encoder_discovery.h"
#include "video_codec/video_codec.h"

namespace gpu_pipeline {

// The one start-up of the encoder facility (libavcodec), computed by the first caller.
base::Status media_foundation_started();

// True when at least one hardware encoder produces `subtype`; never an error.
bool has_hardware_encoder(const EncoderEnumerator& enumerator, VideoSubtype subtype);
bool has_hardware_encoder(VideoSubtype subtype);

// The selection state. The process has one (below); tests build their own with a fake probe.
class CodecSelection {
 public:
  using HardwareProbe = std::function<bool(VideoSubtype)>;
  explicit CodecSelection(HardwareProbe probe);

  // [H264], then H265 and AV1 when the machine encodes them in hardware; computed once.
  const std::vector<VideoCodec>& hardware_codecs();
  // Maps a requested name ("h265", " HEVC ", "av1", "auto", ...) to a codec the hardware list
  // allows and selects it, unless H.264 is locked.
  void set_selected_codec(std::string_view requested);
  // Selects H.264 for the rest of the process's life.
  void lock_h264_for_session();

  VideoCodec selected_codec() const;
  bool h264_locked() const;

 private:
  HardwareProbe probe_;
  std::once_flag once_;
  std::vector<VideoCodec> codecs_;
  // The selected codec (0 H.264, 1 AV1, 2 HEVC) and, in the top bit, the lock: one cell, so
  // that no selection can land after the lock.
  std::atomic<std::uint8_t> state_{0};
};

CodecSelection& process_codec_selection();

// The process-wide operations.
const std::vector<VideoCodec>& hardware_codecs();
void set_selected_codec(std::string_view requested);
void lock_h264_for_session();
VideoCodec selected_codec();

// The machine's encoders with the process's selection and lock: what the worker's and the
// capture helper's captures encode with.
Encoders system_encoders();

// The stored byte encoding of the selected codec: 0 H.264, 1 AV1, 2 HEVC.
std::uint8_t selected_codec_byte(VideoCodec codec);
VideoCodec codec_from_selected_byte(std::uint8_t value);

}  // namespace gpu_pipeline
