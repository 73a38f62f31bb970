#include "rtc/media_engine.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/ascii.h"
#include "rtc/interceptor.h"

namespace rtc {
namespace {

std::map<std::string, std::string> parse_fmtp(const std::string& line) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t j = line.find(';', i);
    if (j == std::string::npos) j = line.size();
    std::string kv = line.substr(i, j - i);
    auto b = kv.find_first_not_of(' ');
    if (b != std::string::npos) kv = kv.substr(b);
    auto eq = kv.find('=');
    if (!kv.empty()) out[base::ascii_lower(kv.substr(0, eq))] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    i = j + 1;
  }
  return out;
}

std::string get_or(const std::map<std::string, std::string>& m, const std::string& k, std::string def) {
  auto it = m.find(k);
  return it == m.end() ? def : it->second;
}

std::vector<RtcpFeedback> video_feedback() { return {{"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}; }

}  // namespace

bool codec_matches(const RtpCodecCapability& a, const RtpCodecCapability& b) {
  std::string ma = base::ascii_lower(a.mime_type), mb = base::ascii_lower(b.mime_type);
  if (ma != mb || a.clock_rate != b.clock_rate) return false;
  if (ma.rfind("audio/", 0) == 0) {
    auto ca = a.channels == 0 ? 1 : a.channels, cb = b.channels == 0 ? 1 : b.channels;
    if (ca != cb) return false;
  }
  auto fa = parse_fmtp(a.sdp_fmtp_line), fb = parse_fmtp(b.sdp_fmtp_line);
  if (ma == "video/h264") {
    if (get_or(fa, "packetization-mode", "0") != get_or(fb, "packetization-mode", "0")) return false;
    std::string pa = base::ascii_lower(get_or(fa, "profile-level-id", "42001f")),
                pb = base::ascii_lower(get_or(fb, "profile-level-id", "42001f"));
    if (pa.size() < 2 || pb.size() < 2) return pa == pb;
    // Same profile_idc. Constraint flags (Baseline vs Constrained Baseline) and the level may
    // differ: one side's streams decode on the other.
    return pa.substr(0, 2) == pb.substr(0, 2);
  }
  if (ma == "video/av1") return get_or(fa, "profile-id", "0") == get_or(fb, "profile-id", "0");
  return true;
}

base::Status MediaEngine::register_default_codecs() {
  const std::pair<RtpCodecParameters, MediaKind> defaults[] = {
      {{{kMimeTypeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}, MediaKind::Audio},
      {{{kMimeTypeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
         video_feedback()},
        125},
       MediaKind::Video},
      {{{kMimeTypeH265, 90000, 0, "", video_feedback()}, 126}, MediaKind::Video},
      {{{kMimeTypeAV1, 90000, 0, "profile-id=0", video_feedback()}, 41}, MediaKind::Video},
  };
  for (const auto& [codec, kind] : defaults) VR_TRY_STATUS(register_codec(codec, kind));
  return base::ok();
}

base::Status MediaEngine::register_codec(RtpCodecParameters codec, MediaKind kind) {
  auto& list = kind == MediaKind::Audio ? audio_ : video_;
  for (const auto& c : audio_)
    if (c.payload_type == codec.payload_type)
      return base::Err("payload type " + std::to_string(codec.payload_type) + " is already registered");
  for (const auto& c : video_)
    if (c.payload_type == codec.payload_type)
      return base::Err("payload type " + std::to_string(codec.payload_type) + " is already registered");
  if (codec.payload_type < 35 && codec.payload_type != 0 && codec.payload_type != 8 && codec.payload_type != 9)
    return base::Err("payload type " + std::to_string(codec.payload_type) + " is not a dynamic payload type");
  list.push_back(std::move(codec));
  return base::ok();
}

base::Status MediaEngine::register_header_extension(HeaderExtensionRegistration ext) {
  if (ext.uri.empty()) return base::Err("header extension URI is empty");
  for (const auto& e : extensions_)
    if (e.uri == ext.uri && e.kind == ext.kind) return base::ok();
  if (extensions_.size() >= 14) return base::Err("too many header extensions");
  extensions_.push_back(std::move(ext));
  return base::ok();
}

std::optional<RtpCodecParameters> MediaEngine::find(const RtpCodecCapability& cap, MediaKind kind) const {
  for (const auto& c : codecs(kind))
    if (codec_matches(c.capability, cap)) return c;
  return std::nullopt;
}

}  // namespace rtc
