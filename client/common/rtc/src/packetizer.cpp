#include "packetizer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>

#include "rtc/nack.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/ascii.h"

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

// A code 00 00 01 at p leaves a 2-byte word 00 00 or 00 01 at an even distance from where the
// scan starts: at p itself, or at p + 1. So the vector loops test each such word once, (w &
// 0xFEFF) == 0 in memory order, and only the rare hit is looked at byte by byte: p = w - 1 and
// p = w for each word w marked in `words` (bit k: the word at at + k * kStride).
template <std::size_t kStride>
inline bool code_at_words(std::span<const std::uint8_t> d, std::size_t from, std::size_t at, std::uint64_t words,
                          std::size_t& found) {
  const std::uint8_t* b = d.data();
  const std::size_t n = d.size();
  while (words) {
    const std::size_t w = at + kStride * std::size_t(__builtin_ctzll(words));
    words &= words - 1;
    if (w > from && b[w - 1] == 0 && b[w + 1] == 1) {  // b[w] is 0
      found = w - 1;
      return true;
    }
    if (w + 2 < n && b[w + 1] == 0 && b[w + 2] == 1) {
      found = w;
      return true;
    }
  }
  return false;
}

// Where the vector loops stop: the rest, from the byte before (a code there shows in the word
// after it, which the loop did not reach).
inline std::size_t rest(std::span<const std::uint8_t> d, std::size_t from, std::size_t i) {
  return i < d.size() ? scalar(d, i > from ? i - 1 : from) : d.size();
}

}  // namespace

#if defined(__x86_64__)
std::size_t sse2(std::span<const std::uint8_t> d, std::size_t from) {
  // As avx512() below, 16 bytes a test and 64 a step; a byte mask marks each word twice, the
  // even bits are kept.
  const std::uint8_t* b = d.data();
  const std::size_t n = d.size();
  const __m128i zero = _mm_setzero_si128();
  const __m128i keep = _mm_set1_epi16(std::int16_t(0xFEFF));
  auto hit = [&](std::size_t at) {
    return _mm_cmpeq_epi16(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)), keep), zero);
  };
  std::size_t i = from, found = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(hit(i), hit(i + 16)), _mm_or_si128(hit(i + 32), hit(i + 48)));
    if (_mm_movemask_epi8(any) == 0) continue;
    std::uint64_t words = 0;
    for (int k = 0; k < 4; ++k) words |= std::uint64_t(unsigned(_mm_movemask_epi8(hit(i + 16 * k)))) << (16 * k);
    if (code_at_words<1>(d, from, i, words & 0x5555555555555555ull, found)) return found;
  }
  return rest(d, from, i);
}

__attribute__((target("avx2"))) std::size_t avx2(std::span<const std::uint8_t> d, std::size_t from) {
  // As sse2(), 32 bytes a test and 128 a step.
  const std::uint8_t* b = d.data();
  const std::size_t n = d.size();
  const __m256i zero = _mm256_setzero_si256();
  const __m256i keep = _mm256_set1_epi16(std::int16_t(0xFEFF));
  auto hit = [&](std::size_t at) __attribute__((target("avx2"))) {
    return _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at)), keep),
                              zero);
  };
  std::size_t i = from, found = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i any =
        _mm256_or_si256(_mm256_or_si256(hit(i), hit(i + 32)), _mm256_or_si256(hit(i + 64), hit(i + 96)));
    if (_mm256_testz_si256(any, any)) continue;
    for (std::size_t k = 0; k < 128; k += 64) {
      const std::uint64_t words = std::uint64_t(unsigned(_mm256_movemask_epi8(hit(i + k)))) |
                                  std::uint64_t(unsigned(_mm256_movemask_epi8(hit(i + k + 32)))) << 32;
      if (code_at_words<1>(d, from, i + k, words & 0x5555555555555555ull, found)) return found;
    }
  }
  return rest(d, from, i);
}

