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
#include <utility>
#include <vector>

#include "base/result.h"
#include "rtc/interceptor.h"
#include "rtc/media_engine.h"
#include "rtc/types.h"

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

// The whitespace-separated words of text.
std::vector<std::string> split_words(std::string_view text);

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
  std::string direction;         // "sendrecv", ...
  std::vector<SdpCodec> codecs;  // in m= order
  std::vector<RtpHeaderExtensionInfo> extmaps;
  std::vector<std::uint32_t> ssrcs;
  const SdpCodec* codec(std::uint8_t pt) const;
};

// A description as lines: the session part, then one media section per m= line holding the
// lines after it. Every line keeps its own line end, so an unedited model writes the text it
// was parsed from. Edits are made on the model and written once.
class SdpModel {
 public:
  struct Line {
    std::string text;  // without its line end
    std::string eol;   // "\r\n" or "\n"; the text's last line may have "" or a lone "\r"
  };
  struct Media {
    Line mline;
    std::vector<Line> lines;
  };

  static SdpModel parse(std::string_view sdp);
  std::string write() const;

  const std::vector<Line>& session() const { return session_; }
  const std::vector<Media>& media() const { return media_; }
  std::size_t size() const { return media_.size(); }

  // One entry per m= line. Malformed attribute lines are skipped; a malformed m= line still
  // gives its entry (so indexes match m-line indexes) with what could be read of it.
  std::vector<SdpSection> sections() const;
  // The same reading, refusing a text whose m= lines (port, protocol, payload types) do not parse.
  base::Result<std::vector<SdpSection>> read_sections() const;

  // The first line of section index after its m= line that starts with prefix; null if none.
  const Line* find(std::size_t index, std::string_view prefix) const;
  // Removes the lines of section index that start with prefix; its m= line stays.
  void remove(std::size_t index, std::string_view prefix);
  // Removes the lines of section index that pred holds for, and gives them back in order.
  template <class Pred>
  std::vector<Line> take_if(std::size_t index, Pred pred) {
    std::vector<Line> taken;
    if (index >= media_.size()) return taken;
    std::erase_if(media_[index].lines, [&](Line& l) {
      if (!pred(l.text)) return false;
      taken.push_back(std::move(l));
      return true;
    });
    return taken;
  }
  // Adds lines at the end of section index, ended like the rest of the text.
  void append(std::size_t index, const std::vector<std::string>& lines);
  // Replaces the m= line of section index.
  void set_media_line(std::size_t index, std::string text);

 private:
  std::vector<SdpSection> read(std::string* error) const;
  std::vector<Line> session_;
  std::vector<Media> media_;
  std::string eol_ = "\n";  // for added lines: CRLF once the text has one
};

// Readings of a text that is not edited.
std::vector<SdpSection> parse_sdp_sections(const std::string& sdp);
base::Result<std::vector<SdpSection>> read_sdp_sections(const std::string& sdp);

// Takes out of every section the candidate lines that name their host instead of giving its
// address: webrtcbin's agent would look the name up itself and outlive its connection while it
// does. Each comes back with its section index, as the words of "candidate:...".
std::vector<std::pair<std::size_t, std::vector<std::string>>> take_named_candidates(SdpModel& sdp);

// Gives every section of the BUNDLE group the ICE credentials of the group's first section.
void normalize_bundle(SdpModel& sdp);
// Bundle-only sections of an offer are announced on port 9 instead of port 0.
void compat_offer(SdpModel& sdp);
// Declines section index by making it inactive.
void reject_section(SdpModel& sdp, std::size_t index);
// Puts back into an answer the offered format parameters and the registered header extensions,
// and declines the sections whose codecs the engine does not know.
void complete_answer(const MediaEngine& media, const SdpModel& offer, SdpModel& answer);

}  // namespace rtc::detail
