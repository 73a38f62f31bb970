#include "annex_b.h"

namespace runner {

namespace {

// A start code at p: its length (3 or 4), else 0.
std::size_t start_code_at(const std::uint8_t* b, std::size_t n, std::size_t p) {
  if (p + 4 <= n && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1) return 4;
  if (p + 3 <= n && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) return 3;
  return 0;
}

}  // namespace

AnnexBSummary InspectAnnexB(const std::uint8_t* b, std::size_t n, std::uint32_t codec) {
  AnnexBSummary s;
  if (b == nullptr || n == 0 || (codec != 1 && codec != 256)) return s;
  std::size_t p = 0, code = 0;
  for (; p + 3 <= n; ++p)
    if ((code = start_code_at(b, n, p)) != 0) break;
  if (code == 0) return s;
  s.annex_b = true;
  s.leading_bytes = p;
  std::size_t header = p + code;
  while (header < n) {
    std::size_t next = header + 1, next_code = 0;
    for (; next + 3 <= n; ++next)
      if ((next_code = start_code_at(b, n, next)) != 0) break;
    if (next_code == 0) next = n;
    ++s.nal_units;
    std::uint8_t h = b[header];
    if (codec == 1) {
      int type = h & 0x1F;
      if (type == 7) s.sps = true;
      if (type == 8) s.pps = true;
      if (type == 5) s.idr = true;
      if (type >= 1 && type <= 5) s.vcl = true;
    } else if (next > header + 1) {
      int type = (h >> 1) & 0x3F;
      if (type == 32) s.vps = true;
      if (type == 33) s.sps = true;
      if (type == 34) s.pps = true;
      if (type >= 19 && type <= 21) s.idr = true;
      if (type < 32) s.vcl = true;
    }
    if (next_code == 0) break;
    header = next + next_code;
  }
  return s;
}

std::vector<UnitRange> SplitAccessUnits(const std::uint8_t* b, std::size_t n, std::uint32_t codec) {
  std::vector<UnitRange> units;
  std::vector<std::pair<std::size_t, std::size_t>> nals;  // start code offset, header offset
  for (std::size_t p = 0; p + 3 <= n;) {
    std::size_t code = start_code_at(b, n, p);
    if (code == 0) {
      ++p;
      continue;
    }
    nals.emplace_back(p, p + code);
    p += code;
  }
  bool seen_vcl = false;
  std::size_t unit_start = nals.empty() ? 0 : nals.front().first;
  for (auto [start, header] : nals) {
    if (header >= n) break;
    bool starts_unit = false, vcl = false;
    if (codec == 1) {
      int type = b[header] & 0x1F;
      vcl = type >= 1 && type <= 5;
      // first_mb_in_slice 0 is the one-bit ue(v) code "1".
      bool first_slice = vcl && header + 1 < n && (b[header + 1] & 0x80) != 0;
      starts_unit = seen_vcl && (type == 9 || type == 7 || type == 8 || type == 6 || first_slice);
    } else {
      int type = (b[header] >> 1) & 0x3F;
      vcl = type < 32;
      bool first_slice = vcl && header + 2 < n && (b[header + 2] & 0x80) != 0;
      starts_unit = seen_vcl && ((type >= 32 && type <= 35) || type == 39 || first_slice);
    }
    if (starts_unit) {
      units.push_back({unit_start, start - unit_start});
      unit_start = start;
      seen_vcl = false;
    }
    seen_vcl = seen_vcl || vcl;
  }
  if (!nals.empty() && n > unit_start) units.push_back({unit_start, n - unit_start});
  return units;
}

}  // namespace runner
