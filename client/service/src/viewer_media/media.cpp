#include "viewer_media/media.h"

#include "viewer_media/playout_delay.h"

namespace streaming {

base::Result<MediaSetup> build_media_engine() {
  MediaSetup s;
  if (auto st = s.media_engine.register_default_codecs(); !st.ok()) return st.err();
  if (auto st = s.media_engine.register_header_extension({rtc::kPlayoutDelayUri, rtc::MediaKind::Video, std::nullopt});
      !st.ok())
    return st.err();
  if (auto st = rtc::register_default_interceptors(s.media_engine, s.registry); !st.ok()) return st.err();
  // After the stack's defaults; every connection gets an interceptor of its own from it.
  s.registry.add(std::make_shared<playout_delay::PlayoutDelayInterceptorFactory>());
  return s;
}

rtc::RtpCodecCapability video_codec_capability(gpu_pipeline::VideoCodec codec) {
  std::vector<rtc::RtcpFeedback> fb{{"nack", ""}, {"nack", "pli"}};
  switch (codec) {
    case gpu_pipeline::VideoCodec::H265: return {rtc::kMimeTypeH265, 90000, 0, "", fb};
    case gpu_pipeline::VideoCodec::AV1: return {rtc::kMimeTypeAV1, 90000, 0, "profile-id=0", fb};
    case gpu_pipeline::VideoCodec::H264: break;
  }
  return {rtc::kMimeTypeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", fb};
}

std::function<bool(const rtc::IpAddress&)> direct_reach_address_filter(std::string_view local_ipv4) {
  auto kept = rtc::IpAddress::parse(local_ipv4);
  if (kept && !kept->is_v4()) kept.reset();
  return [kept](const rtc::IpAddress& a) { return kept && a.is_v4() && a == *kept; };
}

rtc::SettingEngine network_settings(const std::optional<DirectReachPort>& lease) {
  rtc::SettingEngine s;
  if (!lease) return s;
  s.set_ip_filter(direct_reach_address_filter(lease->local_ipv4));
  s.set_ephemeral_udp_port_range(lease->port, lease->port);
  s.set_nat_1to1_ips({lease->external_address}, rtc::CandidateType::ServerReflexive);
  return s;
}

rtc::Configuration main_peer_configuration(const std::optional<DirectReachPort>& lease,
                                           std::vector<rtc::IceServer> stun_servers) {
  rtc::Configuration c;
  if (!lease) c.ice_servers = std::move(stun_servers);
  return c;
}

base::Result<rtc::Api> main_peer_api(const std::optional<DirectReachPort>& lease) {
  auto media = build_media_engine();
  if (!media.ok()) return media.err();
  return rtc::Api(std::move(media->media_engine), std::move(media->registry), network_settings(lease));
}

}  // namespace streaming
