#pragma once
// The video codecs, the texts of their errors and where a codec's code logs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "logging/log.h"

namespace media {

enum class Codec { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

std::string_view lower_text(Codec c) noexcept;  // "h264"
std::string_view debug_text(Codec c) noexcept;  // "H264"

// The codec numbers of the native library's decoder interface and the GameStream video channel:
// 1 H.264, 256 H.265, 512 AV1 (also the bits of a codec mask); 0 for the others.
inline constexpr Codec kNumberedCodecs[] = {Codec::H264, Codec::H265, Codec::AV1};
std::uint32_t codec_number(Codec c) noexcept;
std::optional<Codec> codec_from_number(std::uint32_t number) noexcept;

// Display texts of the codec error family.
inline constexpr std::string_view kNotInitialized = "Codec not initialized";
inline std::string init_failed(std::string_view t) { return "Failed to initialize codec: " + std::string(t); }
inline std::string decoding_failed(std::string_view t) { return "Decoding failed: " + std::string(t); }
inline std::string encoding_failed(std::string_view t) { return "Encoding failed: " + std::string(t); }
inline std::string unsupported(Codec c) { return "Unsupported codec: " + std::string(debug_text(c)); }
inline constexpr std::string_view kHardwareEncoderNotAvailable = "Hardware encoder not available";

// FFmpeg's text for an error code, with the code: "Invalid data found when processing input (-1094995529)".
std::string av_text(int rc);

// Where a media object's own lines go: the native library has its own logger, the viewer the
// common one. Unset: the common logger under kLogTarget.
using LogFn = std::function<void(logging::Level, const std::string&)>;
inline constexpr std::string_view kLogTarget = "velmora_remote::media";
void log_to(const LogFn& log, logging::Level level, const std::string& line);

// BT.601 limited-range NV12 -> BGRA, integer only, bit-exact. Errors carry the display text.
base::Result<std::vector<std::uint8_t>> convert_nv12_to_bgra(const std::uint8_t* src, std::uint64_t length,
                                                             std::uint32_t w, std::uint32_t h, std::uint64_t s);

// A 4:2:0 picture's planes: chroma planar (u, v apart, step 1) or interleaved NV12 (v = u + 1, step 2).
struct Yuv420Planes {
  const std::uint8_t* y = nullptr;
  std::size_t luma_stride = 0;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t chroma_stride = 0;
  unsigned chroma_step = 1;
};
// The same formula straight from the planes into `out` (w x h x 4 bytes, rows without gaps);
// the caller has checked the sizes: w and h in 1..16384, planes covering them.
void yuv420_to_bgra(const Yuv420Planes& planes, std::uint32_t w, std::uint32_t h, std::uint8_t* out) noexcept;

// Whether Annex-B bytes hold an IDR slice, an SPS or a PPS.
bool contains_keyframe_nal(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace media
