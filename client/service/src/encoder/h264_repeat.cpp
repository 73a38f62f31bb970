#include "encoder/h264_repeat.h"

#include <cstring>
#include <optional>

namespace encoder {
namespace {

constexpr std::uint8_t kSliceNal = 1;
constexpr std::uint8_t kIdrNal = 5;
constexpr std::uint8_t kSpsNal = 7;
constexpr std::uint8_t kPpsNal = 8;
// Enough bytes of a slice header to hold its first four fields (three Exp-Golomb codes and the
// frame number) at any picture size.
constexpr std::size_t kHeaderBytes = 16;

using h264_detail::Nal;

// The NAL units of an Annex B access unit, into `nals`.
void split(const std::uint8_t* p, std::size_t n, std::vector<Nal>& nals) {
  nals.clear();
  std::size_t i = 0;
  auto next_code = [&](std::size_t from) -> std::size_t {
    while (from + 2 < n) {
      const void* hit = std::memchr(p + from + 2, 1, n - from - 2);
      if (!hit) return n;
      const std::size_t one = std::size_t(static_cast<const std::uint8_t*>(hit) - p);
      if (p[one - 1] == 0 && p[one - 2] == 0) return one - 2;
      from = one - 1;
    }
    return n;
  };
  i = next_code(0);
  while (i < n) {
    const std::size_t begin = i + 3;
    std::size_t end = next_code(begin);
    // A four-byte start code's leading zero belongs to the next one.
    std::size_t stop = end;
    while (stop > begin && end < n && p[stop - 1] == 0) --stop;
    if (begin < stop) nals.push_back({begin, stop});
    i = end;
  }
}

// Payload bytes of a NAL unit with the emulation-prevention bytes taken out, into `out`. With
// `at_least` given, stops after that many bytes once the last one taken is not zero (so that the
// bytes that follow in the escaped form need no other escaping); the escaped bytes read.
std::size_t unescape(const std::uint8_t* p, std::size_t n, std::size_t at_least, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(at_least ? at_least + 8 : n);
  int zeros = 0;
  std::size_t i = 0;
  for (; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
    if (at_least && out.size() >= at_least && b != 0) {
      ++i;
      break;
    }
  }
  return i;
}

template <class Out>
void escape_into(const std::vector<std::uint8_t>& rbsp, Out& out) {  // appends
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

class BitReader {
 public:
  explicit BitReader(const std::vector<std::uint8_t>& d) : d_(d) {}
  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }
  std::uint32_t bits(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned k = 0; k < n; ++k) v = (v << 1) | bit();
    return v;
  }
  std::uint32_t ue() {
    unsigned zeros = 0;
    while (ok_ && bit() == 0)
      if (++zeros > 31) ok_ = false;
    if (!ok_) return 0;
    return ((1u << zeros) - 1) + bits(zeros);
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1) ? std::int32_t((k + 1) / 2) : -std::int32_t(k / 2);
  }

