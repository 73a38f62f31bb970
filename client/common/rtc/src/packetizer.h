#pragma once
// Payload formats: H.264 (RFC 6184), H.265 (RFC 7798), AV1 (AOM RTP payload format) and Opus
// (RFC 7587), both directions.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/rtp.h"

namespace rtc::detail {

enum class Codec { H264, H265, AV1, Opus, Unknown };
Codec codec_from_mime(const std::string& mime);          // "video/H264" ...
Codec codec_from_encoding_name(const std::string& name);  // "H264", "OPUS" ...

class Packetizer {
 public:
  virtual ~Packetizer() = default;
  // Splits one sample into payloads of at most mtu bytes, appended to out.
  virtual void packetize(std::span<const std::uint8_t> sample, std::size_t mtu,
                         std::vector<std::vector<std::uint8_t>>& out) = 0;
};
std::unique_ptr<Packetizer> make_packetizer(Codec codec);

struct DepacketizedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // Rebuilds one frame from the payloads of its packets, in sequence order.
  virtual base::Result<DepacketizedFrame> assemble(const std::vector<rtp::Payload>& payloads) = 0;
};
std::unique_ptr<Depacketizer> make_depacketizer(Codec codec);

// Collects packets into frames: a video frame ends with the marker bit, an audio frame is one
// packet. A sequence gap inside a frame drops that frame.
class FrameAssembler {
 public:
  FrameAssembler(Codec codec, bool video);
  struct Output {
    bool complete = false;
    bool dropped = false;  // a frame was lost before this packet
    std::uint32_t timestamp = 0;
    DepacketizedFrame frame;
  };
  Output push(const rtp::Packet& packet);
  std::uint64_t frames_dropped() const { return dropped_; }

 private:
  std::unique_ptr<Depacketizer> depack_;
  bool video_;
  bool have_last_ = false;
  std::uint16_t last_seq_ = 0;
  bool in_frame_ = false;
  bool broken_ = false;
  std::uint32_t ts_ = 0;
  std::vector<rtp::Payload> payloads_;
  std::uint64_t dropped_ = 0;
};

// AV1 helpers shared with tests.
std::size_t leb128_size(std::uint64_t v);
void leb128_write(std::uint64_t v, std::vector<std::uint8_t>& out);
bool leb128_read(std::span<const std::uint8_t> d, std::size_t& off, std::uint64_t& v);

}  // namespace rtc::detail
