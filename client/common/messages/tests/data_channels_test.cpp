// The file channel's chunk frame as both ends write and read it. The cursor, host_stats and
// clipboard frames are pinned byte for byte by the host's tests that send them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/data_channels.h"

namespace {

using namespace data_channels;

TEST(ChunkFrame, WrittenAndReadBackWithinItsBounds) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const std::vector<std::uint8_t> data = {1, 2, 3};
  auto frame = chunk_frame(id, 0x01020304, data);
  ASSERT_EQ(frame.size(), kChunkHeaderBytes + 3);
  EXPECT_EQ(std::string(frame.begin(), frame.begin() + 36), id);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 36, frame.begin() + 40), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  auto read = read_chunk_frame(frame);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transfer_id, id);
  EXPECT_EQ(read->index, 0x01020304u);
  EXPECT_EQ(std::vector<std::uint8_t>(read->data.begin(), read->data.end()), data);

  // A short id is padded with NULs, which the reader removes (and trailing white space with them).
  const auto short_id = chunk_frame("abc", 7, {});
  auto padded = read_chunk_frame(short_id);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->transfer_id, "abc");
  EXPECT_TRUE(padded->data.empty());

  EXPECT_FALSE(read_chunk_frame(std::vector<std::uint8_t>(kChunkHeaderBytes - 1)));
  EXPECT_TRUE(read_chunk_frame(std::vector<std::uint8_t>(kChunkHeaderBytes + kMaxUploadChunkBytes)));
  EXPECT_FALSE(read_chunk_frame(std::vector<std::uint8_t>(kChunkHeaderBytes + kMaxUploadChunkBytes + 1)));
}

TEST(ClipboardBase64, StrictBothWays) {
  const std::vector<std::uint8_t> bytes = {0xff, 0x00, 0x10};
  EXPECT_EQ(encode_base64(bytes), "/wAQ");
  EXPECT_EQ(decode_base64_strict("/wAQ"), bytes);
  for (const char* bad : {"/wA", "/wA=\n", "/w==AA==", "/x==", " /wAQ"}) EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

}  // namespace
