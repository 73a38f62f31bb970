#pragma once
// Real encoded media for the tests: libx264 and libsvtav1 through libavcodec, Opus through
// libopus, and an FFmpeg decoder to check what arrived.

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// The moving test pattern: picture `i`'s luma at (x, y), and its chroma at (x, y) of the
// half-size planes.
inline std::uint8_t pattern_y(int x, int y, int i) { return static_cast<std::uint8_t>(x + y + i * 3); }
inline std::uint8_t pattern_u(int x, int y, int i) { return static_cast<std::uint8_t>(128 + y + i * 2); }
inline std::uint8_t pattern_v(int x, int y, int i) { return static_cast<std::uint8_t>(64 + x + i * 5); }

// How far a decoded luma plane is from the pattern's picture `i`: the mean over 16x16 blocks of
// the difference of their means (0 for the same picture; a few units after lossy coding).
double pattern_distance(const std::uint8_t* y, int stride, int width, int height, int i);

// Encodes `count` frames of the moving test pattern; a key frame every `gop` frames. `x264_params`
// goes to libx264 only (scenecut=0 keeps its key frames to the gop alone). Throws
// std::runtime_error when the encoder is missing or does not open.
std::vector<EncodedFrame> encode_video(const std::string& encoder, int width, int height, int count, int gop,
                                       const std::string& x264_params = "repeat-headers=1");
// 20 ms stereo Opus packets of a tone.
std::vector<std::vector<std::uint8_t>> encode_opus(int count);

class Decoder {
 public:
  explicit Decoder(const std::string& codec_name);  // "h264", "libdav1d", "hevc"
  ~Decoder();
  // Returns the number of pictures the data produced; -1 on a decoding error.
  int decode(const std::vector<std::uint8_t>& data);
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void* ctx_ = nullptr;
  void* frame_ = nullptr;
  void* pkt_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace test_support