__attribute__((target("avx512f,avx512bw"))) std::size_t avx512(std::span<const std::uint8_t> d, std::size_t from) {
  // One masked test per 64 bytes gives a bit per word; four are joined before the one branch of
  // a 256-byte step, so a frame without codes costs about a load and a test per 64 bytes.
  const std::uint8_t* b = d.data();
  const std::size_t n = d.size();
  const __m512i keep = _mm512_set1_epi16(std::int16_t(0xFEFF));
  auto hit = [&](std::size_t at) __attribute__((target("avx512f,avx512bw"))) {
    return std::uint64_t(_mm512_testn_epi16_mask(_mm512_loadu_si512(b + at), keep));
  };
  std::size_t i = from, found = 0;
  for (; i + 256 <= n; i += 256) {
    const std::uint64_t lo = hit(i) | hit(i + 64) << 32, hi = hit(i + 128) | hit(i + 192) << 32;
    if ((lo | hi) == 0) continue;
    if (code_at_words<2>(d, from, i, lo, found) || code_at_words<2>(d, from, i + 128, hi, found)) return found;
  }
  return rest(d, from, i);
}

bool avx2_supported() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool avx512_supported() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}
#endif

}  // namespace start_code

std::size_t find_start_code(std::span<const std::uint8_t> d, std::size_t from) {
  if (from >= d.size()) return d.size();
#if defined(__x86_64__)
  static const auto scan = start_code::avx512_supported() ? &start_code::avx512
                           : start_code::avx2_supported() ? &start_code::avx2
                                                          : &start_code::sse2;
  return scan(d, from);
#else
  return start_code::scalar(d, from);
#endif
}

namespace start_code {

std::size_t copy_scan_plain(std::uint8_t* dst, std::span<const std::uint8_t> d, std::size_t a, std::size_t b) {
  if (b > a) std::memcpy(dst, d.data() + a, b - a);
  const std::size_t q = find_start_code(d.first(std::min(d.size(), b + 2)), a);
  return q < b ? q : npos;
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw"))) std::size_t copy_scan_avx512(std::uint8_t* dst,
                                                                         std::span<const std::uint8_t> d, std::size_t a,
                                                                         std::size_t b) {
  // The words tested as in avx512(), on the vectors the copy loads and stores anyway; the last
  // partial vector is loaded and stored under a mask, its missing bytes read as FF (no word).
  const std::uint8_t* src = d.data();
  const __m512i keep = _mm512_set1_epi16(std::int16_t(0xFEFF));
  const __m512i none = _mm512_set1_epi8(-1);
  std::size_t i = a, found = 0;
  // The bytes up to the next 64-byte line of dst first: a store across two lines costs two.
  if (const std::size_t head = std::min(b - a, std::size_t(-reinterpret_cast<std::uintptr_t>(dst)) & 63); head) {
    const __mmask64 m = (std::uint64_t{1} << head) - 1;
    const __m512i v = _mm512_mask_loadu_epi8(none, m, src + i);
    _mm512_mask_storeu_epi8(dst, m, v);
    const std::uint64_t w = _mm512_testn_epi16_mask(v, keep);
    if (w && code_at_words<2>(d, a, i, w, found)) return found;
    i += head;
    // The words after this start at i: a code in the two bytes before i shows in neither.
    for (std::size_t p = i >= a + 2 ? i - 2 : a; p < i; ++p)
      if (p + 2 < d.size() && src[p] == 0 && src[p + 1] == 0 && src[p + 2] == 1) return p;
  }
  for (; i + 128 <= b; i += 128) {
    const __m512i v0 = _mm512_loadu_si512(src + i), v1 = _mm512_loadu_si512(src + i + 64);
    _mm512_store_si512(dst + (i - a), v0);
    _mm512_store_si512(dst + (i - a) + 64, v1);
    const std::uint64_t w = _mm512_testn_epi16_mask(v0, keep) | std::uint64_t(_mm512_testn_epi16_mask(v1, keep)) << 32;
    if (w && (code_at_words<2>(d, a, i, w & 0xFFFFFFFF, found) || code_at_words<2>(d, a, i + 64, w >> 32, found)))
      return found;
  }
  for (; i + 64 <= b; i += 64) {
    const __m512i v = _mm512_loadu_si512(src + i);
    _mm512_store_si512(dst + (i - a), v);
    const std::uint64_t w = _mm512_testn_epi16_mask(v, keep);
    if (w && code_at_words<2>(d, a, i, w, found)) return found;
  }
  if (i < b) {
    const __mmask64 m = (std::uint64_t{1} << (b - i)) - 1;
    const __m512i v = _mm512_mask_loadu_epi8(none, m, src + i);
    _mm512_mask_storeu_epi8(dst + (i - a), m, v);
    const std::uint64_t w = _mm512_testn_epi16_mask(v, keep);
    if (w && code_at_words<2>(d, a, i, w, found)) return found;
  }
  // A code in the last two bytes shows only in a word that reaches past b.
  for (std::size_t p = std::max(a, b >= 2 ? b - 2 : 0); p < b; ++p)
    if (p + 2 < d.size() && src[p] == 0 && src[p + 1] == 0 && src[p + 2] == 1) return p;
  return npos;
}
#endif

}  // namespace start_code

