// The file channel's chunk frame as both ends write and read it; the cursor and host_stats
// messages as the host writes them and the viewer reads them; clipboard image reassembly. Their bytes are pinned by the
// host's tests that send them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/data_channels.h"
#include "messages/json.h"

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

// An upload's index goes little-endian with bit 31 set; the host reads it back with the bit cleared.
TEST(ChunkFrame, AnUploadsIndexBothWays) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const std::vector<std::uint8_t> data = {9, 8};
  for (std::uint32_t index : {0u, 1u, 0x01020304u, 0x7FFFFFFFu, 0x80000005u}) {
    auto frame = upload_chunk_frame(id, index, data);
    ASSERT_EQ(frame.size(), kChunkHeaderBytes + 2);
    EXPECT_EQ(frame[39] & 0x80, 0x80) << index;
    auto read = read_chunk_frame(frame);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->transfer_id, id);
    EXPECT_EQ(read->upload_index, index & 0x7FFFFFFFu);
    EXPECT_EQ(std::vector<std::uint8_t>(read->data.begin(), read->data.end()), data);
  }
  // A buffer that held a longer frame gives the same bytes as a fresh one.
  std::vector<std::uint8_t> reused(kChunkHeaderBytes + 100, 0xEE);
  write_upload_chunk_frame(reused, "abc", 3, data);
  EXPECT_EQ(reused, upload_chunk_frame("abc", 3, data));
  const auto head = upload_chunk_frame(id, 0x01020304, {});
  EXPECT_EQ(std::vector<std::uint8_t>(head.begin() + 36, head.end()), (std::vector<std::uint8_t>{4, 3, 2, 0x81}));
}

messages::Value parsed(const std::string& text) {
  auto v = messages::parse_json_value(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : messages::Value();
}

TEST(CursorAndStats, WrittenByTheHostReadByTheViewer) {
  CursorShape shape;
  shape.present = true;
  shape.bytes = {0x00, 0xff, 0x7f, 0x80};
  shape.x = -5;
  shape.y = 2000;
  shape.hotspot_x = 3;
  shape.hotspot_y = 4;
  shape.width = 32;
  shape.height = 16;
  shape.visible = true;
  shape.type = 1;
  CursorShape hidden;  // no shape: only the position goes out
  hidden.x = 7;
  hidden.y = 8;
  const std::pair<std::string, CursorUpdate> cases[] = {
      {cursor_position_message(false, -1, 2147483647),
       CursorUpdate{false, -1, 2147483647, false, {}, {}, {}, {}, {}, {}}},
      {cursor_shape_message(shape), CursorUpdate{true, -5, 2000, true, 1, 32, 16, 3, 4, shape.bytes}},
      {cursor_shape_message(hidden), CursorUpdate{false, 7, 8, false, {}, {}, {}, {}, {}, {}}},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_cursor_message(parsed(text));
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, expected) << text;
  }
  // What the viewer makes of members that are missing, of another kind or out of range.
  auto odd = read_cursor_message(
      parsed(R"({"type":"cursor","visible":"no","x":1e12,"y":-2.9,"shapeChanged":true,"shapeType":"x"})"));
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(*odd, (CursorUpdate{true, 2147483647, -2, true, {}, {}, {}, {}, {}, {}}));
  EXPECT_FALSE(read_cursor_message(parsed(R"({"shapeChanged":true,"shapeData":"AAA"})")).ok());

  const std::string stats = host_stats_message(59.5, 60, 4.25, "h264_vaapi", 58);
  EXPECT_EQ(read_host_stats_message(parsed(stats)), (HostStats{59.5, 60, 4.25, "h264_vaapi", 58}));
  EXPECT_EQ(read_host_stats_message(parsed(R"({"type":"host_stats","captureFps":"1","encoderName":3})")), HostStats{});
}

// The frames one end writes for an image, taken in any order by the reassembly both ends run.
TEST(ClipboardImageChunks, TheWrittenFramesGiveTheImageBack) {
  std::vector<std::uint8_t> png(2 * kClipboardChunkBytes + 100);
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 7);
  auto frames = clipboard_image_frames(png);
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(frames->size(), 3u);
  ClipboardImageChunks chunks;
  using std::chrono::seconds;
  EXPECT_FALSE(chunks.add(parsed((*frames)[2]), seconds(1)).png);
  EXPECT_FALSE(chunks.add(parsed((*frames)[0]), seconds(2)).png);
  EXPECT_EQ(chunks.size(), 1u);
  auto last = chunks.add(parsed((*frames)[1]), seconds(3));
  ASSERT_FALSE(last.error) << *last.error;
  EXPECT_EQ(last.png, png);
  EXPECT_TRUE(chunks.empty());

  // Idle past its 30 s, a transfer is gone; a chunk that breaks the rules abandons its transfer.
  chunks.add(parsed((*frames)[0]), seconds(10));
  EXPECT_EQ(chunks.expire(seconds(40)), 0u);
  EXPECT_EQ(chunks.expire(seconds(41)), 1u);
  chunks.add(parsed((*frames)[0]), seconds(50));
  messages::Value changed = parsed((*frames)[1]);
  changed.set("total_bytes", std::uint64_t{png.size() + 1});
  EXPECT_EQ(chunks.add(changed, seconds(51)).error, "clipboard chunk metadata changed mid-transfer");
  EXPECT_TRUE(chunks.empty());
}

TEST(ClipboardBase64, StrictBothWays) {
  const std::vector<std::uint8_t> bytes = {0xff, 0x00, 0x10};
  EXPECT_EQ(encode_base64(bytes), "/wAQ");
  EXPECT_EQ(decode_base64_strict("/wAQ"), bytes);
  for (const char* bad : {"/wA", "/wA=\n", "/w==AA==", "/x==", " /wAQ"}) EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

}  // namespace
