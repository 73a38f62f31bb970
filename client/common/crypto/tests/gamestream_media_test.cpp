// The video datagram's clear header: the bytes the host writes, read back by the client's reader.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/gamestream_media.h"

namespace {

using namespace crypto::gamestream;

TEST(VideoHeader, WrittenAndReadBack) {
  struct Case {
    VideoHeader header;
    std::array<std::uint8_t, kVideoHeaderBytes> bytes;
  };
  const Case cases[] = {
      // A one-packet key frame: first and last, picture data, no FEC.
      {{kVideoPictureData | kVideoFirstPacket | kVideoLastPacket, kVideoKeyFrame, 0, 1, 90, 1, 0},
       {0x07, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x5a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      // Block 2, place 3 of a multi-block frame: parity 4 over 10 data shards.
      {{kVideoPictureData | kVideoMultiBlock, 2, 2 * 512 + 3, 0xfffffffe, 0x01020304, 300, 10 | 4 << 8},
       {0x0c, 0x02, 0x03, 0x04, 0xfe, 0xff, 0xff, 0xff, 0x04, 0x03, 0x02, 0x01, 0x2c, 0x01, 0x0a, 0x04}},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, kVideoHeaderBytes> written{};
    write_video_header(written.data(), c.header);
    EXPECT_EQ(written, c.bytes);
    auto read = read_video_header(written.data(), written.size());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.header);
  }
  EXPECT_TRUE(read_video_header(cases[1].bytes.data(), kVideoHeaderBytes)->multi_block());
  EXPECT_FALSE(read_video_header(cases[0].bytes.data(), kVideoHeaderBytes)->multi_block());
  EXPECT_FALSE(read_video_header(cases[0].bytes.data(), kVideoHeaderBytes - 1));
}

}  // namespace
