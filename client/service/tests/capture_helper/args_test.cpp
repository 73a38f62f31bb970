#include "capture_helper/args.h"

#include <gtest/gtest.h>

namespace capture_helper {
namespace {

using V = std::vector<std::string>;
using gpu_pipeline::VideoCodec;

TEST(CaptureArgs, RejectedCommandLinesGiveTheirExactTexts) {
  const std::string hex31(31, 'a'), hex33(33, 'a');
  struct Case {
    V args;
    const char* error;
  } cases[] = {
      {{"0"}, "fps must be in 1..=240"},
      {{""}, "invalid fps value"},
      {{"-5"}, "unknown capture-helper argument: -5"},
      {{"60", "--codec", "h264"}, "unknown capture-helper argument: 60"},
      {{"--fps", "30.0"}, "invalid fps value"},
      {{"--fps", " 30"}, "invalid fps value"},
      {{"--fps", "-1"}, "invalid fps value"},
      {{"--fps", "+"}, "invalid fps value"},
      {{"--fps", "4294967296"}, "invalid fps value"},
      {{"--fps", "241"}, "fps must be in 1..=240"},
      {{"--bitrate", "200001"}, "bitrate must be in 1..=200000"},
      {{"--bitrate", "0"}, "bitrate must be in 1..=200000"},
      {{"--codec", "H.264"}, "codec must be h264, h265, or av1"},
      {{"--codec", ""}, "codec must be h264, h265, or av1"},
      {{"--channel", hex31}, "capture channel must be exactly 32 hexadecimal characters"},
      {{"--channel", hex33}, "capture channel must be exactly 32 hexadecimal characters"},
      {{"--channel", std::string(31, 'a') + "g"}, "capture channel must be exactly 32 hexadecimal characters"},
      {{"--output-width", "1920", "--output-width", "x"}, "duplicate --output-width argument"},
      {{"--output-height", "2", "--output-height", "4"}, "duplicate --output-height argument"},
      {{"--output-width", "wide"}, "invalid output width value"},
      {{"--output-width", "1920"}, "--output-width and --output-height must be provided together"},
      {{"--output-width", "1", "--output-height", "1080"}, "output width must be in 2..=7680"},
      {{"--output-width", "7682", "--output-height", "1080"}, "output width must be in 2..=7680"},
      {{"--output-width", "1920", "--output-height", "4322"}, "output height must be in 2..=4320"},
      {{"--output-width", "1921", "--output-height", "1080"}, "exact output width and height must both be even"},
      {{"--codec"}, "missing value for --codec"},
      {{"--fps", "30", "--fps"}, "missing value for --fps"},
      {{"--probe-codecs", "--bogus"}, "unknown capture-helper argument: --bogus"},
  };
  for (const auto& c : cases) {
    auto r = parse_capture_args(c.args);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error(), c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(CaptureArgs, AcceptedCommandLines) {
  auto none = parse_capture_args({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->codec, VideoCodec::H264);
  EXPECT_EQ(none->fps, 60u);
  EXPECT_EQ(none->bitrate_kbps, 20000u);
  EXPECT_FALSE(none->exact_output || none->channel || none->probe_codecs);
  EXPECT_EQ(socket_names(none->channel).frame, "VelmoraCaptureHelper");

  auto legacy = parse_capture_args({"30"});
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->fps, 30u);

  auto plus = parse_capture_args({"--fps", "+30", "--bitrate", "200000"});
  ASSERT_TRUE(plus.ok());
  EXPECT_EQ(plus->fps, 30u);
  EXPECT_EQ(plus->bitrate_kbps, 200000u);

  EXPECT_EQ(parse_capture_args({"--fps", "30", "--fps", "50"})->fps, 50u);
  EXPECT_EQ(parse_capture_args({"--codec", "  HEVC "})->codec, VideoCodec::H265);
  EXPECT_EQ(parse_capture_args({"--codec", "h265"})->codec, VideoCodec::H265);
  EXPECT_EQ(parse_capture_args({"--codec", "Av1"})->codec, VideoCodec::AV1);
  EXPECT_TRUE(parse_capture_args({"--probe-codecs"})->probe_codecs);

  auto ch = parse_capture_args({"--channel", "0123456789ABCDEF0123456789ABCDEF"});
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(*ch->channel, "0123456789abcdef0123456789abcdef");
  const auto names = socket_names(ch->channel);
  EXPECT_EQ(names.frame, "VelmoraCapture-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(names.control, "VelmoraCaptureControl-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(names.log, "VelmoraLog-0123456789abcdef0123456789abcdef");

  auto big = parse_capture_args({"--output-height", "4320", "--output-width", "7680"});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->exact_output, (std::pair<std::uint32_t, std::uint32_t>{7680, 4320}));
  EXPECT_EQ(output_text(*big), "7680x4320 exact");
  EXPECT_EQ(output_text(*none), "native/height-controlled");
}

}  // namespace
}  // namespace capture_helper
