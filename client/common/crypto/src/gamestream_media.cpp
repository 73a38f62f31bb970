#include "crypto/gamestream_media.h"

#include "base/byte_order.h"

namespace crypto::gamestream {

void write_video_header(std::uint8_t* out, const VideoHeader& h) {
  out[0] = h.flags;
  out[1] = h.frame_type;
  base::store_le(out + 2, h.packet_index);
  base::store_le(out + 4, h.frame_index);
  base::store_le(out + 8, h.timestamp);
  base::store_le(out + 12, h.packet_count);
  base::store_le(out + 14, h.fec_field);
}

std::optional<VideoHeader> read_video_header(const std::uint8_t* d, std::size_t size) {
  if (size < kVideoHeaderBytes) return std::nullopt;
  VideoHeader h;
  h.flags = d[0];
  h.frame_type = d[1];
  h.packet_index = base::load_le<std::uint16_t>(d + 2);
  h.frame_index = base::load_le<std::uint32_t>(d + 4);
  h.timestamp = base::load_le<std::uint32_t>(d + 8);
  h.packet_count = base::load_le<std::uint16_t>(d + 12);
  h.fec_field = base::load_le<std::uint16_t>(d + 14);
  return h;
}

}  // namespace crypto::gamestream
