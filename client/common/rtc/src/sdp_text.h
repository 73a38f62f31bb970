#pragma once
// A small reader and editor of SDP text: just what negotiation needs (m-sections, codecs,
// extmaps, mids). Nothing here needs GStreamer, and nothing throws on hostile text.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "rtc/interceptor.h"
#include "rtc/media_engine.h"

namespace rtc::detail {

// A decimal number that is the whole of text: no sign, spaces, trailing text or overflow.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  static_assert(std::is_integral_v<T>);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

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

// One section per m= line. Malformed attribute lines are skipped; a malformed m= line still
// gives its section (so indexes match m-line indexes) with what could be read of it.
std::vector<SdpSection> parse_sdp_sections(const std::string& sdp);
// The same reading, refusing a text whose m= lines (port, protocol, payload types) do not parse.
base::Result<std::vector<SdpSection>> read_sdp_sections(const std::string& sdp);

// Inserts lines at the end of m-section index (before the next "m=" line).
std::string insert_into_section(const std::string& sdp, std::size_t index, const std::vector<std::string>& lines);
// Removes lines of m-section index that start with prefix.
std::string remove_from_section(const std::string& sdp, std::size_t index, const std::string& prefix);

// Gives every section of the BUNDLE group the ICE credentials of the group's first section.
std::string normalize_bundle(std::string sdp);
// Bundle-only sections of an offer are announced on port 9 instead of port 0.
std::string compat_offer(std::string sdp);
// Declines section index by making it inactive.
std::string reject_section(std::string sdp, std::size_t index);
// Puts back into an answer the offered format parameters and the registered header extensions,
// and declines the sections whose codecs the engine does not know.
std::string complete_answer(const MediaEngine& media, const std::string& offer, std::string answer);

}  // namespace rtc::detail
