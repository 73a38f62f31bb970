#include "packetizer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rtc::detail {

namespace start_code {

std::size_t scalar(std::span<const std::uint8_t> d, std::size_t from) {
  // Looks for the 01 with memchr (word at a time) and checks the two zeros before it: in coded
  // data 01 bytes are rare, so most of the frame is passed over without a byte loop.
  const std::size_t n = d.size();
  std::size_t i = from + 2;
  while (i < n) {
    const void* hit = std::memchr(d.data() + i, 1, n - i);
    if (!hit) break;
    i = std::size_t(static_cast<const std::uint8_t*>(hit) - d.data());
    if (d[i - 1] == 0 && d[i - 2] == 0) return i - 2;
    ++i;
  }
  return n;
}

namespace {

// Checks the positions in `pairs` (bit k: d[at + k] and d[at + k + 1] are both zero) for a 01
// after the pair. Pairs of zeros are rare in coded data, so this runs seldom.
inline bool code_in(std::span<const std::uint8_t> d, std::size_t at, std::uint64_t pairs, std::size_t& found) {
  while (pairs) {
    const std::size_t p = at + std::size_t(__builtin_ctzll(pairs));
    if (p + 2 < d.size() && d[p + 2] == 1) {
      found = p;
      return true;
    }
    pairs &= pairs - 1;
  }
  return false;
}

}  // namespace

#if defined(__x86_64__)
std::size_t sse2(std::span<const std::uint8_t> d, std::size_t from) {
  // As avx2() below, 16 bytes a compare.
  const std::uint8_t* b = d.data();
  const std::size_t n = d.size();
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = from, found = 0;
  for (; i + 65 <= n; i += 64) {
    std::uint64_t z = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16 * k));
      z |= std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)))) << (16 * k);
    }
    const std::uint64_t pairs = z & (z >> 1 | std::uint64_t(b[i + 64] == 0) << 63);
    if (pairs && code_in(d, i, pairs, found)) return found;
  }
  return i < n ? scalar(d, i) : n;
}

__attribute__((target("avx2"))) std::size_t avx2(std::span<const std::uint8_t> d, std::size_t from) {
  // One mask of the zero bytes per 64; a pair is a zero whose next byte is zero too (the
  // step's last byte looks at the first of the next step). Loads one byte ahead, so no load
  // straddles two cache lines more than the data itself does.
  const std::uint8_t* b = d.data();
  const std::size_t n = d.size();
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = from, found = 0;
  for (; i + 65 <= n; i += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32));
    const std::uint64_t z = std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, zero)))) |
                            std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, zero)))) << 32;
    const std::uint64_t pairs = z & (z >> 1 | std::uint64_t(b[i + 64] == 0) << 63);
    if (pairs && code_in(d, i, pairs, found)) return found;
  }
  return i < n ? scalar(d, i) : n;
}

bool avx2_supported() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace start_code

std::size_t find_start_code(std::span<const std::uint8_t> d, std::size_t from) {
  if (from >= d.size()) return d.size();
#if defined(__x86_64__)
  return start_code::avx2_supported() ? start_code::avx2(d, from) : start_code::sse2(d, from);
#else
  return start_code::scalar(d, from);
#endif
}

void split_annex_b(std::span<const std::uint8_t> d, std::vector<std::span<const std::uint8_t>>& nals) {
  const std::size_t n = d.size();
  std::size_t sc = find_start_code(d, 0);
  if (sc == n) {
    if (n > 0) nals.push_back(d);  // no start code: one NAL unit
    return;
  }
  for (;;) {
    const std::size_t start = sc + 3;
    sc = find_start_code(d, start);
    std::size_t end = sc;
    while (end > start && d[end - 1] == 0) --end;  // trailing zero of a 4-byte start code
    if (sc == n) end = n;                           // the last unit keeps its trailing bytes
    if (end > start) nals.push_back(d.subspan(start, end - start));
    if (sc == n) return;
  }
}

void Packetizer::packetize(std::span<const std::uint8_t> sample, std::size_t mtu,
                           std::vector<std::vector<std::uint8_t>>& out) {
  struct Collect : PayloadSink {
    std::deque<std::vector<std::uint8_t>> payloads;  // references stay valid while it grows
    std::vector<std::uint8_t>& next() override { return payloads.emplace_back(); }
  } sink;
  packetize(sample, mtu, sink);
  for (auto& p : sink.payloads) out.push_back(std::move(p));
}

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

