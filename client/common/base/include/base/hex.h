#pragma once
// Hexadecimal digits and percent-encoding: two digits a byte, high nibble first.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

inline void append_hex(std::string& out, std::uint8_t b, const char* digits = kHexLower) {
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 15]);
}

// Lower-case digits of every byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The value of one digit of either case, or -1.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even number of digits of either case; none for anything else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view digits);

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX with upper-case digits.
std::string percent_encode(std::string_view text);

// Every %XX (digits of either case) as its byte, every other byte ('+' too) as it is; none when a
// '%' is not followed by two digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace base
