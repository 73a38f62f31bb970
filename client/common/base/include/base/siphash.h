#pragma once
// SipHash-1-3: the 64-bit hash of the clipboard fingerprints and the cursor-shape identity.

#include <cstdint>
#include <span>

namespace base {

// One compression round per block, three finalisation rounds, keys k0 and k1.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace base