void put(std::vector<std::uint8_t>& p, std::span<const std::uint8_t> s) { p.insert(p.end(), s.begin(), s.end()); }

class H264Packetizer : public Packetizer {
 public:
  using Packetizer::packetize;
  void packetize(std::span<const std::uint8_t> sample, std::size_t mtu, PayloadSink& out) override {
    nals_.clear();
    split_annex_b(sample, nals_);
    for (auto nal : nals_) {
      if (nal.empty()) continue;
      std::uint8_t type = nal[0] & 0x1F;
      if (type == 9 || type == 12) continue;  // access unit delimiter, filler
      if (nal.size() <= mtu) {
        put(out.next(), nal);
        continue;
      }
      // FU-A
      std::uint8_t indicator = (nal[0] & 0xE0) | 28;
      std::size_t max = mtu - 2;
      std::size_t off = 1;
      while (off < nal.size()) {
        std::size_t len = std::min(max, nal.size() - off);
        auto& p = out.next();
        p.push_back(indicator);
        p.push_back(static_cast<std::uint8_t>((off == 1 ? 0x80 : 0) | (off + len == nal.size() ? 0x40 : 0) | type));
        put(p, nal.subspan(off, len));
        off += len;
      }
    }
  }

 private:
  std::vector<std::span<const std::uint8_t>> nals_;
};

class H265Packetizer : public Packetizer {
 public:
  using Packetizer::packetize;
  void packetize(std::span<const std::uint8_t> sample, std::size_t mtu, PayloadSink& out) override {
    nals_.clear();
    split_annex_b(sample, nals_);
    for (auto nal : nals_) {
      if (nal.size() < 2) continue;
      std::uint8_t type = (nal[0] >> 1) & 0x3F;
      if (type == 35 || type == 38) continue;  // access unit delimiter, filler
      if (nal.size() <= mtu) {
        put(out.next(), nal);
        continue;
      }
      std::uint8_t h0 = static_cast<std::uint8_t>((nal[0] & 0x81) | (49 << 1));
      std::uint8_t h1 = nal[1];
      std::size_t max = mtu - 3;
      std::size_t off = 2;
      while (off < nal.size()) {
        std::size_t len = std::min(max, nal.size() - off);
        auto& p = out.next();
        p.push_back(h0);
        p.push_back(h1);
        p.push_back(static_cast<std::uint8_t>((off == 2 ? 0x80 : 0) | (off + len == nal.size() ? 0x40 : 0) | type));
        put(p, nal.subspan(off, len));
        off += len;
      }
    }
  }

 private:
  std::vector<std::span<const std::uint8_t>> nals_;
};