std::size_t copy_scan(std::uint8_t* dst, std::span<const std::uint8_t> d, std::size_t a, std::size_t b) {
#if defined(__x86_64__)
  static const auto fn = start_code::avx512_supported() ? &start_code::copy_scan_avx512 : &start_code::copy_scan_plain;
  return fn(dst, d, a, b);
#else
  return start_code::copy_scan_plain(dst, d, a, b);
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
    if (sc == n) end = n;                          // the last unit keeps its trailing bytes
    if (end > start) nals.push_back(d.subspan(start, end - start));
    if (sc == n) return;
  }
}

void Packetizer::packetize(std::span<const std::uint8_t> sample, std::size_t mtu,
                           std::vector<std::vector<std::uint8_t>>& out) {
  struct Collect : PayloadSink {
    std::deque<std::pair<rtp::PayloadBytes, std::size_t>> payloads;  // references stay valid while it grows
    rtp::PayloadBytes& next() override { return payloads.emplace_back().first; }
    void skip_front(std::size_t n) override { payloads.back().second += n; }
  } sink;
  packetize(sample, mtu, sink);
  for (auto& [p, skip] : sink.payloads) out.emplace_back(p.begin() + std::ptrdiff_t(skip), p.end());
}

namespace {

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

template <class V>
void put(V& p, std::span<const std::uint8_t> s) {
  p.insert(p.end(), s.begin(), s.end());
}

// H.264 (RFC 6184: one header byte, FU-A) and H.265 (RFC 7798: two, FU).
struct H264Nal {
  static constexpr std::size_t kHeader = 1;
  static std::uint8_t type(const std::uint8_t* nal) { return nal[0] & 0x1F; }
  static bool dropped(std::uint8_t type) { return type == 9 || type == 12; }  // access unit delimiter, filler
  static void fu_prefix(const std::uint8_t* nal, bool first, bool last, std::uint8_t* out) {
    out[0] = (nal[0] & 0xE0) | 28;
    out[1] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type(nal));
  }
};

struct H265Nal {
  static constexpr std::size_t kHeader = 2;
  static std::uint8_t type(const std::uint8_t* nal) { return (nal[0] >> 1) & 0x3F; }
  static bool dropped(std::uint8_t type) { return type == 35 || type == 38; }  // access unit delimiter, filler
  static void fu_prefix(const std::uint8_t* nal, bool first, bool last, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>((nal[0] & 0x81) | (49 << 1));
    out[1] = nal[1];
    out[2] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type(nal));
  }
};

