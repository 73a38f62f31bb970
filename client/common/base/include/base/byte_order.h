#pragma once
// Integers to and from bytes in a fixed order, whatever the machine's: little-endian for our
// own records, big-endian (network order) for RTP and other wire formats. Signed values go as
// their two's-complement bytes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace base {

template <std::integral T>
constexpr void store_le(std::uint8_t* p, T value) noexcept {
  const auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
template <std::integral T>
constexpr T load_le(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}
template <std::integral T>
constexpr void store_be(std::uint8_t* p, T value) noexcept {
  const auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}
template <std::integral T>
constexpr T load_be(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = v << 8 | p[i];
  return static_cast<T>(v);
}

}  // namespace base
