// The clear header of a GameStream video datagram as the client reads it, and the 32-bit serial
// order frame indices are compared in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "crypto/gamestream_media.h"

namespace app {

struct VideoPacketHeader {
  std::uint8_t flags = 0;
  bool keyFrame = false;
  std::uint16_t packetIndex = 0;
  std::uint32_t frameIndex = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t packetCount = 0;
  std::uint16_t fecField = 0;
  bool multiBlock() const { return (flags & crypto::gamestream::kVideoMultiBlock) != 0; }
  // Read by the header's one reader; "Invalid header size" under 16 bytes.
  static base::Result<VideoPacketHeader> fromBytes(const std::uint8_t* data, std::size_t size);
};

// (a - b) mod 2^32 read as a signed number is positive.
inline bool isNewerUint32(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace app
