// The remote video pipeline without a peer: which units it takes, which it drops until a key
// frame, and what a track whose codec has no decoder does.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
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

TEST(VideoPipeline, DecodesFromAKeyFrameAndAsksForOneAfterALossOrWhileDisabled) {
  // Two groups of pictures: a key frame at 0 and at 4.
  const auto units = test_support::encode_video("libx264", 160, 120, 8, 4);
  ASSERT_TRUE(units[0].keyframe && units[4].keyframe && !units[1].keyframe);
  PictureSlot slot;
  std::mutex mu;
  std::vector<std::string> reports;
  std::atomic<int> asked{0};
  VideoPipelineOptions options{Codec::H264, Acceleration::Software, 1, "v", {}, [&] { ++asked; }, 0ms};
  VideoPipeline pipeline(options, slot, [&](int w, int h, const std::string& impl) {
    std::lock_guard g(mu);
    reports.push_back(std::to_string(w) + "x" + std::to_string(h) + " " + impl);
  });
  // Disabling also drops what waits in the ring, so each step first lets the decoder catch up.
  struct Step {
    std::size_t unit;
    bool enabled;
    bool after_loss;
    bool taken;
    std::uint64_t pictures_before;
    int asked_after;
  } steps[] = {
      {1, true, false, false, 0, 1},  // nothing decodes before a key frame, which is asked for
      {0, true, false, true, 0, 1},   {1, true, false, true, 1, 1},
      {2, false, false, false, 2, 1},  // disabled: dropped
      {3, true, false, false, 2, 2},   // enabled again: still waiting for a key frame
      {4, true, false, true, 2, 2},   {5, true, false, true, 3, 2},
      {7, true, true, false, 4, 3},   // unit 6 was lost: 7 lacks its reference
      {7, true, false, false, 4, 4},  // asked again while none comes
      {0, true, true, true, 4, 4},    // a key frame after a loss decodes
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(eventually([&] { return pipeline.pictures() == s.pictures_before; }, 10s)) << "unit " << s.unit;
    pipeline.set_enabled(s.enabled);
    rtc::Frame f = frame_of(units[s.unit], static_cast<std::uint32_t>(s.unit));
    f.after_loss = s.after_loss;
    EXPECT_EQ(pipeline.push(std::move(f)), s.taken) << "unit " << s.unit;
    EXPECT_EQ(asked.load(), s.asked_after) << "unit " << s.unit;
  }
  ASSERT_TRUE(eventually([&] { return pipeline.pictures() == 5; }, 10s)) << pipeline.pictures();
  EXPECT_EQ(pipeline.received(), 9u);  // what came while enabled
  EXPECT_EQ(pipeline.dropped(), 4u);   // units 1, 3 and 7 twice; unit 2 came while disabled
  EXPECT_EQ(pipeline.errors(), 0u);
  {
    std::lock_guard g(mu);
    EXPECT_EQ(reports, std::vector<std::string>(5, "160x120 FFmpeg"));
  }
  auto latest = slot.latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest.counter(), 5u);
  EXPECT_LT(test_support::pattern_distance(latest->plane(0), latest->stride(0), 160, 120, 0), 4.0);
  pipeline.stop();
  EXPECT_FALSE(pipeline.push(frame_of(units[0], 9)));
}

TEST(VideoPipeline, ABurstDecodesWholeButUnitsADecoderLeftWaitingAreStale) {
  const auto units = test_support::encode_video("libx264", 160, 120, 30, 30);
  ASSERT_TRUE(units[0].keyframe && !units[1].keyframe);
  // How long a unit waited is read on the process clock: held here, a busy machine that
  // leaves the decoder thread unscheduled for a while makes nothing stale.
  base::PausedClock clock;
  PictureSlot slot;
  std::atomic<bool> hold{false};
  std::atomic<int> asked{0}, entered{0}, reported{0};
  VideoPipelineOptions options{Codec::H264, Acceleration::Software, 1, "v", {}, [&] { ++asked; }, 0ms};
  VideoPipeline pipeline(options, slot, [&](int, int, const std::string&) {
    ++entered;
    while (hold.load()) std::this_thread::sleep_for(1ms);
    ++reported;
  });
  // Let go of the decoder before the pipeline joins it, on every way out of the test.
  struct Release {
    std::atomic<bool>& hold;
    ~Release() { hold = false; }
  } release{hold};
  // A loop that stalled hands on half a second of units at once: every one decodes.
  for (std::uint32_t i = 0; i < units.size(); ++i) EXPECT_TRUE(pipeline.push(frame_of(units[i], i))) << i;
  // The last report over, so that the hold below catches the next picture's.
  ASSERT_TRUE(eventually([&] { return reported.load() == int(units.size()); }, 10s)) << pipeline.pictures();
  EXPECT_EQ(pipeline.pictures(), units.size());
  EXPECT_EQ(pipeline.dropped(), 0u);
  EXPECT_EQ(asked.load(), 0);

  // The decoder stuck past the wait (its report holds it): what waited is dropped, a key frame asked for.
  hold = true;
  ASSERT_TRUE(pipeline.push(frame_of(units[0], 100)));
  ASSERT_TRUE(eventually([&] { return entered.load() == int(units.size()) + 1; }, 10s));
  ASSERT_TRUE(pipeline.push(frame_of(units[1], 101)));
  clock.advance(VideoPipeline::kMaxWait);
  EXPECT_TRUE(pipeline.push(frame_of(units[2], 102))) << "a unit that waited no longer than the wait is not stale";
  clock.advance(1ms);
  EXPECT_FALSE(pipeline.push(frame_of(units[3], 103)));
  EXPECT_EQ(pipeline.dropped(), 3u);
  EXPECT_EQ(asked.load(), 1);
  hold = false;
  EXPECT_TRUE(pipeline.push(frame_of(units[0], 104)));
  ASSERT_TRUE(eventually([&] { return pipeline.pictures() == units.size() + 2; }, 10s)) << pipeline.pictures();
}

TEST(VideoPipeline, ACodecWithoutDecoderShowsNothingAndSaysSoOnce) {
  const auto units = test_support::encode_video("libx264", 64, 64, 3, 3);
  PictureSlot slot;
  std::mutex mu;
  std::vector<std::string> errors;
  VideoPipelineOptions o{std::nullopt, Acceleration::Software, 1, "v",
                         [&](logging::Level level, const std::string& line) {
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
