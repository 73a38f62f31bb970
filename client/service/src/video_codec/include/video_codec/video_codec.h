#pragma once
// The video codecs the host encodes, their names and their output subtypes.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace gpu_pipeline {

enum class VideoCodec : std::uint8_t { H264 = 0, H265 = 1, AV1 = 2 };

// "H.264", "H.265/HEVC", "AV1": used in log lines and error texts.
std::string_view display_name(VideoCodec codec);
// "H264", "H265", "AV1": the form of debug listings.
std::string_view short_name(VideoCodec codec);
// "h264", "h265", "av1": the capture helper's command-line word.
std::string_view codec_word(VideoCodec codec);

// The encoder output subtype of a codec, identified by its four-character code
// ("H264", "HEVC", "AV01"). Enumeration filters encoders by it.
struct VideoSubtype {
  std::uint32_t fourcc = 0;
  friend bool operator==(VideoSubtype, VideoSubtype) = default;
};

constexpr std::uint32_t make_fourcc(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 | std::uint32_t(std::uint8_t(c)) << 16 |
         std::uint32_t(std::uint8_t(d)) << 24;
}

inline constexpr VideoSubtype kSubtypeH264{make_fourcc('H', '2', '6', '4')};
inline constexpr VideoSubtype kSubtypeHevc{make_fourcc('H', 'E', 'V', 'C')};
inline constexpr VideoSubtype kSubtypeAv1{make_fourcc('A', 'V', '0', '1')};

VideoSubtype video_subtype(VideoCodec codec);

}  // namespace gpu_pipeline

// Formats as the short name, so that lists print as [H264, H265].
template <>
struct fmt::formatter<gpu_pipeline::VideoCodec> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(gpu_pipeline::VideoCodec c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(gpu_pipeline::short_name(c), ctx);
  }
};
