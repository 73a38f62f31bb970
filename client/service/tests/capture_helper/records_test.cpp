// Byte layouts of the records the host and the helpers exchange.

#include <gtest/gtest.h>

#include <vector>

#include "capture_helper/frame_record.h"
#include "capture_helper/log_record.h"
#include "input_helper/input_event_record.h"

namespace {

std::vector<std::uint8_t> v(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(FrameRecord, HeaderFieldsSitAtTheirOffsetsLittleEndian) {
  capture_helper::FrameHeader h;
  h.timestamp_us = 0x0102030405060708ull;
  h.payload_len = 0x11121314;
  h.keyframe = 3;
  h.latency_us = 0x21222324;
  h.cursor_x = -2;
  h.cursor_y = 0x31323334;
  h.cursor_visible = 1;
  h.shape_present = 1;
  h.shape_type = 4;
  h.shape_len = 0x41424344;
  h.hotspot_x = 0x5152;
  h.hotspot_y = 0x5354;
  h.shape_width = 0x5556;
  h.shape_height = 0x5758;
  const std::vector<std::uint8_t> want = {
      0x4D, 0x4C, 0x45, 0x56, 0,    0,    0,    0,     // magic "VELM", reserved
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // timestamp
      0x14, 0x13, 0x12, 0x11, 0x03, 0,    0,    0,     // payload length, key frame
      0x24, 0x23, 0x22, 0x21, 0xFE, 0xFF, 0xFF, 0xFF,  // latency, cursor x = -2
      0x34, 0x33, 0x32, 0x31, 0x01, 0x01, 0x04, 0x00,  // cursor y, visible, shape flag, type, reserved
      0x44, 0x43, 0x42, 0x41, 0x52, 0x51, 0x54, 0x53,  // shape length, hotspot
      0x56, 0x55, 0x58, 0x57, 0,    0,    0,    0};    // shape size, reserved
  auto bytes = capture_helper::encode_frame_header(h);
  EXPECT_EQ(v(bytes), want);
  EXPECT_EQ(capture_helper::decode_frame_header(bytes), h);
}

TEST(FrameRecord, DecodeIgnoresReservedBytesAndReadsOnlyBitZeroAsKeyFrame) {
  auto bytes = capture_helper::encode_frame_header({});
  for (int i : {4, 5, 6, 7, 39, 52, 53, 54, 55}) bytes[i] = 0xAA;
  EXPECT_EQ(capture_helper::decode_frame_header(bytes), capture_helper::FrameHeader{});
  struct Case {
    std::uint32_t field;
    bool key;
  };
  for (auto [field, key] : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true}, Case{0x100, false}}) {
    capture_helper::FrameHeader h;
    h.keyframe = field;
    EXPECT_EQ(capture_helper::decode_frame_header(capture_helper::encode_frame_header(h)).is_keyframe(), key) << field;
  }
}

TEST(LogRecord, HeaderOfA120ByteLine) {
  auto b = capture_helper::encode_log_header({.length = 120});
  EXPECT_EQ(v(b), (std::vector<std::uint8_t>{0x53, 0x47, 0x4F, 0x4C, 0x78, 0, 0, 0}));
  EXPECT_EQ(capture_helper::decode_log_header(b), (capture_helper::LogRecordHeader{capture_helper::kLogMagic, 120}));
}

TEST(InputEventRecord, ControlRecordsAndSignedParameters) {
  using input_helper::InputEventRecord;
  struct Case {
    InputEventRecord rec;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {InputEventRecord::quality(20000, 60), {0x54, 0x50, 0x4E, 0x49, 7, 0, 0, 0, 0x20, 0x4E, 0, 0, 60, 0, 0, 0}},
      {InputEventRecord::force_idr(), {0x54, 0x50, 0x4E, 0x49, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{input_helper::kInputMagic, 3, -120, 0x7FFFFFFF},
       {0x54, 0x50, 0x4E, 0x49, 3, 0, 0, 0, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    auto b = input_helper::encode(c.rec);
    EXPECT_EQ(v(b), c.bytes);
    EXPECT_EQ(input_helper::decode(b), c.rec);
  }
  std::vector<std::uint8_t> short_one(15), long_one(17);
  EXPECT_FALSE(input_helper::decode(short_one));
  EXPECT_FALSE(input_helper::decode(long_one));
}
