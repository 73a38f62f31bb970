#include "sdp_text.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"

namespace rtc::detail {
namespace {

SdpCodec* find_codec(SdpSection& s, std::uint8_t pt) {
  for (auto& c : s.codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

}  // namespace

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  const auto space = base::is_ascii_space;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

RtpCodecCapability SdpCodec::capability(const std::string& kind) const {
  RtpCodecCapability c;
  const std::string upper = base::ascii_upper(name);
  // Canonical spellings, whatever case the peer wrote.
  if (upper == "OPUS")
    c.mime_type = kMimeTypeOpus;
  else if (upper == "H264")
    c.mime_type = kMimeTypeH264;
  else if (upper == "H265")
    c.mime_type = kMimeTypeH265;
  else if (upper == "AV1")
    c.mime_type = kMimeTypeAV1;
  else
    c.mime_type = kind + "/" + name;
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
  auto t = split_words(line.substr(2));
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
    if (p)
      s.port = *p;
    else
      fail("bad port " + quoted(t[1]));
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
  auto t = split_words(val);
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

void read_attribute(const std::string& line, SdpSection& s) {
  if (line.rfind("a=", 0) != 0) return;
  std::string a = line.substr(2);
  auto colon = a.find(':');
  std::string key = a.substr(0, colon);
  std::string val = colon == std::string::npos ? "" : a.substr(colon + 1);
  if (key == "mid") {
    s.mid = val;
  } else if (key == "msid") {
    auto t = split_words(val);
    if (!t.empty()) s.msid_stream = t[0];
    if (t.size() > 1) s.msid_track = t[1];
  } else if (key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive") {
    s.direction = key;
  } else if (key == "rtpmap") {
    read_rtpmap(val, s);
  } else if (key == "fmtp") {
    auto sp = val.find(' ');
    if (sp == std::string::npos) return;
    auto pt = parse_decimal<std::uint8_t>(std::string_view(val).substr(0, sp));
    if (SdpCodec* c = pt ? find_codec(s, *pt) : nullptr) c->fmtp = val.substr(sp + 1);
  } else if (key == "rtcp-fb") {
    auto t = split_words(val);
    if (t.size() < 2) return;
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

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// ---- the model

SdpModel SdpModel::parse(std::string_view sdp) {
  SdpModel m;
  std::size_t i = 0;
  while (i < sdp.size()) {
    std::size_t j = sdp.find('\n', i);
    std::size_t next = j == std::string_view::npos ? sdp.size() : j + 1;
    std::size_t end = j == std::string_view::npos ? sdp.size() : j;
    // A '\r' before the '\n', or ending the text, is part of the line end.
    if (end > i && sdp[end - 1] == '\r') --end;
    Line line{std::string(sdp.substr(i, end - i)), std::string(sdp.substr(end, next - end))};
    if (line.eol == "\r\n") m.eol_ = "\r\n";
    if (starts_with(line.text, "m=")) {
      m.media_.push_back(Media{std::move(line), {}});
    } else if (m.media_.empty()) {
      m.session_.push_back(std::move(line));
    } else {
      m.media_.back().lines.push_back(std::move(line));
    }
    i = next;
  }
  return m;
}

std::string SdpModel::write() const {
  std::string out;
  auto put = [&](const Line& l) {
    out += l.text;
    out += l.eol;
  };
  for (const auto& l : session_) put(l);
  for (const auto& sec : media_) {
    put(sec.mline);
    for (const auto& l : sec.lines) put(l);
  }
  return out;
}

std::vector<SdpSection> SdpModel::read(std::string* error) const {
  std::vector<SdpSection> out;
  out.reserve(media_.size());
  for (const auto& sec : media_) {
    SdpSection s;
    auto e = read_media_line(sec.mline.text, s);
    if (e && error && error->empty()) *error = "m-line index " + std::to_string(out.size()) + ": " + *e;
    for (const auto& l : sec.lines) read_attribute(l.text, s);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SdpSection> SdpModel::sections() const { return read(nullptr); }

base::Result<std::vector<SdpSection>> SdpModel::read_sections() const {
  std::string error;
  auto sections = read(&error);
  if (!error.empty()) return base::Err(error);
  return sections;
}

const SdpModel::Line* SdpModel::find(std::size_t index, std::string_view prefix) const {
  if (index >= media_.size()) return nullptr;
  for (const auto& l : media_[index].lines)
    if (starts_with(l.text, prefix)) return &l;
  return nullptr;
}

void SdpModel::remove(std::size_t index, std::string_view prefix) {
  if (index >= media_.size()) return;
  auto& lines = media_[index].lines;
  std::erase_if(lines, [&](const Line& l) { return starts_with(l.text, prefix); });
}

void SdpModel::append(std::size_t index, const std::vector<std::string>& lines) {
  if (index >= media_.size() || lines.empty()) return;
  Media& sec = media_[index];
  // Only the text's last line can be unterminated; a lone '\r' there is half of its line end.
  Line& last = sec.lines.empty() ? sec.mline : sec.lines.back();
  if (last.eol.empty()) {
    last.eol = eol_;
  } else if (last.eol == "\r") {
    last.eol = "\r\n";
    eol_ = "\r\n";
  }
  for (const auto& text : lines) sec.lines.push_back(Line{text, eol_});
}

void SdpModel::set_media_line(std::size_t index, std::string text) {
  if (index < media_.size()) media_[index].mline.text = std::move(text);
}

std::vector<SdpSection> parse_sdp_sections(const std::string& sdp) { return SdpModel::parse(sdp).sections(); }

base::Result<std::vector<SdpSection>> read_sdp_sections(const std::string& sdp) {
  return SdpModel::parse(sdp).read_sections();
}

// ---- edits

// A BUNDLE group runs on the transport of its first section. Offers from peers that give each
// bundled section its own ICE credentials (and candidates) are read with the first section's.
std::vector<std::pair<std::size_t, std::vector<std::string>>> take_named_candidates(SdpModel& sdp) {
  std::vector<std::pair<std::size_t, std::vector<std::string>>> named;
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
  const auto is_named = [](std::string_view text) {
    if (!starts_with(text, "a=candidate:")) return false;
    const auto w = split_words(text.substr(2));
    return w.size() >= 8 && w[6] == "typ" && !IpAddress::parse(w[4]);
  };
  for (std::size_t i = 0; i < sdp.size(); ++i)
    for (auto& line : sdp.take_if(i, is_named))
      named.emplace_back(i, split_words(std::string_view(line.text).substr(2)));
  return named;
}

void normalize_bundle(SdpModel& sdp) {
  const std::string tag = "a=group:BUNDLE ";
  std::vector<std::string> mids;
  for (const auto& line : sdp.session()) {
    if (starts_with(line.text, tag)) {
      mids = split_words(line.text.substr(tag.size()));
      break;
    }
  }
  if (mids.size() < 2) return;
  auto sections = sdp.sections();
  std::size_t first = SIZE_MAX;
  for (std::size_t i = 0; i < sections.size() && first == SIZE_MAX; ++i)
    if (sections[i].mid == mids[0]) first = i;
  if (first == SIZE_MAX) return;
  const SdpModel::Line* ufrag_line = sdp.find(first, "a=ice-ufrag:");
  const SdpModel::Line* pwd_line = sdp.find(first, "a=ice-pwd:");
  if (!ufrag_line || !pwd_line) return;
  const std::string ufrag = ufrag_line->text, pwd = pwd_line->text;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i == first || std::find(mids.begin(), mids.end(), sections[i].mid) == mids.end()) continue;
    if (const auto* own = sdp.find(i, "a=ice-ufrag:"); own && own->text == ufrag) continue;
    for (const char* prefix : {"a=ice-ufrag:", "a=ice-pwd:", "a=candidate:", "a=end-of-candidates"})
      sdp.remove(i, prefix);
    sdp.append(i, {ufrag, pwd});
  }
}

// Bundle-only sections (port 0) confuse peers that predate them: announce port 9 instead;
// the BUNDLE group still puts everything on one transport.
void compat_offer(SdpModel& sdp) {
  auto sections = sdp.sections();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].port != 0 || !sdp.find(i, "a=bundle-only")) continue;
    sdp.remove(i, "a=bundle-only");
    const std::string from = "m=" + sections[i].kind + " 0 ";
    const std::string& mline = sdp.media()[i].mline.text;
    if (starts_with(mline, from)) sdp.set_media_line(i, "m=" + sections[i].kind + " 9 " + mline.substr(from.size()));
  }
}

// Declines a section without taking it out of the transport: webrtcbin cannot cope with a
// port-0 section in its own answer when it tags the BUNDLE group.
void reject_section(SdpModel& sdp, std::size_t index) {
  for (const char* dir : {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"}) sdp.remove(index, dir);
  sdp.append(index, {"a=inactive"});
}

// webrtcbin's answers drop the offer's H.264 profile and every header extension: put back
// the offered format parameters of the accepted codecs and the extensions we registered.
void complete_answer(const MediaEngine& media, const SdpModel& offer_sdp, SdpModel& sdp) {
  auto offer = offer_sdp.sections();
  auto answer = sdp.sections();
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
      reject_section(sdp, i);
      continue;
    }
    std::vector<std::string> add;
    for (const auto& codec : a.codecs) {
      const SdpCodec* o = offer[i].codec(codec.pt);
      if (!o || o->fmtp.empty() || o->fmtp == codec.fmtp) continue;
      sdp.remove(i, "a=fmtp:" + std::to_string(codec.pt) + " ");
      add.push_back("a=fmtp:" + std::to_string(codec.pt) + " " + o->fmtp);
    }
    if (a.extmaps.empty()) {
      for (const auto& x : offer[i].extmaps)
        for (const auto& reg : media.header_extensions())
          if (reg.uri == x.uri && reg.kind == kind) add.push_back("a=extmap:" + std::to_string(x.id) + " " + x.uri);
    }
    sdp.append(i, add);
  }
}

}  // namespace rtc::detail
