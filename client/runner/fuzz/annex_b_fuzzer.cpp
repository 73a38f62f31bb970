// Any bytes read without a fault, as H.264 and as H.265: the inspector and the splitter stay
// inside the bytes, the units cover the stream from its first start code to its end without gap
// or overlap, and every unit begins with a start code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "annex_b.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void read_as(const std::uint8_t* data, std::size_t size, std::uint32_t codec) {
  runner::AnnexBSummary whole = runner::InspectAnnexB(data, size, codec);
  if (whole.annex_b) {
    check(whole.leading_bytes + 3 <= size);
  } else {
    check(whole.nal_units == 0 && !whole.sps && !whole.pps && !whole.vps && !whole.idr && !whole.vcl);
  }
  auto units = runner::SplitAccessUnits(data, size, codec);
  check(units.empty() == !whole.annex_b);
  std::size_t at = whole.leading_bytes;
  for (const auto& u : units) {
    check(u.offset == at && u.length > 0 && u.offset + u.length <= size);
    runner::AnnexBSummary s = runner::InspectAnnexB(data + u.offset, u.length, codec);
    check(s.annex_b && s.leading_bytes == 0);
    at = u.offset + u.length;
  }
  check(units.empty() || at == size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_as(data, size, 1);
  read_as(data, size, 256);
  runner::AnnexBSummary av1 = runner::InspectAnnexB(data, size, 512);
  check(!av1.annex_b && av1.nal_units == 0);
  return 0;
}
