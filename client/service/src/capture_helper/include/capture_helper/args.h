#pragma once
// The capture helper's command line: everything it is told comes from here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "video_codec/video_codec.h"

namespace capture_helper {

struct CaptureConfig {
  gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_kbps = 20000;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> exact_output;
  std::optional<std::string> channel;  // 32 lower-case hexadecimal digits
  bool probe_codecs = false;
};

inline constexpr std::uint32_t kMaxFps = 240;
inline constexpr std::uint32_t kMaxBitrateKbps = 200000;

// A decimal u32 (optional '+', digits only) in 1..=max; errors "invalid {name} value" and
// "{name} must be in 1..={max}".
base::Result<std::uint32_t> parse_bounded_arg(std::string_view name, std::string_view value, std::uint32_t max);

// The arguments after the program name.
base::Result<CaptureConfig> parse_capture_args(const std::vector<std::string>& args);

// The three socket names: frame, control, log.
struct SocketNames {
  std::string frame;
  std::string control;
  std::string log;
};
SocketNames socket_names(const std::optional<std::string>& channel);

// "1920x1080 exact" or "native/height-controlled".
std::string output_text(const CaptureConfig& config);

}  // namespace capture_helper
