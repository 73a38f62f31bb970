#include <gtest/gtest.h>

#include "async_task.h"
#include "gamestream_quality.h"

namespace app {
namespace {

GsQualityWindow clean() { return GsQualityWindow{1000, 0, 0, 0, 0, 60}; }

TEST(GameStreamQuality, CongestionThresholdAndBitrateSteps) {
  GameStreamQualityAdaptation q;
  q.start(20000, 20000, 60);
  EXPECT_FALSE(q.congested({995, 5, 0, 0, 0, 60}));   // 0.5 %
  EXPECT_TRUE(q.congested({9949, 51, 0, 0, 0, 60}));  // 0.51 %

  const GsQualityWindow lossy{1000, 0, 1, 0, 0, 60};
  q.start(5200, 20000, 60);
  auto r = q.tick(lossy, 0, nullptr);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bitrateKbps, 5000);
  EXPECT_TRUE(q.tick(lossy, 5000, nullptr).empty());  // at the floor

  q.start(20000, 25000, 60);
  std::vector<int> raised;
  for (std::int64_t t = 0; t <= 24000; t += 1000)
    for (const auto& x : q.tick(clean(), t, nullptr)) raised.push_back(x.bitrateKbps);
  EXPECT_EQ(raised, (std::vector<int>{23000, 25000}));
}

TEST(GameStreamQuality, FrameRateOverloadAndProbing) {
  GameStreamQualityAdaptation q;
  q.start(20000, 20000, 60);
  const GsQualityWindow overloaded{1000, 0, 0, 0, 3, 60};
  std::vector<QString> log;
  auto r = q.tick(overloaded, 0, &log);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fps, 51);
  EXPECT_EQ(q.fpsCeiling(), 60);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "Adaptive fps: decoder cannot sustain the stream, requesting 51fps (target 60fps, ceiling 60fps, "
            "backpressure=0, presentationSkips=3)");
  std::vector<std::pair<std::int64_t, int>> steps;
  for (std::int64_t t = 1000; t <= 110000; t += 1000)
    for (const auto& x : q.tick(clean(), t, nullptr)) steps.push_back({t, x.fps});
  EXPECT_EQ(steps, (std::vector<std::pair<std::int64_t, int>>{{21000, 54}, {41000, 57}, {101000, 60}}));
  EXPECT_FALSE(q.fpsCeiling());

  q.start(20000, 20000, 24);
  EXPECT_TRUE(q.tick(overloaded, 0, nullptr).empty());
}

TEST(GameStreamQuality, ResolutionLevelsCongestionAndRecovery) {
  GameStreamAdaptiveResolutionController c(true, 1920, 1080);
  EXPECT_FALSE(c.observe(true, 0));
  EXPECT_FALSE(c.observe(true, 1000));
  auto down = c.observe(true, 2000);
  ASSERT_TRUE(down);
  EXPECT_EQ(*down, (GsAdaptiveResolutionDecision{1600, 900, true}));
  c.commitHeight(900, 2500);
  std::optional<GsAdaptiveResolutionDecision> up;
  std::int64_t at = 0;
  for (std::int64_t t = 3500; t <= 60000 && !up; t += 1000) {
    up = c.observe(false, t);
    at = t;
  }
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, (GsAdaptiveResolutionDecision{1920, 1080, false}));
  EXPECT_EQ(at, 3500 + 45000);

  GameStreamAdaptiveResolutionController small(true, 1280, 720);
  EXPECT_EQ(small.levels(), (std::vector<int>{720, 540}));
  GameStreamAdaptiveResolutionController same(true, 1920, 1080);
  EXPECT_FALSE(same.requestUserHeight(1080, 0));
  EXPECT_EQ(same.requestUserHeight(720, 0), (GsAdaptiveResolutionDecision{1280, 720, true}));

  EXPECT_EQ(encodeGameStreamQualityV2Request(20000, 60, 1280, 720, 5)->toHex(),
            "0805000000"
            "0201"
            "204e0000"
            "3c000000"
            "0005"
            "d002");
  EXPECT_EQ(encodeGameStreamQualityV2Request(20000, 241, 1280, 720, 5).error(), "fps must be within 1..240");
  EXPECT_EQ(encodeGameStreamQualityV2Request(20000, 60, 1280, 0, 5).error(),
            "Output dimensions must fit positive u16 values");
}

GameStreamVideoTelemetry telemetry(std::int64_t us, std::optional<std::int64_t> pullUs, std::int64_t lateDrops) {
  GameStreamVideoTelemetry t;
  t.queueUs = us;
  t.decodeUs = 2 * us;
  t.nativeTotalUs = 3 * us;
  t.completionDispatchUs = 4 * us;
  t.roundTripUs = 5 * us;
  t.publishToTexturePullUs = pullUs;
  t.lateOutputDrops = lateDrops;
  return t;
}

