#pragma once
// Real encoded media for the tests: libx264 and libsvtav1 through libavcodec, Opus through
// libopus, and an FFmpeg decoder to check what arrived.

#include <cstdint>
#include <string>
#include <vector>

namespace rtc::test {

struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

// Encodes `count` frames of a moving test pattern; a key frame every `gop` frames.
std::vector<EncodedFrame> encode_video(const std::string& encoder, int width, int height, int count, int gop);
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

}  // namespace rtc::test