// Annex-B access units into single NAL unit packets and fragmentation units, as split_annex_b()
// cuts them. The unit is read once: each packet's bytes are copied into its payload while the
// copy looks for the next start code, so a unit's end is found where its last packet is written.
// When nothing says yet whether a unit ends within a packet, that packet is written one byte in:
// if it becomes a fragment, the fragmentation header goes in front of the bytes already there.
template <class Nal>
class AnnexBPacketizer : public Packetizer {
 public:
  using Packetizer::packetize;
  void packetize(std::span<const std::uint8_t> d, std::size_t mtu, PayloadSink& out) override {
    const std::size_t n = d.size();
    std::size_t sc = find_start_code(d, 0);
    if (sc == n) {  // no start code: one unit
      if (n > 0) write_known(d, 0, n, mtu, out);
      return;
    }
    for (std::size_t s = sc + 3; s < n;) s = write_unit(d, s, mtu, out);
  }

 private:
  static constexpr std::size_t kFu = Nal::kHeader + 1;  // a fragment's header bytes

  // The end of the unit at s whose next start code is q (n: none): a 4-byte code's zero and
  // other zeros before the code are not the unit's, but the last unit keeps its trailing bytes.
  static std::size_t end_before(std::span<const std::uint8_t> d, std::size_t s, std::size_t q) {
    if (q >= d.size()) return d.size();
    while (q > s && d[q - 1] == 0) --q;
    return q;
  }
  static std::size_t after(std::span<const std::uint8_t> d, std::size_t q) { return q >= d.size() ? d.size() : q + 3; }
  static bool code_at(std::span<const std::uint8_t> d, std::size_t x) {
    return x + 2 < d.size() && d[x] == 0 && d[x + 1] == 0 && d[x + 2] == 1;
  }

  // Writes the unit that starts at s; returns where the next one starts.
  std::size_t write_unit(std::span<const std::uint8_t> d, std::size_t s, std::size_t mtu, PayloadSink& out) {
    const std::size_t n = d.size();
    if (s + Nal::kHeader > n || d[s + Nal::kHeader - 1] == 0 || Nal::dropped(Nal::type(d.data() + s))) {
      // Rare: a unit that may be empty or too short, or one not sent. Its end first, then its bytes.
      const std::size_t q = find_start_code(d, s);
      write_known(d, s, end_before(d, s, q), mtu, out);
      return after(d, q);
    }
    // From here the unit holds its header bytes: the last of them is not zero, so no code and
    // no trailing zero can come before it.
    const std::size_t max = mtu - kFu;
    rtp::PayloadBytes* p = &out.next();
    std::size_t at = p->size();
    const std::size_t x = std::min(n, s + mtu);
    p->resize(at + 1 + (x - s));
    std::size_t q = copy_scan(p->data() + at + 1, d, s, x);
    std::size_t e = npos, next = 0;
    if (q != npos || x == n) {
      e = end_before(d, s, q == npos ? n : q), next = after(d, q == npos ? n : q);
    } else if (code_at(d, x)) {
      e = end_before(d, s, x), next = x + 3;
    } else if (d[x] == 0) {  // zeros past mtu: where the unit ends decides (rare)
      q = find_start_code(d, x + 1);
      e = end_before(d, s, q), next = after(d, q);
    }
    if (e != npos && e - s <= mtu) {
      p->resize(at + 1 + (e - s));
      out.skip_front(1);
      return next;
    }
    // Fragments: the first holds the unit's bytes after its header, up to mtu in all.
    Nal::fu_prefix(d.data() + s, true, false, p->data() + at);
    p->resize(at + mtu);
    std::size_t a = s + Nal::kHeader + max;  // where the next fragment's bytes start
    for (;;) {
      p = &out.next();
      at = p->size();
      p->resize(at + kFu + max);
      std::uint8_t* dst = p->data() + at + kFu;
      std::size_t len = max;
      if (e != npos) {  // the end is known: a plain copy
        len = std::min(max, e - a);
        std::memcpy(dst, d.data() + a, len);
      } else {
        // Not known yet: d[a] is no zero, so the unit ends after a.
        const std::size_t xf = std::min(n, a + max);
        q = copy_scan(dst, d, a, xf);
        if (q != npos || xf == n) {
          e = end_before(d, s, q == npos ? n : q), next = after(d, q == npos ? n : q);
        } else if (code_at(d, xf)) {
          e = end_before(d, s, xf), next = xf + 3;
        } else if (d[xf] == 0) {
          q = find_start_code(d, xf + 1);
          e = end_before(d, s, q), next = after(d, q);
        }
        if (e != npos) len = std::min(max, e - a);
      }
      const bool last = e != npos && a + len == e;
      Nal::fu_prefix(d.data() + s, false, last, p->data() + at);
      p->resize(at + kFu + len);
      if (last) return next;
      a += len;
    }
  }

