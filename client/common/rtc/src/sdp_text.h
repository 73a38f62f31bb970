#pragma once
// A small reader of SDP text: just what negotiation needs (m-sections, codecs, extmaps, mids).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rtc/interceptor.h"
#include "rtc/media_engine.h"

namespace rtc::detail {

struct SdpCodec {
  std::uint8_t pt = 0;
  std::string name;  // "H264"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
  RtpCodecCapability capability(const std::string& kind) const;
};

struct SdpSection {
  std::string kind;  // "audio", "video", "application"
  int port = 0;
  std::string mid;
  std::string msid_stream, msid_track;
  std::string direction;  // "sendrecv", ...
  std::vector<SdpCodec> codecs;  // in m= order
  std::vector<RtpHeaderExtensionInfo> extmaps;
  std::vector<std::uint32_t> ssrcs;
  const SdpCodec* codec(std::uint8_t pt) const;
};

std::vector<SdpSection> parse_sdp_sections(const std::string& sdp);

// Inserts lines at the end of m-section index (before the next "m=" line).
std::string insert_into_section(const std::string& sdp, std::size_t index, const std::vector<std::string>& lines);
// Removes lines of m-section index that start with prefix.
std::string remove_from_section(const std::string& sdp, std::size_t index, const std::string& prefix);

}  // namespace rtc::detail
