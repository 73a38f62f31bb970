#pragma once
// The recipe of every viewer's main peer connection: the media engine with the playout-delay
// header extension, the interceptor chain, the codec capabilities of the two tracks and the
// network settings of a leased direct-reach port.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rtc/interceptor.h"
#include "rtc/media_engine.h"
#include "rtc/peer_connection.h"
#include "rtc/setting_engine.h"
#include "video_codec/video_codec.h"

namespace streaming {

struct MediaSetup {
  rtc::MediaEngine media_engine;
  rtc::InterceptorRegistry registry;
};

// The stack's default codecs (nothing added or narrowed), the playout-delay extension for video,
// the default interceptors, then the playout-delay interceptor's factory. The first failure is
// returned unchanged.
base::Result<MediaSetup> build_media_engine();

rtc::RtpCodecCapability video_codec_capability(gpu_pipeline::VideoCodec codec);
// The audio track's own capability; the engine's Opus row (useinbandfec=1) is left as it is.
inline const rtc::RtpCodecCapability OPUS_CAPABILITY{rtc::kMimeTypeOpus, 48000, 2, "minptime=10;useinbandfec=0", {}};

// The leased port of a viewer with its addresses (streaming::DirectReach gives them).
struct DirectReachPort {
  std::string external_address;
  std::string local_ipv4;
  std::uint16_t port = 0;
};

// Accepts only the IPv4 address equal to `local_ipv4`; an unparsable text accepts nothing.
std::function<bool(const rtc::IpAddress&)> direct_reach_address_filter(std::string_view local_ipv4);
// Defaults, or pinned to the leased port: address filter, one-port range, the external address
// announced as server-reflexive.
rtc::SettingEngine network_settings(const std::optional<DirectReachPort>& lease);

// The configuration of a main peer: with a lease no ICE server at all, else `stun_servers`.
rtc::Configuration main_peer_configuration(const std::optional<DirectReachPort>& lease,
                                           std::vector<rtc::IceServer> stun_servers);

// The Api a main peer connection is created from.
base::Result<rtc::Api> main_peer_api(const std::optional<DirectReachPort>& lease);

}  // namespace streaming
