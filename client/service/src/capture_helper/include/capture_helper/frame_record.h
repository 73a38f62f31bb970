#pragma once
// The frame socket's record: a 56-byte little-endian header, the encoded access unit, and the
// cursor shape when the header says one follows. The helper writes it, the host reads it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_order.h"

namespace capture_helper {

inline constexpr std::uint32_t kFrameMagic = 0x56454C4D;  // "VELM"; 4D 4C 45 56 on the wire
inline constexpr std::size_t kFrameHeaderSize = 56;
inline constexpr std::uint32_t kMaxPayloadLen = 128u << 20;  // 134,217,728
inline constexpr std::uint32_t kMaxShapeLen = 16u << 20;     // 16,777,216

struct FrameHeader {
  std::uint32_t magic = kFrameMagic;
  std::uint64_t timestamp_us = 0;
  std::uint32_t payload_len = 0;
  std::uint32_t keyframe = 0;  // bit 0: a key frame
  std::uint32_t latency_us = 0;
  std::int32_t cursor_x = 0;
  std::int32_t cursor_y = 0;
  std::uint8_t cursor_visible = 0;
  std::uint8_t shape_present = 0;
  std::uint8_t shape_type = 0;  // 1 monochrome, 2 colour, 4 masked colour
  std::uint32_t shape_len = 0;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  std::uint16_t shape_width = 0;
  std::uint16_t shape_height = 0;

  bool is_keyframe() const { return (keyframe & 1u) != 0; }
  // The shape bytes follow the payload only when both say so.
  bool shape_follows() const { return shape_present != 0 && shape_len != 0; }

  bool operator==(const FrameHeader&) const = default;
};

// The header's bytes; the reserved ones are zero.
inline std::array<std::uint8_t, kFrameHeaderSize> encode_frame_header(const FrameHeader& h) {
  using base::store_le;
  std::array<std::uint8_t, kFrameHeaderSize> b{};
  store_le(&b[0], h.magic);
  store_le(&b[8], h.timestamp_us);
  store_le(&b[16], h.payload_len);
  store_le(&b[20], h.keyframe);
  store_le(&b[24], h.latency_us);
  store_le(&b[28], h.cursor_x);
  store_le(&b[32], h.cursor_y);
  b[36] = h.cursor_visible;
  b[37] = h.shape_present;
  b[38] = h.shape_type;
  store_le(&b[40], h.shape_len);
  store_le(&b[44], h.hotspot_x);
  store_le(&b[46], h.hotspot_y);
  store_le(&b[48], h.shape_width);
  store_le(&b[50], h.shape_height);
  return b;
}

// The fields as they stand in the bytes, checked for nothing: the reader applies its own
// limits in its own order. The reserved bytes are ignored.
inline FrameHeader decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> b) {
  using base::load_le;
  FrameHeader h;
  h.magic = load_le<std::uint32_t>(&b[0]);
  h.timestamp_us = load_le<std::uint64_t>(&b[8]);
  h.payload_len = load_le<std::uint32_t>(&b[16]);
  h.keyframe = load_le<std::uint32_t>(&b[20]);
  h.latency_us = load_le<std::uint32_t>(&b[24]);
  h.cursor_x = load_le<std::int32_t>(&b[28]);
  h.cursor_y = load_le<std::int32_t>(&b[32]);
  h.cursor_visible = b[36];
  h.shape_present = b[37];
  h.shape_type = b[38];
  h.shape_len = load_le<std::uint32_t>(&b[40]);
  h.hotspot_x = load_le<std::uint16_t>(&b[44]);
  h.hotspot_y = load_le<std::uint16_t>(&b[46]);
  h.shape_width = load_le<std::uint16_t>(&b[48]);
  h.shape_height = load_le<std::uint16_t>(&b[50]);
  return h;
}

}  // namespace capture_helper