class Av1Packetizer : public Packetizer {
 public:
  using Packetizer::packetize;
  void packetize(std::span<const std::uint8_t> d, std::size_t mtu, PayloadSink& out) override {
    // OBU elements without their size fields.
    struct Element {
      std::uint8_t header;
      int ext;  // -1: none
      std::span<const std::uint8_t> payload;
      std::size_t prefix() const { return 1 + (ext >= 0 ? 1 : 0); }
      std::size_t size() const { return prefix() + payload.size(); }
    };
    std::vector<Element> elems;
    bool sequence_header = false;
    std::size_t off = 0;
    while (off < d.size()) {
      std::uint8_t h = d[off];
      std::uint8_t type = (h >> 3) & 0x0F;
      bool has_ext = h & 0x04, has_size = h & 0x02;
      std::size_t hdr = 1 + (has_ext ? 1 : 0);
      if (off + hdr > d.size()) break;
      int ext = has_ext ? d[off + 1] : -1;
      std::size_t poff = off + hdr;
      std::uint64_t len = d.size() - poff;
      if (has_size && !leb128_read(d, poff, len)) break;
      if (poff + len > d.size()) break;
      if (type == 1) sequence_header = true;
      if (type != 2 && type != 8 && type != 15)
        elems.push_back(Element{static_cast<std::uint8_t>(h & ~0x02), ext, d.subspan(poff, len)});
      off = poff + len;
    }
    if (elems.empty()) return;
    // A packet is opened only when something goes into it, so none is left empty.
    std::vector<std::uint8_t>* pkt = nullptr;
    std::vector<std::uint8_t>* first = nullptr;
    std::size_t at = 0, first_at = 0;  // where the open and the first packet's payloads start
    bool continues = false;  // the next packet starts inside an element (Z)
    for (const Element& el : elems) {
      // Serialized element bytes: header, extension, payload.
      const std::size_t total = el.size();
      std::size_t done = 0;
      while (done < total) {
        if (!pkt) {
          pkt = &out.next();
          at = pkt->size();  // the sink may keep room for a header in front
          if (!first) first = pkt, first_at = at;
          pkt->push_back(continues ? 0x80 : 0x00);
        }
        const std::size_t used = pkt->size() - at;
        std::size_t room = mtu > used ? mtu - used : 0;
        if (room < 3) {  // no space for a length and a byte: next packet
          continues = done > 0;
          if (continues) (*pkt)[at] |= 0x40;
          pkt = nullptr;
          continue;
        }
        std::size_t chunk = std::min(total - done, room - leb128_size(std::min(total - done, room)));
        leb128_write(chunk, *pkt);
        std::size_t pos = done;
        const std::size_t stop = done + chunk;
        if (pos == 0 && pos < stop) pkt->push_back(el.header), ++pos;
        if (el.ext >= 0 && pos == 1 && pos < stop) pkt->push_back(static_cast<std::uint8_t>(el.ext)), ++pos;
        if (pos < stop) put(*pkt, el.payload.subspan(pos - el.prefix(), stop - pos));
        done = stop;
        if (done < total) {
          (*pkt)[at] |= 0x40;  // Y: last element continues in the next packet
          continues = true;
          pkt = nullptr;
        }
      }
    }
    if (sequence_header && first) (*first)[first_at] |= 0x08;  // N
  }
};

class OpusPacketizer : public Packetizer {
 public:
  using Packetizer::packetize;
  void packetize(std::span<const std::uint8_t> sample, std::size_t, PayloadSink& out) override {
    if (!sample.empty()) put(out.next(), sample);
  }
};

}  // namespace

// Hands out pooled blocks with room for the largest RTP header we write in front.
struct PacketizerWriter::Pool : PayloadSink {
  static constexpr std::size_t kHeadroom = 64;  // 12 + CSRCs and the header extensions in use
  static constexpr std::size_t kKept = 1024;    // a few key frames in flight at 1200 bytes
  std::size_t mtu = 1200;
  std::vector<std::shared_ptr<rtp::PayloadBlock>> blocks;
  std::size_t cursor = 0;
  std::vector<std::shared_ptr<rtp::PayloadBlock>> taken;  // this sample's, in order

  std::vector<std::uint8_t>& next() override {
    // The blocks form a ring taken in order; the transport lets go of them in about the same
    // order, so the next one is the oldest and most likely free. A few are tried, no more: a
    // transport that holds everything gets new blocks rather than a longer search.
    std::shared_ptr<rtp::PayloadBlock> b;
    for (int k = 0; k < 4 && !blocks.empty() && !b; ++k) {
      auto& cand = blocks[cursor];
      if (rtp::PayloadBlock::unused(cand)) {
        // The last other holder let go on GStreamer's thread: its reads of the bytes come first.
        std::atomic_thread_fence(std::memory_order_acquire);
        b = cand;
      }
      cursor = (cursor + 1) % blocks.size();
    }
    if (!b) {
      b = std::make_shared<rtp::PayloadBlock>();
      b->bytes.reserve(kHeadroom + mtu + 16);
      if (blocks.size() < kKept) {
        blocks.insert(blocks.begin() + std::ptrdiff_t(cursor), b);
        cursor = (cursor + 1) % blocks.size();
      } else {
        // Stays with its holders; the ring gets the new block in its place.
        auto& slot = blocks[(cursor + blocks.size() - 1) % blocks.size()];
        slot->forget_wrapper();
        slot = b;
      }
    }
    b->headroom = kHeadroom;
    // A reused block keeps its old bytes in the headroom: the header overwrites what it uses.
    b->bytes.resize(kHeadroom);
    b->header_claimed.store(false, std::memory_order_relaxed);
    taken.push_back(std::move(b));
    return taken.back()->bytes;
  }

