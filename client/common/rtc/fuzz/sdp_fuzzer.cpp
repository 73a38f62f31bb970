// Any text reads without a fault, and the edits the stack makes to descriptions keep one
// section per m= line and do what they say.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "sdp_text.h"

namespace {

using namespace rtc::detail;

void check(bool ok) {
  if (!ok) std::abort();
}

const rtc::MediaEngine& engine() {
  static const rtc::MediaEngine media = [] {
    rtc::MediaEngine m;
    (void)m.register_default_codecs();
    (void)m.register_header_extension({rtc::kPlayoutDelayUri, rtc::MediaKind::Video, std::nullopt});
    (void)m.register_header_extension({rtc::kSdesMidUri, rtc::MediaKind::Audio, std::nullopt});
    return m;
  }();
  return media;
}

std::vector<SdpSection> sections_of(const std::string& sdp) {
  auto s = parse_sdp_sections(sdp);
  for (const auto& sec : s) {
    for (const auto& c : sec.codecs) check(c.pt <= 127);
    for (const auto& e : sec.extmaps) check(e.id >= 1 && e.id <= 255);
    for (std::size_t i = 0; i < sec.ssrcs.size(); ++i)
      for (std::size_t j = i + 1; j < sec.ssrcs.size(); ++j) check(sec.ssrcs[i] != sec.ssrcs[j]);
  }
  return s;
}

// Parses, edits and writes once, as the stack does.
template <class Edit>
std::string edited(const std::string& sdp, Edit edit) {
  auto model = SdpModel::parse(sdp);
  edit(model);
  return model.write();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // A NUL splits an offer from its answer; without one the text plays both.
  auto nul = in.find('\0');
  std::string offer = in.substr(0, nul), answer = nul == std::string::npos ? in : in.substr(nul + 1);
  const auto model = SdpModel::parse(offer);
  check(model.write() == offer);
  const auto before = sections_of(offer);
  const std::size_t n = before.size();
  check(model.size() == n);
  auto strict = read_sdp_sections(offer);
  check(strict.ok() ? strict->size() == n : !strict.error().empty());

  // The first, a middle and the last section: edits are local, more indexes find nothing new.
  std::vector<std::size_t> picked;
  for (std::size_t i : {std::size_t{0}, n / 2, n - 1})
    if (i < n && std::find(picked.begin(), picked.end(), i) == picked.end()) picked.push_back(i);
  for (std::size_t i : picked) {
    auto added = edited(offer, [&](SdpModel& m) { m.append(i, {"a=x-fuzz"}); });
    check(sections_of(added).size() == n);
    auto added_model = SdpModel::parse(added);
    check(added_model.media()[i].lines.back().text == "a=x-fuzz");
    auto without = edited(offer, [&](SdpModel& m) { m.remove(i, "a=ssrc:"); });
    auto s = sections_of(without);
    check(s.size() == n && s[i].ssrcs.empty());
    auto rejected = sections_of(edited(offer, [&](SdpModel& m) { reject_section(m, i); }));
    check(rejected.size() == n && rejected[i].direction == "inactive");
  }
  check(edited(offer, [&](SdpModel& m) { m.append(n, {"a=x"}); }) == offer);
  check(edited(offer, [&](SdpModel& m) { m.remove(n, "a="); }) == offer);

  auto same_mids = [](const std::vector<SdpSection>& a, const std::vector<SdpSection>& b) {
    check(a.size() == b.size());
    for (std::size_t i = 0; i < a.size(); ++i) check(a[i].mid == b[i].mid);
  };
  auto bundled = edited(offer, normalize_bundle);
  same_mids(sections_of(bundled), before);
  check(edited(bundled, normalize_bundle) == bundled);
  auto compat = edited(offer, compat_offer);
  auto compat_sections = sections_of(compat);
  same_mids(compat_sections, before);
  for (std::size_t i = 0; i < n; ++i)
    if (compat_sections[i].port != before[i].port) check(model.find(i, "a=bundle-only") != nullptr);
  check(edited(compat, compat_offer) == compat);

  // Named candidates taken out leave the sections, and none is taken twice.
  auto unnamed = SdpModel::parse(offer);
  const auto named = take_named_candidates(unnamed);
  for (const auto& [i, words] : named) check(i < n && words.size() >= 8 && words[6] == "typ");
  check(unnamed.size() == n && take_named_candidates(unnamed).empty());

  same_mids(sections_of(edited(answer, [&](SdpModel& m) { complete_answer(engine(), model, m); })),
            sections_of(answer));
  return 0;
}
