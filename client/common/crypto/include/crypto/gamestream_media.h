#pragma once
// What both GameStream ends agree on about media datagrams: the codec numbers of the launch and
// of ServerCodecModeSupport, and the 12-byte AES-GCM nonces of video and audio.

#include <array>
#include <cstdint>
#include <cstring>

namespace crypto::gamestream {

// Codec numbers of /launch's codec and the bits of ServerCodecModeSupport.
inline constexpr std::uint32_t kCodecH264 = 0x1;
inline constexpr std::uint32_t kCodecH265 = 0x100;
inline constexpr std::uint32_t kCodecAv1 = 0x200;
inline constexpr std::uint32_t kKnownCodecBits = kCodecH264 | kCodecH265 | kCodecAv1;

// IV bytes 0..5, then `counter` (video: frame index; audio: timestamp) and `index` (video: the
// full packet index field; audio: the sequence) big-endian, although the headers are
// little-endian.
inline std::array<std::uint8_t, 12> media_nonce(const std::uint8_t* iv, std::uint32_t counter, std::uint16_t index) {
  std::array<std::uint8_t, 12> n{};
  std::memcpy(n.data(), iv, 6);
  n[6] = static_cast<std::uint8_t>(counter >> 24);
  n[7] = static_cast<std::uint8_t>(counter >> 16);
  n[8] = static_cast<std::uint8_t>(counter >> 8);
  n[9] = static_cast<std::uint8_t>(counter);
  n[10] = static_cast<std::uint8_t>(index >> 8);
  n[11] = static_cast<std::uint8_t>(index);
  return n;
}

}  // namespace crypto::gamestream