  // A unit whose end is known: one packet, or fragments.
  static void write_known(std::span<const std::uint8_t> d, std::size_t s, std::size_t e, std::size_t mtu,
                          PayloadSink& out) {
    const std::span<const std::uint8_t> nal = d.subspan(s, e - s);
    if (nal.size() < Nal::kHeader || Nal::dropped(Nal::type(nal.data()))) return;
    if (nal.size() <= mtu) {
      put(out.next(), nal);
      return;
    }
    const std::size_t max = mtu - kFu;
    for (std::size_t off = Nal::kHeader; off < nal.size();) {
      const std::size_t len = std::min(max, nal.size() - off);
      auto& p = out.next();
      const std::size_t at = p.size();
      p.resize(at + kFu);
      Nal::fu_prefix(nal.data(), off == Nal::kHeader, off + len == nal.size(), p.data() + at);
      put(p, nal.subspan(off, len));
      off += len;
    }
  }
};

using H264Packetizer = AnnexBPacketizer<H264Nal>;
using H265Packetizer = AnnexBPacketizer<H265Nal>;

template <class V>
void leb128_put(std::uint64_t v, V& out) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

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
    rtp::PayloadBytes* pkt = nullptr;
    rtp::PayloadBytes* first = nullptr;
    std::size_t at = 0, first_at = 0;  // where the open and the first packet's payloads start
    bool continues = false;            // the next packet starts inside an element (Z)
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
        leb128_put(chunk, *pkt);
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
  // A few key frames in flight at 1200 bytes, beyond what the NACK responder holds for resending
  // (its blocks come back as it lets go of them, oldest first, as the ring takes them).
  static constexpr std::size_t kKept = NackResponder::kMaxHeld + 1024;
  std::size_t mtu = 1200;
  struct Slot {
    std::shared_ptr<rtp::PayloadBlock> block;
    std::uint64_t taken_in = 0;  // the sample that last took it
  };
  std::vector<Slot> blocks;
  std::size_t cursor = 0;
  std::uint64_t sample = 0;  // the one being written
  // This sample's blocks, in order. The ring holds them (their packets are lent them, without
  // a reference each), or `retired` does, for one the full ring let go of during the sample.
  std::vector<rtp::PayloadBlock*> taken;
  std::vector<std::shared_ptr<rtp::PayloadBlock>> retired;

  void skip_front(std::size_t n) override { taken.back()->headroom += n; }

  rtp::PayloadBytes& next() override {
    // The blocks form a ring kept in the order they were taken; the transport and the NACK
    // responder let go of them in about that order, so the one at the cursor is the oldest and
    // most likely free. A few are tried, no more: a transport that holds everything gets new
    // blocks rather than a longer search. A block taken for this sample shows no holder beyond
    // the ring yet, but is not free.
    rtp::PayloadBlock* b = nullptr;
    const std::size_t n = blocks.size();
    prefetch_ahead();
    for (std::size_t k = 0; k < 4 && k < n && !b; ++k) {
      Slot& cand = blocks[(cursor + k) % n];
      if (cand.taken_in != sample && rtp::PayloadBlock::unused(cand.block)) {
        // The last other holder let go on GStreamer's thread: its reads of the bytes come first.
        std::atomic_thread_fence(std::memory_order_acquire);
        // The held ones before it stay the oldest: it changes places with the first of them.
        std::swap(cand, blocks[cursor]);
        b = blocks[cursor].block.get();
        blocks[cursor].taken_in = sample;
        cursor = (cursor + 1) % n;
      }
    }
    if (!b) {
      auto fresh = std::make_shared<rtp::PayloadBlock>();
      fresh->bytes.reserve(kHeadroom + mtu + 16);
      b = fresh.get();
      if (n < kKept) {
        // In front of the oldest, which is still held: it stays next in line.
        blocks.insert(blocks.begin() + std::ptrdiff_t(cursor), Slot{std::move(fresh), sample});
        cursor = (cursor + 1) % blocks.size();
      } else {
        // The oldest stays with its holders; the ring gets the new block in its place.
        Slot& slot = blocks[cursor];
        slot.block->forget_wrapper();
        if (slot.taken_in == sample) retired.push_back(std::move(slot.block));
        slot = Slot{std::move(fresh), sample};
        cursor = (cursor + 1) % n;
      }
    }
    b->headroom = kHeadroom;
    // A reused block keeps its old bytes in the headroom: the header overwrites what it uses.
    b->bytes.resize(kHeadroom);
    b->header_claimed.store(false, std::memory_order_relaxed);
    taken.push_back(b);
    return b->bytes;
  }

  // The blocks next in line were let go of about a second ago when a NACK ring holds them, and
  // are out of the cache: the block (its count with it), its wrapper and the wrapper's objects
  // are each a miss that waits for the one before. Fetched in stages a few blocks ahead, they
  // arrive together with the work in between instead of one after another.
  void prefetch_ahead() const {
    const std::size_t n = blocks.size();
    if (n < 16) return;  // a hot pool, cycled every few frames
    const auto block = [&](std::size_t k) { return blocks[cursor + k < n ? cursor + k : cursor + k - n].block.get(); };
    // make_shared puts the count just before the block.
    const auto at = reinterpret_cast<std::uintptr_t>(block(12));
    __builtin_prefetch(reinterpret_cast<const void*>(at - 16), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(at + 48), 1);
    if (const auto* w = block(8)->kept_wrapper()) __builtin_prefetch(w);
    if (const auto* w = block(4)->kept_wrapper()) w->prefetch();
    // And the bytes the packet after next is written into, header room included.
    const rtp::PayloadBlock* b = block(2);
    const std::uint8_t* bytes = b->bytes.data();
    for (std::size_t at = 0, end = std::min(b->bytes.capacity(), kHeadroom + mtu); at < end; at += 64)
      __builtin_prefetch(bytes + at, 1);
  }

  ~Pool() {
    // The wrappers hold their blocks: the ones GStreamer still has go when it lets go.
    for (auto& b : blocks) b.block->forget_wrapper();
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
    ++pool_->sample;
    packetizer_->packetize(sample, mtu_, *pool_);
    rtp::Packet pkt;
    pkt.header.payload_type = payload_type_;
    pkt.header.ssrc = ssrc_;
    pkt.header.timestamp = timestamp_;
    const std::size_t count = pool_->taken.size();
    next_->will_write(count);
    for (std::size_t i = 0; i < count; ++i) {
      pkt.header.sequence_number = sequence_++;
      pkt.header.marker = video_ && i + 1 == count;
      // The payload was written once, into its block; later elements that keep it share it.
      pkt.payload.lend(*pool_->taken[i]);
      auto r = next_->write(pkt, attributes_);
      if (!r.ok() && result.ok()) result = base::Err(r.error());
    }
    pkt.payload = {};
    pool_->taken.clear();
    pool_->retired.clear();
  }
  timestamp_ += ticks;
  return result;
}

namespace {

// ---- depacketizers

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> s) {
  out.insert(out.end(), s.begin(), s.end());
}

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
    f.data = {0x12, 0x00};          // temporal delimiter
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

void leb128_write(std::uint64_t v, std::vector<std::uint8_t>& out) { leb128_put(v, out); }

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
  std::string n = base::ascii_upper(name);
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