  ~Pool() {
    // The wrappers hold their blocks: the ones GStreamer still has go when it lets go.
    for (auto& b : blocks) b->forget_wrapper();
  }
};

PacketizerWriter::PacketizerWriter(std::unique_ptr<Packetizer> packetizer, bool video, std::uint16_t first_sequence,
                                   std::uint32_t first_timestamp, std::size_t mtu)
    : packetizer_(std::move(packetizer)),
      video_(video),
      mtu_(mtu),
      sequence_(first_sequence),
      timestamp_(first_timestamp),
      pool_(std::make_unique<Pool>()) {
  pool_->mtu = mtu;
}

PacketizerWriter::~PacketizerWriter() = default;

void PacketizerWriter::bind(std::shared_ptr<RtpWriter> next, std::uint8_t payload_type, std::uint32_t ssrc) {
  next_ = std::move(next);
  payload_type_ = payload_type;
  ssrc_ = ssrc;
}

base::Status PacketizerWriter::write(std::span<const std::uint8_t> sample, std::uint32_t ticks) {
  base::Status result;
  if (next_) {
    pool_->taken.clear();
    packetizer_->packetize(sample, mtu_, *pool_);
    rtp::Packet pkt;
    pkt.header.payload_type = payload_type_;
    pkt.header.ssrc = ssrc_;
    pkt.header.timestamp = timestamp_;
    const std::size_t count = pool_->taken.size();
    for (std::size_t i = 0; i < count; ++i) {
      pkt.header.sequence_number = sequence_++;
      pkt.header.marker = video_ && i + 1 == count;
      // The payload was written once, into its block; later elements share it.
      pkt.payload = rtp::Payload(std::move(pool_->taken[i]));
      auto r = next_->write(pkt, attributes_);
      if (!r.ok() && result.ok()) result = base::Err(r.error());
    }
    pkt.payload = {};
    pool_->taken.clear();
  }
  timestamp_ += ticks;
  return result;
}

namespace {

// ---- depacketizers

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); }

class H264Depacketizer : public Depacketizer {
 public:
  base::Result<DepacketizedFrame> assemble(const std::vector<rtp::Payload>& payloads) override {
    DepacketizedFrame f;
    bool in_fu = false;
    for (const auto& pl : payloads) {
      std::span<const std::uint8_t> p(*pl);
      if (p.empty()) continue;
      std::uint8_t type = p[0] & 0x1F;
      if (type >= 1 && type <= 23) {
        append(f.data, kStartCode);
        append(f.data, p);
        if (type == 5) f.keyframe = true;
      } else if (type == 24) {
        std::size_t off = 1;
        while (off + 2 <= p.size()) {
          std::size_t n = std::size_t{p[off]} << 8 | p[off + 1];
          off += 2;
          if (n == 0 || off + n > p.size()) return base::Err("STAP-A overrun");
          append(f.data, kStartCode);
          append(f.data, p.subspan(off, n));
          if ((p[off] & 0x1F) == 5) f.keyframe = true;
          off += n;
        }
      } else if (type == 28) {
        if (p.size() < 2) return base::Err("FU-A too short");
        bool s = p[1] & 0x80;
        std::uint8_t nal_type = p[1] & 0x1F;
        if (s) {
          append(f.data, kStartCode);
          f.data.push_back(static_cast<std::uint8_t>((p[0] & 0xE0) | nal_type));
          in_fu = true;
          if (nal_type == 5) f.keyframe = true;
        } else if (!in_fu) {
          return base::Err("FU-A without start");
        }
        append(f.data, p.subspan(2));
        if (p[1] & 0x40) in_fu = false;
      } else {
        return base::Err("unsupported H.264 packet type " + std::to_string(type));
      }
    }
    if (f.data.empty()) return base::Err("empty frame");
    return f;
  }
};

