#pragma once
// Media tracks: local sample tracks that packetize whole access units / Opus packets, and remote
// tracks that deliver depacketized frames.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/media_engine.h"
#include "rtc/rtp.h"
#include "rtc/types.h"

namespace rtc {

namespace detail {
struct LocalTrackCore;
struct RemoteTrackCore;
}  // namespace detail

// One encoded sample: an Annex-B access unit (H.264/H.265), a temporal unit of OBUs with size
// fields (AV1) or one Opus packet.
struct Sample {
  std::span<const std::uint8_t> data;
  std::chrono::system_clock::time_point timestamp{};
  std::chrono::nanoseconds duration{0};
  std::uint32_t packet_timestamp = 0;
  std::uint16_t prev_dropped_packets = 0;
  std::uint16_t padding_packets = 0;
};

class TrackLocalStaticSample {
 public:
  TrackLocalStaticSample(RtpCodecCapability capability, std::string id, std::string stream_id);
  ~TrackLocalStaticSample();

  const std::string& id() const;
  const std::string& stream_id() const;
  MediaKind kind() const;
  const RtpCodecCapability& codec() const;

  // Packetizes the sample and hands the packets to the interceptor chain of every peer
  // connection the track is bound to. Advances the RTP clock by duration x clock rate
  // (truncated). Before negotiation the sample is dropped and the call succeeds; after the
  // connection closed it fails.
  base::Status write_sample(const Sample& sample);

  std::shared_ptr<detail::LocalTrackCore> core() const { return core_; }

 private:
  std::shared_ptr<detail::LocalTrackCore> core_;
};

struct Frame {
  std::vector<std::uint8_t> data;  // Annex-B / OBUs with size fields / one Opus packet
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t ssrc = 0;
  bool keyframe = false;
  std::chrono::steady_clock::time_point received_at{};
};

class TrackRemote {
 public:
  explicit TrackRemote(std::shared_ptr<detail::RemoteTrackCore> core) : core_(std::move(core)) {}

  std::string id() const;         // from a=msid, else the mid
  std::string stream_id() const;  // from a=msid, else empty
  std::string mid() const;
  MediaKind kind() const;
  RtpCodecParameters codec() const;
  std::uint32_t ssrc() const;

  // Complete frames, in order, on the peer connection's executor. Incomplete frames (a lost
  // packet) are dropped and counted.
  void on_frame(std::function<void(Frame)> handler);
  // Every RTP packet after the interceptor chain (header extensions intact), on the executor.
  void on_rtp(std::function<void(const rtp::Packet&)> handler);
  // A disabled track drops what arrives.
  void set_enabled(bool enabled);
  // Asks the sender for a key frame (RTCP picture loss indication); from any thread.
  void request_keyframe();
  bool enabled() const;
  // The consumer's decoder reports what it decoded; statistics show it as framesDecoded,
  // frameWidth, frameHeight and decoderImplementation.
  void report_decoded_frame(int width, int height, const std::string& decoder_implementation);

  std::shared_ptr<detail::RemoteTrackCore> core() const { return core_; }

 private:
  std::shared_ptr<detail::RemoteTrackCore> core_;
};

}  // namespace rtc
