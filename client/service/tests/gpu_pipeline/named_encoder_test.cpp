// The named-encoder factory, linked without encoder discovery: the first name that configures
// wins, a missing one is passed over, and what it makes encodes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gpu_pipeline/encoder_config.h"
#include "logging/setup.h"

namespace {

using gpu_pipeline::EncoderParams;
using gpu_pipeline::VideoCodec;

TEST(NamedEncoderFactory, TakesTheFirstNameThatConfigures) {
  logging::ScopedCapture quiet("off");
  const EncoderParams params{.width = 320, .height = 240, .fps = 30, .bitrate_kbps = 1000, .codec = VideoCodec::H264};
  struct Case {
    std::vector<std::string> names;
    std::string made;  // empty: the factory fails with `error`
    std::string error;
  };
  const bool render_node = std::filesystem::exists("/dev/dri");
  const std::vector<Case> cases = {
      {{"libx264"}, "libx264", ""},
      {{"no_such_encoder", "libx264"}, "libx264", ""},
      {{"no_such_encoder"}, "", "All encoders failed. Last error: No encoder named no_such_encoder"},
      {{}, "", "All encoders failed. Last error: no encoder was named"},
  };
  for (const auto& c : cases) {
    auto made = gpu_pipeline::named_encoder_factory(c.names)(params);
    if (c.made.empty()) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error(), c.error);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ((*made)->name(), c.made);
    EXPECT_EQ((*made)->codec(), VideoCodec::H264);
    EXPECT_FALSE((*made)->hardware());
  }
  // The in-app host's pair: VAAPI's only where a render node takes it.
  auto pair = gpu_pipeline::named_encoder_factory({"h264_vaapi", "libx264"})(params);
  ASSERT_TRUE(pair.ok()) << pair.error();
  if (!render_node) {
    EXPECT_EQ((*pair)->name(), "libx264");
  }
}

TEST(NamedEncoderFactory, WhatItMakesEncodesAKeyFrame) {
  auto made = gpu_pipeline::named_encoder_factory({"libx264"})(
      EncoderParams{.width = 64, .height = 48, .fps = 30, .bitrate_kbps = 500, .codec = VideoCodec::H264});
  ASSERT_TRUE(made.ok()) << made.error();
  std::vector<std::uint8_t> y(64 * 48, 0x80), uv(64 * 24, 0x80);
  encoder::Nv12Frame frame{.y = y.data(), .y_stride = 64, .uv = uv.data(), .uv_stride = 64, .width = 64, .height = 48};
  auto out = (*made)->encode(frame, 0);
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out->has_value());
  EXPECT_TRUE((*out)->keyframe);
  EXPECT_FALSE((*out)->data.empty());
}

}  // namespace
