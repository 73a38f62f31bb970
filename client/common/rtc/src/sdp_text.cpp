#include "sdp_text.h"

#include <cctype>
#include <sstream>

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
  std::istringstream in(s);
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

SdpCodec* find_codec(SdpSection& s, int pt) {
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

std::vector<SdpSection> parse_sdp_sections(const std::string& sdp) {
  std::vector<SdpSection> out;
  for (const auto& line : split_lines(sdp)) {
    if (line.rfind("m=", 0) == 0) {
      auto t = split_ws(line.substr(2));
      SdpSection s;
      if (!t.empty()) s.kind = t[0];
      if (t.size() > 1) s.port = std::atoi(t[1].c_str());
      for (std::size_t i = 3; i < t.size(); ++i) {
        if (t[i].empty() || !std::isdigit(static_cast<unsigned char>(t[i][0]))) continue;
        SdpCodec c;
        c.pt = static_cast<std::uint8_t>(std::atoi(t[i].c_str()));
        s.codecs.push_back(c);
      }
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
      auto sp = val.find(' ');
      if (sp == std::string::npos) continue;
      SdpCodec* c = find_codec(s, std::atoi(val.substr(0, sp).c_str()));
      if (!c) continue;
      std::string enc = val.substr(sp + 1);
      auto p1 = enc.find('/');
      c->name = enc.substr(0, p1);
      if (p1 != std::string::npos) {
        auto p2 = enc.find('/', p1 + 1);
        c->clock_rate = static_cast<std::uint32_t>(std::atoi(enc.substr(p1 + 1, p2 - p1 - 1).c_str()));
        if (p2 != std::string::npos) c->channels = static_cast<std::uint16_t>(std::atoi(enc.substr(p2 + 1).c_str()));
      }
    } else if (key == "fmtp") {
      auto sp = val.find(' ');
      if (sp == std::string::npos) continue;
      if (SdpCodec* c = find_codec(s, std::atoi(val.substr(0, sp).c_str()))) c->fmtp = val.substr(sp + 1);
    } else if (key == "rtcp-fb") {
      auto t = split_ws(val);
      if (t.size() < 2) continue;
      RtcpFeedback fb{t[1], t.size() > 2 ? t[2] : ""};
      if (t[0] == "*") {
        for (auto& c : s.codecs) c.feedback.push_back(fb);
      } else if (SdpCodec* c = find_codec(s, std::atoi(t[0].c_str()))) {
        c->feedback.push_back(fb);
      }
    } else if (key == "extmap") {
      auto t = split_ws(val);
      if (t.size() < 2) continue;
      RtpHeaderExtensionInfo e;
      e.id = std::atoi(t[0].c_str());  // "3/sendonly" reads as 3
      e.uri = t[1];
      s.extmaps.push_back(e);
    } else if (key == "ssrc") {
      auto sp = val.find(' ');
      auto ssrc = static_cast<std::uint32_t>(std::stoul(val.substr(0, sp)));
      bool seen = false;
      for (auto x : s.ssrcs) seen |= x == ssrc;
      if (!seen) s.ssrcs.push_back(ssrc);
    }
  }
  return out;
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
  if (end == out.size() && !out.empty() && out.back() != '\n') add = eol + add;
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

}  // namespace rtc::detail
