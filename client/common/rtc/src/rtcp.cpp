#include "rtc/rtcp.h"

#include <algorithm>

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
  if (p.type == kTransportFeedback && p.count == kFmtTransportCc) {
    if (auto t = transport_cc(f.fci); !t.ok()) return base::Err(t.error());
    return f;
  }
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

base::Result<TransportCc> transport_cc(std::span<const std::uint8_t> fci) {
  // Base sequence number, status count, reference time and feedback count, then the chunks.
  if (fci.size() < 8) return base::Err("RTCP transport feedback too short");
  TransportCc t;
  t.base = static_cast<std::uint16_t>(fci[0] << 8 | fci[1]);
  const std::size_t count = std::size_t{fci[2]} << 8 | fci[3];
  t.received.reserve(count);
  std::size_t at = 8, deltas = 0;
  auto add = [&](unsigned symbol) {
    // 0 not received, 1 a one-byte receive delta, 2 a two-byte one, 3 reserved.
    if (symbol == 3) return false;
    t.received.push_back(symbol != 0);
    deltas += symbol;
    return true;
  };
  while (t.received.size() < count) {
    if (at + 2 > fci.size()) return base::Err("RTCP transport feedback chunks run past its end");
    const unsigned chunk = unsigned{fci[at]} << 8 | fci[at + 1];
    at += 2;
    const std::size_t left = count - t.received.size();
    if (!(chunk & 0x8000)) {  // a run of one status
      const std::size_t run = std::min<std::size_t>(chunk & 0x1FFF, left);
      for (std::size_t i = 0; i < run; ++i)
        if (!add(chunk >> 13 & 3)) return base::Err("RTCP transport feedback has a reserved status");
    } else if (!(chunk & 0x4000)) {  // 14 one-bit statuses
      for (std::size_t i = 0; i < std::min<std::size_t>(14, left); ++i) (void)add(chunk >> (13 - i) & 1);
    } else {  // 7 two-bit statuses
      for (std::size_t i = 0; i < std::min<std::size_t>(7, left); ++i)
        if (!add(chunk >> (12 - 2 * i) & 3)) return base::Err("RTCP transport feedback has a reserved status");
    }
  }
  if (deltas > fci.size() - at) return base::Err("RTCP transport feedback deltas run past its end");
  return t;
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
