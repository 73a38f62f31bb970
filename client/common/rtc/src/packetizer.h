#pragma once
// Payload formats: H.264 (RFC 6184), H.265 (RFC 7798), AV1 (AOM RTP payload format) and Opus
// (RFC 7587), both directions.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/interceptor.h"
#include "rtc/rtp.h"

namespace rtc::detail {

enum class Codec { H264, H265, AV1, Opus, Unknown };
Codec codec_from_mime(const std::string& mime);           // "video/H264" ...
Codec codec_from_encoding_name(const std::string& name);  // "H264", "OPUS" ...

// Where a packetizer writes its payloads: each call gives the buffer for the next one, which the
// payload is appended to. It may already hold bytes (room for the RTP header in front): the
// payload starts at the buffer's size when it was handed out, or later by what skip_front() says
// (a payload written one byte in, in case it had to become a fragment, is not moved back).
class PayloadSink {
 public:
  virtual ~PayloadSink() = default;
  virtual rtp::PayloadBytes& next() = 0;
  // The payload last handed out starts n bytes later.
  virtual void skip_front(std::size_t n) = 0;
};

// The offset of the next 00 00 01 at or after `from` (of its first zero), or d.size() when there
// is none. Tests each 2-byte word once with vector compares (AVX-512 or AVX2 where the
// processor has them), the tail with memchr.
std::size_t find_start_code(std::span<const std::uint8_t> d, std::size_t from);
// The scans it chooses from, the same answer each.
namespace start_code {
std::size_t scalar(std::span<const std::uint8_t> d, std::size_t from);
#if defined(__x86_64__)
std::size_t sse2(std::span<const std::uint8_t> d, std::size_t from);
std::size_t avx2(std::span<const std::uint8_t> d, std::size_t from);
std::size_t avx512(std::span<const std::uint8_t> d, std::size_t from);
bool avx2_supported();
bool avx512_supported();
#endif
}  // namespace start_code
// Copies d[a, b) to dst and returns the first start code at or after a and before b, or
// npos: one pass over the bytes, the scan done on what the copy loaded (AVX-512 where the
// processor has it; elsewhere a copy, then find_start_code).
inline constexpr std::size_t npos = std::size_t(-1);
std::size_t copy_scan(std::uint8_t* dst, std::span<const std::uint8_t> d, std::size_t a, std::size_t b);
namespace start_code {
std::size_t copy_scan_plain(std::uint8_t* dst, std::span<const std::uint8_t> d, std::size_t a, std::size_t b);
#if defined(__x86_64__)
std::size_t copy_scan_avx512(std::uint8_t* dst, std::span<const std::uint8_t> d, std::size_t a, std::size_t b);
#endif
}  // namespace start_code
// Splits Annex-B data into NAL units (without start codes, nor the extra zero of a 4-byte one).
void split_annex_b(std::span<const std::uint8_t> d, std::vector<std::span<const std::uint8_t>>& nals);

class Packetizer {
 public:
  virtual ~Packetizer() = default;
  // Splits one sample into payloads of at most mtu bytes, each written once into out.
  virtual void packetize(std::span<const std::uint8_t> sample, std::size_t mtu, PayloadSink& out) = 0;
  // The same, appended to a list.
  void packetize(std::span<const std::uint8_t> sample, std::size_t mtu, std::vector<std::vector<std::uint8_t>>& out);
};
std::unique_ptr<Packetizer> make_packetizer(Codec codec);

// The first element of a local stream's outgoing chain: splits each sample into RTP packets
// for the rest of the chain (the interceptors' writers, then the transport). Sequence numbers
// and the RTP clock belong to the stream and run on across re-binding. Not thread-safe: the
// track serializes its writes.
class PacketizerWriter {
 public:
  PacketizerWriter(std::unique_ptr<Packetizer> packetizer, bool video, std::uint16_t first_sequence,
                   std::uint32_t first_timestamp, std::size_t mtu);
  ~PacketizerWriter();
  // The rest of the chain and the negotiated stream it writes.
  void bind(std::shared_ptr<RtpWriter> next, std::uint8_t payload_type, std::uint32_t ssrc);
  void unbind() { next_.reset(); }
  bool bound() const { return next_ != nullptr; }
  // Writes the packets of one sample, all with the current timestamp, then advances the clock
  // by ticks; unbound, only the clock moves. Every packet is written; the first error returns.
  base::Status write(std::span<const std::uint8_t> sample, std::uint32_t ticks);

 private:
  std::unique_ptr<Packetizer> packetizer_;
  bool video_;
  std::size_t mtu_;
  std::shared_ptr<RtpWriter> next_;
  std::uint8_t payload_type_ = 0;
  std::uint32_t ssrc_ = 0;
  std::uint16_t sequence_;
  std::uint32_t timestamp_;
  // Payload blocks reused from sample to sample once the transport has let go of them.
  struct Pool;
  std::unique_ptr<Pool> pool_;
  const Attributes attributes_;
};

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
