#pragma once
// Control bodies as a client builds them: control type, sequence, then the payload.

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/byte_order.h"

namespace gs_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes control(std::uint8_t type, std::uint32_t sequence, std::initializer_list<std::uint8_t> payload = {}) {
  Bytes b(5);
  b[0] = type;
  base::store_le(b.data() + 1, sequence);
  b.insert(b.end(), payload);
  return b;
}

// An input record (control type 1) of `input_type` with `data` from byte 6.
inline Bytes input(std::uint8_t input_type, std::initializer_list<std::uint8_t> data = {}, std::uint32_t sequence = 1) {
  Bytes b = control(1, sequence, {input_type});
  b.insert(b.end(), data);
  return b;
}

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes key(bool down, std::uint16_t code, std::uint32_t sequence = 1) {
  Bytes b = input(down ? 4 : 5, {}, sequence);
  put16(b, code);
  put16(b, 0);
  return b;
}
inline Bytes words(std::uint8_t input_type, std::uint16_t a, std::uint16_t b2, std::uint32_t sequence = 1) {
  Bytes b = input(input_type, {}, sequence);
  put16(b, a);
  put16(b, b2);
  return b;
}
inline Bytes text(std::string_view t, std::uint32_t sequence = 1) {
  Bytes b = input(7, {}, sequence);
  put16(b, static_cast<std::uint16_t>(t.size()));
  b.insert(b.end(), t.begin(), t.end());
  return b;
}
inline Bytes axis(std::uint8_t pad, std::uint8_t axis_index, float value) {
  Bytes b = input(16, {3, pad, axis_index});
  put32(b, std::bit_cast<std::uint32_t>(value));
  return b;
}

// Quality requests: v1 (type 3) and v2 (type 8, version 2).
inline Bytes quality_v1(std::uint32_t bitrate, std::uint32_t fps) {
  Bytes b = control(3, 1);
  put32(b, bitrate);
  put32(b, fps);
  return b;
}
inline Bytes quality_v2(std::uint8_t flags, std::uint32_t bitrate, std::uint32_t fps, std::uint16_t w,
                        std::uint16_t h) {
  Bytes b = control(8, 1, {2, flags});
  put32(b, bitrate);
  put32(b, fps);
  put16(b, w);
  put16(b, h);
  return b;
}

}  // namespace gs_test
