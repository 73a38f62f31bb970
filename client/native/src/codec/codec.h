#pragma once
// The library's codecs, its errors and the decoder and encoder slots.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora_native::codec {

enum class Codec { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

std::string_view lower_text(Codec c) noexcept;  // "h264"
std::string_view debug_text(Codec c) noexcept;  // "H264"

// Display texts of the codec error family.
inline constexpr std::string_view kNotInitialized = "Codec not initialized";
inline std::string init_failed(std::string_view t) { return "Failed to initialize codec: " + std::string(t); }
inline std::string decoding_failed(std::string_view t) { return "Decoding failed: " + std::string(t); }
inline std::string encoding_failed(std::string_view t) { return "Encoding failed: " + std::string(t); }
inline std::string unsupported(Codec c) { return "Unsupported codec: " + std::string(debug_text(c)); }
inline constexpr std::string_view kHardwareEncoderNotAvailable = "Hardware encoder not available";

struct DecodedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// BT.601 limited-range NV12 -> BGRA, integer only, bit-exact. Errors carry the display text.
base::Result<std::vector<std::uint8_t>> convert_nv12_to_bgra(const std::uint8_t* src, std::uint64_t length,
                                                             std::uint32_t w, std::uint32_t h, std::uint64_t s);

// Whether Annex-B bytes hold an IDR slice, an SPS or a PPS.
bool contains_keyframe_nal(std::span<const std::uint8_t> bytes) noexcept;

// Decoder slot. create: the error's display text on failure; the slot keeps what it had.
base::Status create_decoder(Codec codec, std::uint32_t width, std::uint32_t height);
// A failed decode; `logged` when the decoder has told the log itself.
struct DecodeError {
  std::string text;
  bool logged = false;
};
inline base::Err to_err(const DecodeError& e) { return base::Err(e.text); }

// The slot's decode; empty data when no picture is ready. A picture of another size than the
// slot was created for is refused (the caller's buffer is sized for the created one): a
// failure, counted, and logged once per decoder.
base::Result<std::vector<std::uint8_t>, DecodeError> decode(const std::uint8_t* data, std::uint32_t len);
// Pictures refused for their size since the library was loaded.
std::uint64_t refused_pictures() noexcept;
void destroy_decoder();
std::uint32_t available_decoders();

// Encoder slot: configure and swap; frames in RGB32 (B, G, R, X) of the configured size.
base::Status create_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps);
base::Result<std::vector<std::uint8_t>> encode(const std::uint8_t* data, std::uint32_t len, std::uint64_t ts_us);
void destroy_encoder();
std::uint32_t available_encoders();

}  // namespace velmora_native::codec
