#pragma once
// Codecs and RTP header extensions a peer connection may negotiate.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/types.h"

namespace rtc {

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "", "pli", "fir"
  bool operator==(const RtcpFeedback&) const = default;
};

struct RtpCodecCapability {
  std::string mime_type;  // "video/H264", "audio/opus", ...
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
};

struct RtpCodecParameters {
  RtpCodecCapability capability;
  std::uint8_t payload_type = 0;
};

inline constexpr const char* kMimeTypeH264 = "video/H264";
inline constexpr const char* kMimeTypeH265 = "video/H265";
inline constexpr const char* kMimeTypeAV1 = "video/AV1";
inline constexpr const char* kMimeTypeOpus = "audio/opus";

// The standard URI of the playout-delay extension of the WebRTC project.
inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// Transport-wide sequence numbers (draft-holmer-rmcat-transport-wide-cc-extensions-01): the
// receiver's transport feedback reports each numbered packet as arrived or not.
inline constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr const char* kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

struct HeaderExtensionRegistration {
  std::string uri;
  MediaKind kind = MediaKind::Video;
  std::optional<Direction> direction;  // none: any direction
};

// True when both name the same codec: mime type (case-insensitive), clock rate, channels and,
// for H.264, the packetization mode and profile; for AV1 the profile.
bool codec_matches(const RtpCodecCapability& a, const RtpCodecCapability& b);

class MediaEngine {
 public:
  // The default set: Opus 111 (48000/2, "minptime=10;useinbandfec=1");
  // H.264 125 ("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  // H.265 126 (no fmtp); AV1 41 ("profile-id=0"); video codecs with nack, nack pli, ccm fir.
  base::Status register_default_codecs();
  base::Status register_codec(RtpCodecParameters codec, MediaKind kind);
  base::Status register_header_extension(HeaderExtensionRegistration ext);

  const std::vector<RtpCodecParameters>& codecs(MediaKind kind) const {
    return kind == MediaKind::Audio ? audio_ : video_;
  }
  const std::vector<HeaderExtensionRegistration>& header_extensions() const { return extensions_; }
  // The registered codec that matches, if any.
  std::optional<RtpCodecParameters> find(const RtpCodecCapability& cap, MediaKind kind) const;

 private:
  std::vector<RtpCodecParameters> audio_;
  std::vector<RtpCodecParameters> video_;
  std::vector<HeaderExtensionRegistration> extensions_;
};

}  // namespace rtc