class H265Depacketizer : public Depacketizer {
 public:
  base::Result<DepacketizedFrame> assemble(const std::vector<rtp::Payload>& payloads) override {
    DepacketizedFrame f;
    bool in_fu = false;
    auto irap = [](std::uint8_t t) { return t >= 16 && t <= 21; };
    for (const auto& pl : payloads) {
      std::span<const std::uint8_t> p(*pl);
      if (p.size() < 2) continue;
      std::uint8_t type = (p[0] >> 1) & 0x3F;
      if (type < 48) {
        append(f.data, kStartCode);
        append(f.data, p);
        if (irap(type)) f.keyframe = true;
      } else if (type == 48) {
        std::size_t off = 2;
        while (off + 2 <= p.size()) {
          std::size_t n = std::size_t{p[off]} << 8 | p[off + 1];
          off += 2;
          if (n < 2 || off + n > p.size()) return base::Err("AP overrun");
          append(f.data, kStartCode);
          append(f.data, p.subspan(off, n));
          if (irap((p[off] >> 1) & 0x3F)) f.keyframe = true;
          off += n;
        }
      } else if (type == 49) {
        if (p.size() < 3) return base::Err("FU too short");
        bool s = p[2] & 0x80;
        std::uint8_t nal_type = p[2] & 0x3F;
        if (s) {
          append(f.data, kStartCode);
          f.data.push_back(static_cast<std::uint8_t>((p[0] & 0x81) | (nal_type << 1)));
          f.data.push_back(p[1]);
          in_fu = true;
          if (irap(nal_type)) f.keyframe = true;
        } else if (!in_fu) {
          return base::Err("FU without start");
        }
        append(f.data, p.subspan(3));
        if (p[2] & 0x40) in_fu = false;
      } else {
        return base::Err("unsupported H.265 packet type " + std::to_string(type));
      }
    }
    if (f.data.empty()) return base::Err("empty frame");
    return f;
  }
};

class Av1Depacketizer : public Depacketizer {
 public:
  base::Result<DepacketizedFrame> assemble(const std::vector<rtp::Payload>& payloads) override {
    DepacketizedFrame f;
    f.data = {0x12, 0x00};  // temporal delimiter
    std::vector<std::uint8_t> obu;  // element being rebuilt across packets
    bool have_obu = false;
    auto flush = [&]() -> base::Status {
      if (!have_obu) return base::ok();
      have_obu = false;
      if (obu.empty()) return base::ok();
      std::uint8_t h = obu[0];
      std::uint8_t type = (h >> 3) & 0x0F;
      std::size_t hdr = 1 + ((h & 0x04) ? 1 : 0);
      if (obu.size() < hdr) return base::Err("AV1 OBU too short");
      if (type == 2 || type == 8 || type == 15) return base::ok();
      if (type == 1) f.keyframe = true;
      std::span<const std::uint8_t> rest(obu.data() + hdr, obu.size() - hdr);
      if (h & 0x02) {  // sender kept the size field
        std::size_t off = 0;
        std::uint64_t n = 0;
        if (!leb128_read(rest, off, n) || off + n > rest.size()) return base::Err("AV1 OBU size invalid");
        rest = rest.subspan(off, n);
      }
      f.data.push_back(static_cast<std::uint8_t>(h | 0x02));
      if (hdr == 2) f.data.push_back(obu[1]);
      leb128_write(rest.size(), f.data);
      append(f.data, rest);
      obu.clear();
      return base::ok();
    };
    for (std::size_t pi = 0; pi < payloads.size(); ++pi) {
      std::span<const std::uint8_t> p(*payloads[pi]);
      if (p.empty()) return base::Err("AV1 packet empty");
      std::uint8_t agg = p[0];
      bool z = agg & 0x80;
      int w = (agg >> 4) & 0x03;
      if (agg & 0x08) f.keyframe = true;
      if (!z) VR_TRY_STATUS(flush());
      std::size_t off = 1;
      int index = 0;
      while (off < p.size()) {
        std::uint64_t n;
        bool last_without_len = w != 0 && index == w - 1;
        if (last_without_len) {
          n = p.size() - off;
        } else if (!leb128_read(p, off, n) || off + n > p.size()) {
          return base::Err("AV1 element length invalid");
        }
        bool continuation = index == 0 && z;
        if (!continuation) {
          VR_TRY_STATUS(flush());
          obu.clear();
        } else if (!have_obu) {
          return base::Err("AV1 continuation without start");
        }
        have_obu = true;
        obu.insert(obu.end(), p.begin() + off, p.begin() + off + n);
        off += n;
        ++index;
        if (last_without_len) break;
      }
    }
    VR_TRY_STATUS(flush());
    if (f.data.size() <= 2) return base::Err("empty frame");
    return f;
  }
};

