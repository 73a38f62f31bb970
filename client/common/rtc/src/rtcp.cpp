#include "rtc/rtcp.h"

namespace rtc::rtcp {
namespace {

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The whole of the packet at the front of d, its header's length checked against d; 0 when the
// length runs past the end.
std::size_t packet_size(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return 0;
  const std::size_t n = (std::size_t{d[2]} << 8 | d[3]) * 4 + 4;
  return n <= d.size() ? n : 0;
}

}  // namespace

base::Result<Compound> Compound::parse(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return base::Err("RTCP packet too short");
  std::span<const std::uint8_t> rest = data;
  while (!rest.empty()) {
    if ((rest[0] >> 6) != 2) return base::Err("RTCP version is not 2");
    const std::size_t n = packet_size(rest);
    if (n == 0) return base::Err("RTCP length runs past the datagram");
    if (rest[0] & 0x20) {
      // Only the last packet may be padded, by at least one byte and no more than its body.
      if (n != rest.size()) return base::Err("RTCP padding before the last packet");
      const std::size_t pad = rest[n - 1];
      if (pad == 0 || pad > n - 4) return base::Err("RTCP padding is invalid");
    }
    rest = rest.subspan(n);
  }
  return Compound(data);
}

bool Compound::Cursor::next(Packet& out) {
  const std::size_t n = packet_size(rest_);
  if (n == 0) return false;
  std::size_t body = n - 4;
  if (rest_[0] & 0x20) {
    const std::size_t pad = rest_[n - 1];
    body = pad <= body ? body - pad : 0;
  }
  out.count = rest_[0] & 0x1F;
  out.type = rest_[1];
  out.body = rest_.subspan(4, body);
  rest_ = rest_.subspan(n);
  return true;
}

base::Result<Feedback> feedback(const Packet& p) {
  if (p.body.size() < 8) return base::Err("RTCP feedback too short");
  Feedback f;
  f.type = p.type;
  f.format = p.count;
  f.sender_ssrc = get32(p.body.data());
  f.media_ssrc = get32(p.body.data() + 4);
  f.fci = p.body.subspan(8);
  std::size_t entry = 0;
  if (p.type == kTransportFeedback && p.count == kFmtGenericNack) entry = 4;
  if (p.type == kPayloadFeedback && p.count == kFmtFir) entry = 8;
  if (p.type == kPayloadFeedback && p.count == kFmtPli) {
    if (!f.fci.empty()) return base::Err("RTCP PLI with an FCI");
    return f;
  }
  if (entry == 0) return f;
  if (f.fci.empty() || f.fci.size() % entry != 0) return base::Err("RTCP feedback FCI is not whole entries");
  if (f.fci.size() / entry > kMaxFciEntries) return base::Err("RTCP feedback FCI has too many entries");
  return f;
}

KeyFrameRequest key_frame_request(std::span<const std::uint8_t> compound, std::uint32_t ssrc) {
  auto parsed = Compound::parse(compound);
  if (!parsed.ok()) return KeyFrameRequest::none;
  auto cursor = parsed->packets();
  for (Packet p; cursor.next(p);) {
    if (p.type != kPayloadFeedback || (p.count != kFmtPli && p.count != kFmtFir)) continue;
    auto f = feedback(p);
    if (!f.ok()) continue;
    if (p.count == kFmtPli) {
      if (f->media_ssrc == ssrc) return KeyFrameRequest::pli;
      continue;
    }
    for (std::size_t i = 0; i + 8 <= f->fci.size(); i += 8)
      if (get32(f->fci.data() + i) == ssrc) return KeyFrameRequest::fir;
  }
  return KeyFrameRequest::none;
}

}  // namespace rtc::rtcp
