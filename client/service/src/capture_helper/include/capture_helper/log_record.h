#pragma once
// The log socket's record header: 8 bytes, little-endian, followed by `length` bytes of text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture_helper/frame_record.h"

namespace capture_helper {

inline constexpr std::uint32_t kLogMagic = 0x4C4F4753;  // "LOGS"; 53 47 4F 4C on the wire
inline constexpr std::size_t kLogHeaderSize = 8;

struct LogRecordHeader {
  std::uint32_t magic = kLogMagic;
  std::uint32_t length = 0;
  bool operator==(const LogRecordHeader&) const = default;
};

inline std::array<std::uint8_t, kLogHeaderSize> encode_log_header(const LogRecordHeader& h) {
  std::array<std::uint8_t, kLogHeaderSize> b{};
  base::store_le(&b[0], h.magic);
  base::store_le(&b[4], h.length);
  return b;
}

inline LogRecordHeader decode_log_header(std::span<const std::uint8_t, kLogHeaderSize> b) {
  return {base::load_le<std::uint32_t>(&b[0]), base::load_le<std::uint32_t>(&b[4])};
}

}  // namespace capture_helper