class OpusDepacketizer : public Depacketizer {
 public:
  base::Result<DepacketizedFrame> assemble(const std::vector<rtp::Payload>& payloads) override {
    DepacketizedFrame f;
    for (const auto& p : payloads) append(f.data, *p);
    f.keyframe = true;
    return f;
  }
};

}  // namespace

std::size_t leb128_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void leb128_write(std::uint64_t v, std::vector<std::uint8_t>& out) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

bool leb128_read(std::span<const std::uint8_t> d, std::size_t& off, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 8; ++i) {
    if (off >= d.size()) return false;
    std::uint8_t b = d[off++];
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

Codec codec_from_mime(const std::string& mime) {
  auto slash = mime.find('/');
  return codec_from_encoding_name(slash == std::string::npos ? mime : mime.substr(slash + 1));
}

Codec codec_from_encoding_name(const std::string& name) {
  std::string n = upper(name);
  if (n == "H264") return Codec::H264;
  if (n == "H265") return Codec::H265;
  if (n == "AV1") return Codec::AV1;
  if (n == "OPUS") return Codec::Opus;
  return Codec::Unknown;
}

std::unique_ptr<Packetizer> make_packetizer(Codec codec) {
  switch (codec) {
    case Codec::H264: return std::make_unique<H264Packetizer>();
    case Codec::H265: return std::make_unique<H265Packetizer>();
    case Codec::AV1: return std::make_unique<Av1Packetizer>();
    case Codec::Opus: return std::make_unique<OpusPacketizer>();
    default: return nullptr;
  }
}

std::unique_ptr<Depacketizer> make_depacketizer(Codec codec) {
  switch (codec) {
    case Codec::H264: return std::make_unique<H264Depacketizer>();
    case Codec::H265: return std::make_unique<H265Depacketizer>();
    case Codec::AV1: return std::make_unique<Av1Depacketizer>();
    case Codec::Opus: return std::make_unique<OpusDepacketizer>();
    default: return nullptr;
  }
}

FrameAssembler::FrameAssembler(Codec codec, bool video) : depack_(make_depacketizer(codec)), video_(video) {}

FrameAssembler::Output FrameAssembler::push(const rtp::Packet& pkt) {
  Output out;
  const auto& h = pkt.header;
  bool gap = have_last_ && static_cast<std::uint16_t>(last_seq_ + 1) != h.sequence_number;
  if (have_last_ && static_cast<std::int16_t>(h.sequence_number - last_seq_) <= 0) return out;  // old or duplicate
  have_last_ = true;
  last_seq_ = h.sequence_number;
  if (!depack_) return out;
  if (!video_) {
    if (gap) {
      ++dropped_;
      out.dropped = true;
    }
    payloads_.assign(1, pkt.payload ? pkt.payload : std::make_shared<const std::vector<std::uint8_t>>());
    auto r = depack_->assemble(payloads_);
    payloads_.clear();
    if (!r.ok()) return out;
    out.complete = true;
    out.timestamp = h.timestamp;
    out.frame = std::move(r).value();
    return out;
  }
  if (in_frame_ && (h.timestamp != ts_ || gap)) {
    // The previous frame never saw its marker, or a packet of it is missing.
    if (h.timestamp != ts_) {
      ++dropped_;
      out.dropped = true;
      payloads_.clear();
      in_frame_ = false;
      broken_ = false;
    } else {
      broken_ = true;
    }
  } else if (!in_frame_ && gap) {
    // The lost packets may have been the start of this frame.
    broken_ = true;
  }
  if (!in_frame_) {
    in_frame_ = true;
    ts_ = h.timestamp;
  }
  if (!broken_ && pkt.payload) payloads_.push_back(pkt.payload);
  if (h.marker) {
    bool broken = broken_;
    in_frame_ = false;
    broken_ = false;
    if (broken) {
      ++dropped_;
      out.dropped = true;
      payloads_.clear();
      return out;
    }
    auto r = depack_->assemble(payloads_);
    payloads_.clear();
    if (!r.ok()) {
      ++dropped_;
      out.dropped = true;
      return out;
    }
    out.complete = true;
    out.timestamp = ts_;
    out.frame = std::move(r).value();
  }
  return out;
}

}  // namespace rtc::detail
