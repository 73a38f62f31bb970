#include "session_quality.h"

#include <gtest/gtest.h>

namespace app {
namespace {

rtc::Stats stat(std::string type, std::map<std::string, rtc::StatsValue> values) {
  rtc::Stats s;
  s.type = std::move(type);
  s.values = std::move(values);
  return s;
}

TEST(StatsReport, VideoInboundTheSucceededPairAndTheFirstVideoCodecCount) {
  rtc::StatsReport report;
  report.stats = {
      stat("inbound-rtp", {{"kind", std::string("audio")}, {"packetsLost", std::int64_t{99}}}),
      stat("codec", {{"mimeType", std::string("audio/opus")}}),
      stat("codec", {{"mimeType", std::string("video/VP8")}}),
      stat("codec", {{"mimeType", std::string("video/H264")}}),
      stat("candidate-pair", {{"state", std::string("in-progress")}, {"currentRoundTripTime", 0.5}}),
      stat("candidate-pair", {{"state", std::string("succeeded")}, {"currentRoundTripTime", 0.0219}}),
      stat("inbound-rtp", {{"kind", std::string("video")},
                           {"frameWidth", std::int64_t{1280}},
                           {"frameHeight", std::int64_t{720}},
                           {"jitter", 0.004},
                           {"packetsLost", std::int64_t{3}},
                           {"packetsReceived", std::int64_t{97}},
                           {"decoderImplementation", std::string("")}}),
  };
  const StatsSample s = readStatsReport(report);
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  EXPECT_DOUBLE_EQ(s.jitterMs, 4.0);
  EXPECT_DOUBLE_EQ(s.rttMs, 21.0);  // whole milliseconds
  EXPECT_EQ(s.packetsLost, 3);
  EXPECT_EQ(s.packetsReceived, 97);
  EXPECT_TRUE(s.decoder.isEmpty());  // an empty implementation names none
  EXPECT_EQ(s.codec, "VP8");

  const StatsSample none = readStatsReport({});
  EXPECT_EQ(none.width, 0);
  EXPECT_TRUE(none.codec.isEmpty());
}

TEST(SessionQuality, LossIsCountedBetweenSamplesAndFromZeroOnANewTransport) {
  SessionQuality q;
  EXPECT_DOUBLE_EQ(q.lossPercent(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(q.lossPercent(1, 99), 1.0);
  EXPECT_DOUBLE_EQ(q.lossPercent(1, 99), 0.0);   // nothing new
  EXPECT_DOUBLE_EQ(q.lossPercent(4, 196), 3.0);  // 3 of the 100 since
  EXPECT_DOUBLE_EQ(q.lossPercent(0, 10), 0.0);   // counters that went back count nothing lost
  q.restartLossCount();
  EXPECT_DOUBLE_EQ(q.lossPercent(5, 15), 25.0);
}

TEST(SessionQuality, PresetsStepWithinTheirBoundsAndResetOnlyWhileAutomatic) {
  SessionQuality q;
  auto degrade = [&q](int samples) {
    std::optional<SessionQuality::Step> last;
    for (int i = 0; i < samples; ++i)
      if (auto s = q.sample(0, 0, 5.0)) last = s;
    return last;
  };
  for (int preset = 3; preset >= 0; --preset) {
    auto step = degrade(5);
    ASSERT_TRUE(step);
    EXPECT_TRUE(step->down);
    EXPECT_EQ(q.preset(), preset);
  }
  EXPECT_EQ(q.preset(), 0);
  EXPECT_FALSE(degrade(20));  // nothing below the lowest
  auto up = std::optional<SessionQuality::Step>();
  for (int i = 0; i < 10; ++i) up = q.sample(10, 5, 0.1);
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->down);
  EXPECT_EQ(up->request.bitrateKbps, 5000);
  EXPECT_EQ(up->request.height, 900);

  auto fresh = q.reset();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(q.preset(), SessionQuality::kDefaultPreset);
  EXPECT_EQ(fresh->bitrateKbps, 20000);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(q.sample(10, 5, 0.1));  // never above the default

  q.stopAutomatic();
  EXPECT_FALSE(q.automatic());
  EXPECT_FALSE(q.reset());
}

TEST(SessionQuality, SavedQualityIsNoneForTheDefaultsAndNamesTheSizeOfAPreset) {
  struct Case {
    const char* resolution;
    int bitrate, fps;
    bool any;
    int height;
    std::optional<int> width;
  };
  for (const Case& c : {Case{"Native", 10000, 60, false, 0, std::nullopt},
                        Case{"Native", 8000, 60, true, 0, std::nullopt}, Case{"720p", 10000, 60, true, 720, 1280},
                        Case{"4K", 50000, 120, true, 2160, 3840}, Case{"unknown", 10000, 30, true, 0, std::nullopt}}) {
    SCOPED_TRACE(c.resolution);
    auto r = SessionQuality::saved(c.resolution, c.bitrate, c.fps);
    ASSERT_EQ(r.has_value(), c.any);
    if (!r) continue;
    EXPECT_EQ(r->bitrateKbps, c.bitrate);
    EXPECT_EQ(r->fps, c.fps);
    EXPECT_EQ(r->height, c.height);
    EXPECT_EQ(r->width, c.width);
  }
}

}  // namespace
}  // namespace app
