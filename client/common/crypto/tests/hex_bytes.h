#pragma once
// Test vectors are written in hex.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/hex.h"

namespace crypto_testing {

inline std::vector<std::uint8_t> hex(std::string_view h) { return base::hex_decode(h).value(); }

}  // namespace crypto_testing
