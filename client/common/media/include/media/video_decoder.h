#pragma once
// The video decoder: one libavcodec decoder fed one access unit at a time, on the caller's
// thread. H.264 and HEVC by FFmpeg's own decoders, AV1 by libdav1d; on VAAPI when asked and a
// render node decodes the codec, its surfaces read back into pooled NV12 pictures.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "media/codec.h"

struct AVFrame;

namespace media {

enum class PixelFormat { I420, NV12, Other };

// One decoded picture as the decoder hands it out: valid during the callback, or for as long as
// whoever moved it out (a PictureSlot) keeps it.
class Picture {
 public:
  int width() const;
  int height() const;
  PixelFormat format() const;
  const std::uint8_t* plane(int i) const;
  int stride(int i) const;
  std::int64_t pts() const { return pts_; }
  const AVFrame* av_frame() const { return frame_; }
  AVFrame* av_frame() { return frame_; }

 private:
  friend class VideoDecoder;
  friend class PictureSlot;
  AVFrame* frame_ = nullptr;
  std::int64_t pts_ = 0;
};

enum class Acceleration {
  Software,
  Auto,  // VAAPI on the first render node that decodes the codec, else software
};

struct DecoderOptions {
  Codec codec = Codec::H264;
  // When set, a picture of another size is refused (a caller whose buffer has the created size);
  // zero: pictures take the stream's size.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // When set, a stream whose pictures are wider or taller is refused when the decoder sees its
  // size, before it allocates pictures or surfaces of it (a session's negotiated size).
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  Acceleration acceleration = Acceleration::Software;
  // One picture out per unit in, as a low-latency decoder should.
  int threads = 1;
  LogFn log;
};

// A failed decode; `refused` for a picture of another size than the created one, or larger than
// the largest, which the decoder logs once itself.
struct DecodeError {
  std::string text;
  bool refused = false;
  int av_error = 0;  // FFmpeg's AVERROR code when a call of it failed, else 0
};
inline base::Err to_err(const DecodeError& e) { return base::Err(e.text); }

// Called with each picture ready, in order.
class PictureSink {
 public:
  virtual void picture(Picture& picture) = 0;

 protected:
  ~PictureSink() = default;
};

class VideoDecoder {
 public:
  // The error text without the family's prefix: "no FFmpeg h264 decoder found".
  static base::Result<std::unique_ptr<VideoDecoder>> open(DecoderOptions options);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Decodes one access unit (copied once, into the decoder's padded packet); `pts` and
  // `duration` in the caller's units come back on its pictures.
  base::Result<void, DecodeError> decode(std::span<const std::uint8_t> unit, std::int64_t pts, std::int64_t duration,
                                         PictureSink& sink);

  // "VAAPI" while the decoder runs on a render node, else "FFmpeg".
  const std::string& implementation() const;
  Codec codec() const;
  // Pictures (or streams) refused for their size by this decoder.
  std::uint64_t refused() const;
  // For diagnostics: whether the decoder runs in low-delay mode, and what the last decode's
  // input and its last output call gave (FFmpeg's 0 or negative AVERROR; 0 before any).
  bool low_delay() const;
  int last_input_result() const;
  int last_output_result() const;

 private:
  struct State;
  explicit VideoDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
};

// The codecs whose software decoder opens, in the order H.264, H.265, AV1.
std::vector<Codec> decodable_codecs();

}  // namespace media
