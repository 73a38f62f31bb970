// The remote video pipeline without a peer: which units it takes, which it drops until a key
// frame (asking the sender for one), and what a track whose codec has no decoder does.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "media/video_pipeline.h"
#include "test_support/eventually.h"
#include "test_support/media.h"

namespace media {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

rtc::Frame frame_of(const test_support::EncodedFrame& e, std::uint32_t ts) {
  rtc::Frame f;
  f.data = e.data;
  f.keyframe = e.keyframe;
  f.rtp_timestamp = ts;
  return f;
}

TEST(VideoPipeline, DecodesFromAKeyFrameAsksForItAndDropsWhileDisabled) {
  // Two groups of pictures: a key frame at 0 and at 4.
  const auto units = test_support::encode_video("libx264", 160, 120, 8, 4);
  ASSERT_TRUE(units[0].keyframe && units[4].keyframe && !units[1].keyframe);
  PictureSlot slot;
  std::mutex mu;
  std::vector<std::string> reports;
  std::atomic<int> asked{0};
  VideoPipeline pipeline({Codec::H264, Acceleration::Software, 1, "v", {}, [&] { ++asked; }}, slot,
                         [&](int w, int h, const std::string& impl) {
                           std::lock_guard g(mu);
                           reports.push_back(std::to_string(w) + "x" + std::to_string(h) + " " + impl);
                         });
  // Disabling also drops what waits in the ring, so each step first lets the decoder catch up.
  struct Step {
    std::size_t unit;
    bool enabled;
    bool taken;
    std::uint64_t pictures_before;
    int asked_after;
  } steps[] = {
      {1, true, false, 0, 1},  // nothing decodes before a key frame, which is asked for
      {0, true, true, 0, 1},   {1, true, true, 1, 1},
      {2, false, false, 2, 1},  // disabled: dropped, nothing asked
      {3, true, false, 2, 2},   // enabled again: waiting for a key frame, asked again
      {4, true, true, 2, 2},    {5, true, true, 3, 2},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(eventually([&] { return pipeline.pictures() == s.pictures_before; }, 10s)) << "unit " << s.unit;
    pipeline.set_enabled(s.enabled);
    EXPECT_EQ(pipeline.push(frame_of(units[s.unit], static_cast<std::uint32_t>(s.unit))), s.taken) << "unit " << s.unit;
    EXPECT_EQ(asked.load(), s.asked_after) << "unit " << s.unit;
  }
  ASSERT_TRUE(eventually([&] { return pipeline.pictures() == 4; }, 10s)) << pipeline.pictures();
  EXPECT_EQ(pipeline.received(), 6u);  // what came while enabled
  EXPECT_EQ(pipeline.dropped(), 2u);  // units 1 and 3; unit 2 came while disabled
  EXPECT_EQ(pipeline.errors(), 0u);
  {
    std::lock_guard g(mu);
    EXPECT_EQ(reports, std::vector<std::string>(4, "160x120 FFmpeg"));
  }
  auto latest = slot.latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest.counter(), 4u);
  EXPECT_LT(test_support::pattern_distance(latest->plane(0), latest->stride(0), 160, 120, 5), 4.0);
  // A wait that goes on asks again every kAskEvery dropped units, in case a request was lost.
  pipeline.set_enabled(false);
  pipeline.set_enabled(true);
  for (std::uint32_t i = 0; i <= VideoPipeline::kAskEvery; ++i) pipeline.push(frame_of(units[1], 20 + i));
  EXPECT_EQ(asked.load(), 4);
  EXPECT_EQ(pipeline.keyframe_requests(), 4u);
  pipeline.stop();
  EXPECT_FALSE(pipeline.push(frame_of(units[0], 9)));
}

TEST(VideoPipeline, ACodecWithoutDecoderShowsNothingAndSaysSoOnce) {
  const auto units = test_support::encode_video("libx264", 64, 64, 3, 3);
  PictureSlot slot;
  std::mutex mu;
  std::vector<std::string> errors;
  VideoPipelineOptions o{std::nullopt, Acceleration::Software, 1, "v", [&](logging::Level level, const std::string& line) {
                           std::lock_guard g(mu);
                           if (level == logging::Level::Error) errors.push_back(line);
                         }};
  VideoPipeline pipeline(o, slot, {});
  for (std::uint32_t i = 0; i < units.size(); ++i) (void)pipeline.push(frame_of(units[i], i));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return !errors.empty();
  }));
  pipeline.stop();
  EXPECT_EQ(errors, std::vector<std::string>{"Remote video track v: no decoder for its codec"});
  EXPECT_EQ(pipeline.pictures(), 0u);
  EXPECT_FALSE(slot.latest());
}

}  // namespace
}  // namespace media
