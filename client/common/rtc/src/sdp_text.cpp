#include "sdp_text.h"

#include <algorithm>
#include <cctype>

namespace rtc::detail {
namespace {

std::vector<std::string> split_lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < sdp.size()) {
    std::size_t j = sdp.find('\n', i);
    if (j == std::string::npos) j = sdp.size();
    std::string line = sdp.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> out;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

SdpCodec* find_codec(SdpSection& s, std::uint8_t pt) {
  for (auto& c : s.codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

}  // namespace

RtpCodecCapability SdpCodec::capability(const std::string& kind) const {
  RtpCodecCapability c;
  std::string upper = name;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Canonical spellings, whatever case the peer wrote.
  if (upper == "OPUS") c.mime_type = kMimeTypeOpus;
  else if (upper == "H264") c.mime_type = kMimeTypeH264;
  else if (upper == "H265") c.mime_type = kMimeTypeH265;
  else if (upper == "AV1") c.mime_type = kMimeTypeAV1;
  else c.mime_type = kind + "/" + name;
  c.clock_rate = clock_rate;
  c.channels = channels;
  c.sdp_fmtp_line = fmtp;
  c.rtcp_feedback = feedback;
  return c;
}

const SdpCodec* SdpSection::codec(std::uint8_t pt) const {
  for (const auto& c : codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

namespace {

bool is_rtp_profile(const std::string& proto) { return proto.find("RTP/") != std::string::npos; }

// A token quoted in an error, cut short: errors are logged.
std::string quoted(const std::string& t) {
  constexpr std::size_t kMax = 32;
  return "\"" + (t.size() > kMax ? t.substr(0, kMax) + "..." : t) + "\"";
}

// "m=<media> <port>[/<count>] <proto> <fmt> ...". Returns what is wrong with the line, if anything;
// the section gets every part that reads.
std::optional<std::string> read_media_line(const std::string& line, SdpSection& s) {
  auto t = split_ws(line.substr(2));
  if (!t.empty()) s.kind = t[0];
  std::optional<std::string> error;
  auto fail = [&](std::string e) {
    if (!error) error = std::move(e);
  };
  if (t.size() < 4) fail("too few fields");
  if (t.size() > 1) {
    std::string_view port = t[1];
    port = port.substr(0, port.find('/'));
    auto p = parse_decimal<std::uint16_t>(port);
    if (p) s.port = *p;
    else fail("bad port " + quoted(t[1]));
  }
  // Formats of other profiles (SCTP's "webrtc-datachannel") are not payload types.
  if (t.size() > 2 && is_rtp_profile(t[2])) {
    for (std::size_t i = 3; i < t.size(); ++i) {
      auto pt = parse_decimal<std::uint8_t>(t[i]);
      if (!pt || *pt > 127) {
        fail("bad payload type " + quoted(t[i]));
        continue;
      }
      SdpCodec c;
      c.pt = *pt;
      s.codecs.push_back(c);
    }
  }
  return error;
}

// "<pt> <name>/<clock rate>[/<channels>]"; applied only when every part reads.
void read_rtpmap(const std::string& val, SdpSection& s) {
  auto sp = val.find(' ');
  if (sp == std::string::npos) return;
  auto pt = parse_decimal<std::uint8_t>(std::string_view(val).substr(0, sp));
  SdpCodec* c = pt ? find_codec(s, *pt) : nullptr;
  if (!c) return;
  std::string_view enc = std::string_view(val).substr(sp + 1);
  auto p1 = enc.find('/');
  if (p1 == std::string_view::npos || p1 == 0) return;
  std::string_view rest = enc.substr(p1 + 1);
  auto p2 = rest.find('/');
  auto clock = parse_decimal<std::uint32_t>(rest.substr(0, p2));
  if (!clock) return;
  std::optional<std::uint16_t> channels = std::uint16_t{0};
  if (p2 != std::string_view::npos) channels = parse_decimal<std::uint16_t>(rest.substr(p2 + 1));
  if (!channels) return;
  c->name = std::string(enc.substr(0, p1));
  c->clock_rate = *clock;
  c->channels = *channels;
}

// "<id>[/<direction>] <uri> ...": ids 1-14 in one-byte headers, up to 255 in two-byte ones.
void read_extmap(const std::string& val, SdpSection& s) {
  auto t = split_ws(val);
  if (t.size() < 2) return;
  std::string_view id = t[0];
  auto id_value = parse_decimal<int>(id.substr(0, id.find('/')));
  if (!id_value || *id_value < 1 || *id_value > 255) return;
  RtpHeaderExtensionInfo e;
  e.id = *id_value;
  e.uri = t[1];
  s.extmaps.push_back(e);
}

// "<ssrc> <attribute>[:<value>]".
void read_ssrc(const std::string& val, SdpSection& s) {
  auto sp = val.find(' ');
  if (sp == std::string::npos || sp + 1 >= val.size()) return;
  auto ssrc = parse_decimal<std::uint32_t>(std::string_view(val).substr(0, sp));
  if (!ssrc) return;
  for (auto x : s.ssrcs)
    if (x == *ssrc) return;
  s.ssrcs.push_back(*ssrc);
}

std::vector<SdpSection> read_sections(const std::string& sdp, std::string* error) {
  std::vector<SdpSection> out;
  for (const auto& line : split_lines(sdp)) {
    if (line.rfind("m=", 0) == 0) {
      SdpSection s;
      auto e = read_media_line(line, s);
      if (e && error && error->empty()) *error = "m-line index " + std::to_string(out.size()) + ": " + *e;
      out.push_back(std::move(s));
      continue;
    }
    if (out.empty() || line.rfind("a=", 0) != 0) continue;
    SdpSection& s = out.back();
    std::string a = line.substr(2);
    auto colon = a.find(':');
    std::string key = a.substr(0, colon);
    std::string val = colon == std::string::npos ? "" : a.substr(colon + 1);
    if (key == "mid") {
      s.mid = val;
    } else if (key == "msid") {
      auto t = split_ws(val);
      if (!t.empty()) s.msid_stream = t[0];
      if (t.size() > 1) s.msid_track = t[1];
    } else if (key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive") {
      s.direction = key;
    } else if (key == "rtpmap") {
      read_rtpmap(val, s);
    } else if (key == "fmtp") {
      auto sp = val.find(' ');
      if (sp == std::string::npos) continue;
      auto pt = parse_decimal<std::uint8_t>(std::string_view(val).substr(0, sp));
      if (SdpCodec* c = pt ? find_codec(s, *pt) : nullptr) c->fmtp = val.substr(sp + 1);
    } else if (key == "rtcp-fb") {
      auto t = split_ws(val);
      if (t.size() < 2) continue;
      RtcpFeedback fb{t[1], t.size() > 2 ? t[2] : ""};
      if (t[0] == "*") {
        for (auto& c : s.codecs) c.feedback.push_back(fb);
      } else if (auto pt = parse_decimal<std::uint8_t>(t[0])) {
        if (SdpCodec* c = find_codec(s, *pt)) c->feedback.push_back(fb);
      }
    } else if (key == "extmap") {
      read_extmap(val, s);
    } else if (key == "ssrc") {
      read_ssrc(val, s);
    }
  }
  return out;
}

}  // namespace

std::vector<SdpSection> parse_sdp_sections(const std::string& sdp) { return read_sections(sdp, nullptr); }

base::Result<std::vector<SdpSection>> read_sdp_sections(const std::string& sdp) {
  std::string error;
  auto sections = read_sections(sdp, &error);
  if (!error.empty()) return base::Err(error);
  return sections;
}

namespace {
// Byte offsets of the start of every m= line, and the end of the text.
std::vector<std::size_t> section_starts(const std::string& sdp) {
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < sdp.size()) {
    if (sdp.compare(i, 2, "m=") == 0) starts.push_back(i);
    std::size_t j = sdp.find('\n', i);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return starts;
}
}  // namespace

std::string insert_into_section(const std::string& sdp, std::size_t index, const std::vector<std::string>& lines) {
  auto starts = section_starts(sdp);
  if (index >= starts.size() || lines.empty()) return sdp;
  std::size_t end = index + 1 < starts.size() ? starts[index + 1] : sdp.size();
  std::string eol = sdp.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string add;
  for (const auto& l : lines) add += l + eol;
  std::string out = sdp;
  // An unterminated last line is ended first; a lone '\r' there is half of its line end.
  if (end == out.size() && !out.empty() && out.back() != '\n') add = (out.back() == '\r' ? "\n" : eol) + add;
  out.insert(end, add);
  return out;
}

std::string remove_from_section(const std::string& sdp, std::size_t index, const std::string& prefix) {
  auto starts = section_starts(sdp);
  if (index >= starts.size()) return sdp;
  std::size_t begin = starts[index];
  std::size_t end = index + 1 < starts.size() ? starts[index + 1] : sdp.size();
  std::string section = sdp.substr(begin, end - begin);
  std::string kept;
  std::size_t i = 0;
  while (i < section.size()) {
    std::size_t j = section.find('\n', i);
    std::size_t stop = j == std::string::npos ? section.size() : j + 1;
    if (section.compare(i, prefix.size(), prefix) != 0) kept += section.substr(i, stop - i);
    i = stop;
  }
  return sdp.substr(0, begin) + kept + sdp.substr(end);
}

namespace {
// The first line of section index that starts with key, without its line end; empty if none.
std::string section_line(const std::string& sdp, std::size_t index, const std::string& key) {
  auto starts = section_starts(sdp);
  if (index >= starts.size()) return {};
  std::size_t end = index + 1 < starts.size() ? starts[index + 1] : sdp.size();
  std::size_t i = starts[index];
  while (i < end) {
    std::size_t j = sdp.find('\n', i);
    std::size_t stop = j == std::string::npos || j > end ? end : j;
    if (sdp.compare(i, key.size(), key) == 0) {
      std::string line = sdp.substr(i, stop - i);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    i = stop + 1;
  }
  return {};
}
}  // namespace

// A BUNDLE group runs on the transport of its first section. Offers from peers that give each
// bundled section its own ICE credentials (and candidates) are read with the first section's.
std::string normalize_bundle(std::string sdp) {
  const std::string tag = "a=group:BUNDLE ";
  std::vector<std::string> mids;
  for (const auto& line : split_lines(sdp)) {
    if (line.rfind("m=", 0) == 0) break;
    if (line.rfind(tag, 0) == 0) {
      mids = split_ws(line.substr(tag.size()));
      break;
    }
  }
  if (mids.size() < 2) return sdp;
  auto sections = parse_sdp_sections(sdp);
  std::size_t first = SIZE_MAX;
  for (std::size_t i = 0; i < sections.size() && first == SIZE_MAX; ++i)
    if (sections[i].mid == mids[0]) first = i;
  if (first == SIZE_MAX) return sdp;
  std::string ufrag = section_line(sdp, first, "a=ice-ufrag:"), pwd = section_line(sdp, first, "a=ice-pwd:");
  if (ufrag.empty() || pwd.empty()) return sdp;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i == first || std::find(mids.begin(), mids.end(), sections[i].mid) == mids.end()) continue;
    if (section_line(sdp, i, "a=ice-ufrag:") == ufrag) continue;
    sdp = remove_from_section(sdp, i, "a=ice-ufrag:");
    sdp = remove_from_section(sdp, i, "a=ice-pwd:");
    sdp = remove_from_section(sdp, i, "a=candidate:");
    sdp = remove_from_section(sdp, i, "a=end-of-candidates");
    sdp = insert_into_section(sdp, i, {ufrag, pwd});
  }
  return sdp;
}

// Bundle-only sections (port 0) confuse peers that predate them: announce port 9 instead;
// the BUNDLE group still puts everything on one transport.
std::string compat_offer(std::string sdp) {
  if (sdp.find("a=bundle-only") == std::string::npos) return sdp;
  auto sections = parse_sdp_sections(sdp);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].port != 0 || section_line(sdp, i, "a=bundle-only").empty()) continue;
    sdp = remove_from_section(sdp, i, "a=bundle-only");
    std::string from = "m=" + sections[i].kind + " 0 ";
    auto starts = section_starts(sdp);
    if (i < starts.size() && sdp.compare(starts[i], from.size(), from) == 0)
      sdp.replace(starts[i], from.size(), "m=" + sections[i].kind + " 9 ");
  }
  return sdp;
}

// Declines a section without taking it out of the transport: webrtcbin cannot cope with a
// port-0 section in its own answer when it tags the BUNDLE group.
std::string reject_section(std::string sdp, std::size_t index) {
  for (const char* dir : {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"}) sdp = remove_from_section(sdp, index, dir);
  return insert_into_section(sdp, index, {"a=inactive"});
}

// webrtcbin's answers drop the offer's H.264 profile and every header extension: put back
// the offered format parameters of the accepted codecs and the extensions we registered.
std::string complete_answer(const MediaEngine& media, const std::string& offer_sdp, std::string sdp) {
  auto offer = parse_sdp_sections(offer_sdp);
  auto answer = parse_sdp_sections(sdp);
  for (std::size_t i = 0; i < answer.size() && i < offer.size(); ++i) {
    const auto& a = answer[i];
    if (a.port == 0 || (a.kind != "audio" && a.kind != "video")) continue;
    MediaKind kind = a.kind == "audio" ? MediaKind::Audio : MediaKind::Video;
    bool any = false;
    for (const auto& codec : a.codecs) {
      // Judged by the offered parameters: the answer's own lack the H.264 profile.
      const SdpCodec* o = offer[i].codec(codec.pt);
      any |= media.find((o ? *o : codec).capability(a.kind), kind).has_value();
    }
    if (!any) {
      // webrtcbin accepts what it cannot match with the engine: reject the section instead.
      sdp = reject_section(std::move(sdp), i);
      continue;
    }
    std::vector<std::string> add;
    for (const auto& codec : a.codecs) {
      const SdpCodec* o = offer[i].codec(codec.pt);
      if (!o || o->fmtp.empty() || o->fmtp == codec.fmtp) continue;
      sdp = remove_from_section(sdp, i, "a=fmtp:" + std::to_string(codec.pt) + " ");
      add.push_back("a=fmtp:" + std::to_string(codec.pt) + " " + o->fmtp);
    }
    if (a.extmaps.empty()) {
      for (const auto& x : offer[i].extmaps)
        for (const auto& reg : media.header_extensions())
          if (reg.uri == x.uri && reg.kind == kind) add.push_back("a=extmap:" + std::to_string(x.id) + " " + x.uri);
    }
    sdp = insert_into_section(sdp, i, add);
  }
  return sdp;
}

}  // namespace rtc::detail
