#pragma once
// The 64-bit fingerprints by which both directions tell whether two clipboard contents are the
// same, and the one the host clipboard is believed to hold.

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/siphash.h"

namespace clipboard {

using base::siphash13;

// Over "text", 0xFF, the UTF-8 bytes, 0xFF.
std::uint64_t fingerprint_text(std::string_view text);
// Over "image", 0xFF, the PNG length as 8 little-endian bytes, the PNG.
std::uint64_t fingerprint_image(std::span<const std::uint8_t> png);

// Read and written whole, relaxed; 0 at start, never reset.
inline std::atomic<std::uint64_t> LAST_FINGERPRINT{0};

}  // namespace clipboard