// Each row: the window's records, then its snapshot. Late drops are a cumulative counter.
TEST(GameStreamVideoLatencyWindow, AveragesAndLateDropsPerWindow) {
  struct Row {
    const char* name;
    std::vector<GameStreamVideoTelemetry> records;
    GameStreamVideoLatencySnapshot expected;
  };
  const std::vector<Row> rows = {
      {"nothing recorded yet", {}, {}},
      {"two records, one texture pull",
       {telemetry(1000, 4000, 2), telemetry(2000, std::nullopt, 3)},
       {2, 1.5, 3.0, 4.5, 6.0, 7.5, 4.0, 3}},
      {"counter unchanged", {telemetry(100, 300, 3)}, {1, 0.1, 0.2, 0.3, 0.4, 0.5, 0.3, 0}},
      {"empty window keeps the baseline", {}, {}},
      {"counter grew", {telemetry(0, 0, 7)}, {1, 0, 0, 0, 0, 0, 0, 4}},
      {"counter went down: a new decoder", {telemetry(0, std::nullopt, 2)}, {1, 0, 0, 0, 0, 0, 0, 2}},
  };
  GameStreamVideoLatencyWindow w;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& t : row.records) w.record(t);
    const auto s = w.snapshotAndReset();
    EXPECT_EQ(s.records, row.expected.records);
    EXPECT_DOUBLE_EQ(s.queueMs, row.expected.queueMs);
    EXPECT_DOUBLE_EQ(s.decodeMs, row.expected.decodeMs);
    EXPECT_DOUBLE_EQ(s.nativeTotalMs, row.expected.nativeTotalMs);
    EXPECT_DOUBLE_EQ(s.completionDispatchMs, row.expected.completionDispatchMs);
    EXPECT_DOUBLE_EQ(s.roundTripMs, row.expected.roundTripMs);
    EXPECT_DOUBLE_EQ(s.texturePullMs, row.expected.texturePullMs);
    EXPECT_EQ(s.lateOutputDrops, row.expected.lateOutputDrops);
  }
  w.record(telemetry(0, std::nullopt, 9));
  w.reset();  // a new session starts from no baseline
  w.record(telemetry(0, std::nullopt, 1));
  EXPECT_EQ(w.snapshotAndReset().lateOutputDrops, 1);
}

// Each row: marks recorded before the polls, then the action of each poll.
TEST(GameStreamVideoLiveness, SilenceAsksForAKeyFrameThenHoldsOrFallsBack) {
  using A = GameStreamVideoLivenessTracker::Action;
  struct Row {
    const char* name;
    std::optional<std::int64_t> control, encoded;
    std::vector<std::pair<std::int64_t, A>> polls;
  };
  const std::vector<Row> rows = {
      {"no control seen",
       std::nullopt,
       std::nullopt,
       {{2000, A::none}, {2001, A::requestIdr}, {5000, A::none}, {5001, A::fallback}}},
      {"healthy idle control holds once",
       4000,
       std::nullopt,
       {{2001, A::requestIdr}, {5001, A::holdStaticFrame}, {6500, A::none}}},
      {"control 2.5 s old still counts", 2501, std::nullopt, {{5001, A::holdStaticFrame}}},
      {"control older than 2.5 s", 2500, std::nullopt, {{5001, A::fallback}}},
      {"control mark after now", 5002, std::nullopt, {{5001, A::fallback}}},
      {"encoded frames stuck behind the decoder", 4900, 100, {{5001, A::fallback}}},
      {"an encoded frame no later than the last decoded", 4900, 0, {{5001, A::holdStaticFrame}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GameStreamVideoLivenessTracker t;
    if (row.control) t.recordControl(*row.control);
    if (row.encoded) t.recordEncodedFrame(*row.encoded);
    for (const auto& [now, action] : row.polls) EXPECT_EQ(t.poll(now), action) << now;
  }
  GameStreamVideoLivenessTracker t;  // a decoded frame clears both one-shot flags
  t.recordControl(4000);
  EXPECT_EQ(t.poll(2001), A::requestIdr);
  EXPECT_EQ(t.poll(5001), A::holdStaticFrame);
  t.recordDecodedFrame(5001);
  t.recordControl(9000);
  EXPECT_EQ(t.poll(7002), A::requestIdr);
  EXPECT_EQ(t.poll(10002), A::holdStaticFrame);
}

}  // namespace
}  // namespace app
