#pragma once
// The 64-bit fingerprints by which both directions tell whether two clipboard contents are the
// same, and the one the host clipboard is believed to hold.

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace clipboard {

// SipHash-1-3 (one compression round per block, three finalisation rounds) with keys k0, k1.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// Over "text", 0xFF, the UTF-8 bytes, 0xFF.
std::uint64_t fingerprint_text(std::string_view text);
// Over "image", 0xFF, the PNG length as 8 little-endian bytes, the PNG.
std::uint64_t fingerprint_image(std::span<const std::uint8_t> png);

// Read and written whole, relaxed; 0 at start, never reset.
inline std::atomic<std::uint64_t> LAST_FINGERPRINT{0};

}  // namespace clipboard
