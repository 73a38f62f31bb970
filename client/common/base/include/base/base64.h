#pragma once
// Base64 (RFC 4648): the standard alphabet with padding, and base64url without. Decoding is
// strict: one text for each byte string, so a peer cannot smuggle data in padding bits.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The standard alphabet, padded to a multiple of four with one or two '=' at the end only, and
// the bits the last symbol leaves over zero. Errors: "invalid base64 symbol at offset N",
// "invalid base64 length N", "invalid base64 padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
Result<std::string> base64_decode_text(std::string_view text);

// The URL-safe alphabet ('-' and '_') without padding: '=' is refused like any other foreign
// symbol, as are a length of 4n+1 and non-zero bits left over.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
Result<std::string> base64url_decode_text(std::string_view text);

}  // namespace base
