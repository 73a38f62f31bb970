#pragma once
// The image forms of the clipboard: 8-bit RGBA pixels, PNG files (libpng, fixed encoder settings
// so the same pixels always give the same bytes), and device-independent bitmaps (DIBs) with the
// BMP file header a BMP reader needs in front of them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace clipboard {

using Bytes = std::vector<std::uint8_t>;

// Largest picture either direction decodes (width × height): the largest screen the host streams,
// 7680 × 4320. A few kB of PNG may declare far more, and each pixel costs its decode, DIB and
// read-back.
inline constexpr std::uint64_t kMaxPixels = std::uint64_t{7680} * 4320;
// A viewer's image may always be this large, whatever the host's screen.
inline constexpr std::uint64_t kMinPixelCap = std::uint64_t{1920} * 1080;
// Largest decoded image in bytes, as RGBA.
inline constexpr std::uint64_t kMaxImageBytes = kMaxPixels * 4;

// Whether a picture of this size may be decoded: checked before anything is allocated for it.
constexpr bool within_image_limits(std::uint64_t width, std::uint64_t height) {
  return width != 0 && height != 0 && width <= kMaxPixels && height <= kMaxPixels && width * height <= kMaxPixels &&
         width * height * 4 <= kMaxImageBytes;
}

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;  // rows top to bottom, 4 bytes per pixel: red, green, blue, alpha (straight)
};

// Any PNG libpng reads, converted to 8-bit RGBA (alpha 255 where the file has none). None for a
// broken file or one over kMaxPixels.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png);
// An RGBA PNG of 8 bits per channel; none for an empty image.
std::optional<Bytes> encode_png(const RgbaImage& image);

// The 14-byte header put in front of a DIB so that it reads as a BMP file. The DIB holds at least
// 40 bytes.
std::array<std::uint8_t, 14> bmp_file_header(std::span<const std::uint8_t> dib);
// A BMP file (header + DIB) in 8-bit RGBA; `has_alpha` tells whether the pixel format carried an
// alpha channel. None for any header, size or pixel-data problem.
struct DecodedBmp {
  RgbaImage image;
  bool has_alpha = false;
};
std::optional<DecodedBmp> decode_bmp(std::span<const std::uint8_t> file);

// The 40-byte-header, 32-bit, bottom-up DIB of an image: 40 + width × height × 4 bytes.
Bytes build_dib(const RgbaImage& image);
// A clipboard DIB as the PNG the viewers get: BMP header, decoding, RGBA, an all-zero alpha made
// opaque, fixed PNG encoding. None below 40 bytes or when any step fails.
std::optional<Bytes> dib_to_png(std::span<const std::uint8_t> dib);

}  // namespace clipboard