 private:
  std::uint32_t bit() {
    if (pos_ >= d_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const std::uint32_t b = (d_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  const std::vector<std::uint8_t>& d_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void bits(unsigned n, std::uint32_t v) {
    for (unsigned k = n; k-- > 0;) bit((v >> k) & 1);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t(v) + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(len, 0);
    for (unsigned k = len + 1; k-- > 0;) bit(unsigned((x >> k) & 1));
  }
  // rbsp_trailing_bits
  std::vector<std::uint8_t> finish() {
    bit(1);
    while (n_ % 8) bit(0);
    return std::move(out_);
  }

 private:
  void bit(unsigned b) {
    if (n_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= std::uint8_t(0x80 >> (n_ % 8));
    ++n_;
  }
  std::vector<std::uint8_t> out_;
  std::size_t n_ = 0;
};

void put_bits(std::vector<std::uint8_t>& d, std::size_t pos, unsigned n, std::uint32_t v) {
  for (unsigned k = 0; k < n; ++k, ++pos) {
    const std::uint8_t mask = std::uint8_t(0x80 >> (pos % 8));
    if ((v >> (n - 1 - k)) & 1)
      d[pos / 8] |= mask;
    else
      d[pos / 8] &= std::uint8_t(~mask);
  }
}

bool high_profile(std::uint32_t p) {
  switch (p) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
  }
}

struct Sps {
  std::uint32_t id = 0;
  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t mbs = 0;
};

// The fields a repeat needs, or none when the stream is not one a repeat can extend.
std::optional<Sps> parse_sps(const std::vector<std::uint8_t>& rbsp) {
  BitReader r(rbsp);
  Sps s;
  const std::uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  s.id = r.ue();
  if (high_profile(profile)) {
    const std::uint32_t chroma = r.ue();
    if (chroma == 3 && r.bits(1)) return std::nullopt;  // separate colour planes
    r.ue();
    r.ue();
    r.bits(1);
    if (r.bits(1)) return std::nullopt;  // scaling matrices: not worth reading for this
  }
  s.log2_max_frame_num = r.ue() + 4;
  if (r.ue() != 2) return std::nullopt;  // picture order from frame numbers only
  if (r.ue() != 1) return std::nullopt;  // exactly one reference frame
  r.bits(1);
  const std::uint32_t w = r.ue() + 1, h = r.ue() + 1;
  if (!r.bits(1)) return std::nullopt;  // frames only
  if (!r.ok() || s.log2_max_frame_num > 16) return std::nullopt;
  s.mbs = w * h;
  return s;
}

struct Pps {
  std::uint32_t id = 0;
  std::uint32_t sps_id = 0;
  bool redundant_pic_cnt = false;
  bool deblocking_control = false;
};

std::optional<Pps> parse_pps(const std::vector<std::uint8_t>& rbsp) {
  BitReader r(rbsp);
  Pps p;
  p.id = r.ue();
  p.sps_id = r.ue();
  if (r.bits(1)) return std::nullopt;  // CABAC
  r.bits(1);
  if (r.ue() != 0) return std::nullopt;  // slice groups
  r.ue();
  r.ue();
  if (r.bits(1)) return std::nullopt;  // weighted prediction
  r.bits(2);
  r.se();
  r.se();
  r.se();
  p.deblocking_control = r.bits(1);
  r.bits(1);
  p.redundant_pic_cnt = r.bits(1);
  if (!r.ok()) return std::nullopt;
  return p;
}

// The start of a slice header, its payload bytes so far in `rbsp`: where its frame number lies in
// them (bits) and the number, or none when the header is cut short.
struct SliceHead {
  std::size_t used = 0;  // escaped bytes the payload bytes came from
  std::size_t at = 0;
  std::uint32_t frame_num = 0;
};

std::optional<SliceHead> slice_head(const std::uint8_t* p, const Nal& nal, std::uint32_t log2_max_frame_num,
                                    std::vector<std::uint8_t>& rbsp) {
  SliceHead h;
  h.used = unescape(p + nal.begin + 1, nal.end - nal.begin - 1, kHeaderBytes, rbsp);
  BitReader r(rbsp);
  r.ue();  // first macroblock
  r.ue();  // slice type
  r.ue();  // picture parameter set
  h.at = r.position();
  h.frame_num = r.bits(log2_max_frame_num);
  if (!r.ok()) return std::nullopt;
  return h;
}

}  // namespace

void H264Repeats::follow(base::ByteBuffer& unit) {
  withdrawable_ = false;
  split(unit.data(), unit.size(), nals_);
  std::optional<Sps> sps;
  std::optional<Pps> pps;
  bool seen_sps = false, seen_pps = false, slices = false;
  for (const Nal& nal : nals_) {
    const std::uint8_t type = unit[nal.begin] & 0x1F;
    if (type == kSpsNal) {
      seen_sps = true;
      unescape(unit.data() + nal.begin + 1, nal.end - nal.begin - 1, 0, rbsp_);
      sps = parse_sps(rbsp_);
    } else if (type == kPpsNal) {
      seen_pps = true;
      unescape(unit.data() + nal.begin + 1, nal.end - nal.begin - 1, 0, rbsp_);
      pps = parse_pps(rbsp_);
    } else if (type == kIdrNal) {
      shift_ = 0;
    } else if (type == kSliceNal) {
      slices = true;
    }
  }
  if (seen_sps || seen_pps) {
    usable_ = sps && pps && pps->sps_id == sps->id;
    if (usable_) {
      sps_id_ = sps->id;
      pps_id_ = pps->id;
      log2_max_frame_num_ = sps->log2_max_frame_num;
      mbs_ = sps->mbs;
      redundant_pic_cnt_ = pps->redundant_pic_cnt;
      deblocking_control_ = pps->deblocking_control;
    }
  }
  // The picture's number, from its first slice, when it is a reference; as renumbered below.
  for (const Nal& nal : nals_) {
    const std::uint8_t head = unit[nal.begin];
    const std::uint8_t type = head & 0x1F;
    if (type != kSliceNal && type != kIdrNal) continue;
    // A repeat copies the reference, which a picture outside the references is not.
    if ((head & 0x60) == 0) {
      have_reference_ = false;
      break;
    }
    const auto head_fields = slice_head(unit.data(), nal, log2_max_frame_num_, rbsp_);
    have_reference_ = head_fields.has_value();
    if (head_fields) last_ref_frame_num_ = (head_fields->frame_num + shift_) & ((1u << log2_max_frame_num_) - 1);
    break;
  }
  if (slices && shift_ != 0) renumber(unit);
}

void H264Repeats::renumber(base::ByteBuffer& unit) {
  const std::uint32_t mask = (1u << log2_max_frame_num_) - 1;
  // Each slice header with its frame number moved on, escaped again. The number is fixed-width,
  // so the escaped bytes nearly always keep their length and are written over the old ones;
  // only when one does not is the unit built anew.
  headers_.clear();
  edits_.clear();
  bool same_length = true;
  for (const Nal& nal : nals_) {
    if ((unit[nal.begin] & 0x1F) != kSliceNal) continue;
    auto h = slice_head(unit.data(), nal, log2_max_frame_num_, rbsp_);
    if (!h) continue;
    put_bits(rbsp_, h->at, log2_max_frame_num_, (h->frame_num + shift_) & mask);
    const std::size_t from = headers_.size();
    escape_into(rbsp_, headers_);
    edits_.push_back({nal.begin + 1, h->used, from, headers_.size() - from});
    same_length = same_length && headers_.size() - from == h->used;
  }
  if (same_length) {
    for (const auto& e : edits_) std::memcpy(unit.data() + e.at, headers_.data() + e.from, e.size);
    return;
  }
  scratch_.clear();
  scratch_.reserve(unit.size() + 16);
  std::size_t copied = 0;
  for (const auto& e : edits_) {
    scratch_.insert(scratch_.end(), unit.begin() + std::ptrdiff_t(copied), unit.begin() + std::ptrdiff_t(e.at));
    scratch_.insert(scratch_.end(), headers_.begin() + std::ptrdiff_t(e.from),
                    headers_.begin() + std::ptrdiff_t(e.from + e.size));
    copied = e.at + e.used;
  }
  scratch_.insert(scratch_.end(), unit.begin() + std::ptrdiff_t(copied), unit.end());
  unit.swap(scratch_);
}

bool H264Repeats::withdraw() {
  if (!withdrawable_) return false;
  withdrawable_ = false;
  const std::uint32_t mask = (1u << log2_max_frame_num_) - 1;
  last_ref_frame_num_ = (last_ref_frame_num_ - 1) & mask;
  shift_ = (shift_ - 1) & mask;
  return true;
}

base::ByteBuffer H264Repeats::repeat() {
  const std::uint32_t mask = (1u << log2_max_frame_num_) - 1;
  withdrawable_ = true;
  last_ref_frame_num_ = (last_ref_frame_num_ + 1) & mask;
  shift_ = (shift_ + 1) & mask;
  BitWriter w;
  w.ue(0);  // first macroblock
  w.ue(5);  // P, as every slice of the picture
  w.ue(pps_id_);
  w.bits(log2_max_frame_num_, last_ref_frame_num_);
  if (redundant_pic_cnt_) w.ue(0);
  w.bits(1, 1);  // one active reference
  w.ue(0);
  w.bits(1, 0);                      // reference list as it is
  w.bits(1, 0);                      // sliding-window marking
  w.ue(0);                           // QP as the picture's
  if (deblocking_control_) w.ue(1);  // no deblocking: the copy stays exact
  w.ue(mbs_);                        // every macroblock skipped
  const auto rbsp = w.finish();
  base::ByteBuffer out = {0, 0, 0, 1, 0x41};  // nal_ref_idc 2, non-IDR slice
  escape_into(rbsp, out);
  return out;
}

}  // namespace encoder
