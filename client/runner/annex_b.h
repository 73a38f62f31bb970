// Reading H.264 and H.265 Annex-B bytes: what a unit holds, and a stream cut into access units.
// Bytes from the network; nothing here reads past `length`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace runner {

struct AnnexBSummary {
  bool annex_b = false;
  std::size_t leading_bytes = 0;
  std::size_t nal_units = 0;
  bool vps = false, sps = false, pps = false, idr = false, vcl = false;
};
// codec 1 H.264, 256 H.265; any other codec gives an empty summary.
AnnexBSummary InspectAnnexB(const std::uint8_t* bytes, std::size_t length, std::uint32_t codec);

// An Annex-B elementary stream (codec 1 or 256) cut into access units, as byte ranges: a unit
// starts at an access unit delimiter, parameter set or SEI after a picture's slices, or at the
// first slice of a new picture.
struct UnitRange {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::vector<UnitRange> SplitAccessUnits(const std::uint8_t* bytes, std::size_t length, std::uint32_t codec);

}  // namespace runner
