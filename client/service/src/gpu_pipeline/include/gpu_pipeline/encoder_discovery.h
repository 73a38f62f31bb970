#pragma once
// Finding the encoders the machine offers for a codec, ordering them hardware first, and
// creating the first one that can be configured (AV1 falls back to H.264).
//
// Encoders come from an enumerator: the system one lists the libavcodec encoders that exist and
// open (VAAPI ones on a render node that offers the codec, with the driver's vendor in the name;
// libx264, libx265 and libsvtav1 otherwise). Tests pass their own tables.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "encoder/encoder.h"
#include "gpu_pipeline/encoder_config.h"
#include "gpu_pipeline/frame_encoder.h"
#include "video_codec/video_codec.h"

namespace gpu_pipeline {

// Enumeration flags.
inline constexpr std::uint32_t kEnumFlagHardware = 0x04;       // hardware encoders only
inline constexpr std::uint32_t kEnumFlagSortAndFilter = 0x40;  // always added

// The raw outcome of one enumeration: a count and an array that may be absent or hold null entries.
struct EncoderArray {
  std::uint32_t count = 0;
  std::optional<std::vector<ActivatePtr>> entries;
};

class EncoderEnumerator {
 public:
  virtual ~EncoderEnumerator() = default;
  virtual base::Result<EncoderArray> enumerate(VideoSubtype subtype, std::uint32_t flags) const = 0;
};

// The machine's encoders through libavcodec (and libva for the render nodes).
const EncoderEnumerator& system_encoder_enumerator();

struct EncoderCandidate {
  ActivatePtr activate;
  std::string name;
};

// The encoders whose output is `subtype`, in enumeration order, null entries skipped.
base::Result<std::vector<ActivatePtr>> enum_video_encoders(const EncoderEnumerator& enumerator, VideoSubtype subtype,
                                                           std::uint32_t flags);

// The encoder's friendly name, or "Failed to get friendly name".
base::Result<std::string> encoder_friendly_name(const EncoderActivate& activate);

// Candidates for `codec`: hardware-flagged ones, then vendor-named ones, then every other one.
base::Result<std::vector<EncoderCandidate>> find_hardware_encoder(const EncoderEnumerator& enumerator,
                                                                  VideoCodec codec);
base::Result<std::vector<EncoderCandidate>> find_hardware_encoder(VideoCodec codec);

// The first candidate that configures, as an encoder whose `codec` says what it really produces.
base::Result<encoder::FfmpegEncoder> create_encoder(const EncoderEnumerator& enumerator, const encoder::GpuDevice& device,
                                                 std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                 std::uint32_t bitrate_kbps, VideoCodec codec);
base::Result<encoder::FfmpegEncoder> create_encoder(const encoder::GpuDevice& device, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps,
                                                 VideoCodec codec);

// The machine's encoders, hardware first: create_encoder on the first render node, or on none.
EncoderFactory system_encoder_factory();

}  // namespace gpu_pipeline
