#pragma once
// What both GameStream ends agree on about media datagrams: the codec numbers of the launch and
// of ServerCodecModeSupport, the clear header of a video datagram, and the 12-byte AES-GCM
// nonces of video and audio.

#include <array>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <optional>

namespace crypto::gamestream {

// Codec numbers of /launch's codec and the bits of ServerCodecModeSupport.
inline constexpr std::uint32_t kCodecH264 = 0x1;
inline constexpr std::uint32_t kCodecH265 = 0x100;
inline constexpr std::uint32_t kCodecAv1 = 0x200;
inline constexpr std::uint32_t kKnownCodecBits = kCodecH264 | kCodecH265 | kCodecAv1;

// The clear header in front of each sealed video payload, little-endian: flags, frame type,
// packet index, frame index, timestamp, packet count, FEC field.
inline constexpr std::size_t kVideoHeaderBytes = 16;
inline constexpr std::uint8_t kVideoFirstPacket = 0x01;
inline constexpr std::uint8_t kVideoLastPacket = 0x02;
inline constexpr std::uint8_t kVideoPictureData = 0x04;
// The packet index holds block and place, and the FEC field both shard counts of the block.
inline constexpr std::uint8_t kVideoMultiBlock = 0x08;
// The frame type of a key frame.
inline constexpr std::uint8_t kVideoKeyFrame = 1;

struct VideoHeader {
  std::uint8_t flags = 0;
  std::uint8_t frame_type = 0;
  std::uint16_t packet_index = 0;
  std::uint32_t frame_index = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t packet_count = 0;
  std::uint16_t fec_field = 0;
  bool multi_block() const { return (flags & kVideoMultiBlock) != 0; }
  friend bool operator==(const VideoHeader&, const VideoHeader&) = default;
};

// Writes the kVideoHeaderBytes of h to out.
void write_video_header(std::uint8_t* out, const VideoHeader& h);
// None under kVideoHeaderBytes.
std::optional<VideoHeader> read_video_header(const std::uint8_t* data, std::size_t size);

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
