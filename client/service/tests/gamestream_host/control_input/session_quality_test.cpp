// The shared session quality against recording senders: normalisation, the v2 request rules
// for a 1920x1080 launch, the shared-quality rule across sessions, what reaches the capture's
// controls, captures without adaptive output, sessions leaving, and publication.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gamestream_host/session_quality.h"
#include "logging/setup.h"
#include "packets.h"
#include "recording_sender.h"
#include "runtime/runtime.h"

namespace {

using namespace gamestream_host;
using namespace gs_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const LaunchParameters k1080v2{1920, 1080, 60, 20000, 2};
const LaunchParameters k1080v1{1920, 1080, 60, 20000, 1};

struct Host {
  RecordingSender rec;
  InputRegistry input;
  QualityRegistry quality;
  explicit Host(bool exact = true) : rec(exact) {}
  void bind(std::uint32_t session) { ASSERT_TRUE(register_input_sender(input, session, 1, rec.sender)); }
};

std::string result(const base::Result<SharedQuality>& r) {
  if (!r) return r.error();
  return fmt::format("{} kbps ({}), {} fps ({}), {}x{} ({})", r->bitrate_kbps, r->bitrate_session, r->fps,
                     r->fps_session, r->width, r->height, r->size_session);
}

TEST(SessionQuality, V1RequestsAreNormalisedAndApplied) {
  Host h;
  h.bind(1);
  EXPECT_EQ(result(handle_quality_request(quality_v1(0, 0), 1, k1080v1, h.input, h.quality)),
            "1 kbps (1), 1 fps (1), 1920x1080 (1)");
  EXPECT_EQ(h.quality.entries.at(1), (QualityEntry{1, 1, 1920, 1080, 1920, 1080, 1}));
  EXPECT_EQ(result(handle_quality_request(quality_v1(500000, 300), 1, k1080v1, h.input, h.quality)),
            "200000 kbps (1), 240 fps (1), 1920x1080 (1)");
  EXPECT_EQ(h.rec.bitrate->load(), 200000u);
  EXPECT_EQ(h.rec.fps->load(), 240u);
  EXPECT_EQ(h.rec.width->load(), 1920u);
  EXPECT_EQ(handle_quality_request(control(3, 1, {1, 2, 3}), 1, k1080v1, h.input, h.quality).error(),
            "Quality packet has invalid length");
}

TEST(SessionQuality, V2RequestRulesForA1080Launch) {
  struct Case {
    Bytes body;
    LaunchParameters launch;
    std::string want;  // "" accepted
  };
  Bytes short_one = quality_v2(1, 1, 1, 2, 2);
  short_one.pop_back();
  Bytes version3 = quality_v2(0, 1, 1, 0, 0);
  version3[5] = 3;
  const Case cases[] = {
      {quality_v2(1, 10000, 30, 1280, 720), k1080v2, ""},
      {quality_v2(1, 10000, 30, 1278, 720), k1080v2, ""},  // 2160 apart, well within 1 %
      {quality_v2(1, 10000, 30, 1920, 1080), k1080v2, ""},
      {quality_v2(1, 10000, 30, 1281, 720), k1080v2, "Quality v2 dimensions are invalid for this launch"},
      {quality_v2(1, 10000, 30, 1280, 800), k1080v2, "Quality v2 dimensions are invalid for this launch"},
      {quality_v2(1, 10000, 30, 2560, 1440), k1080v2, "Quality v2 dimensions are invalid for this launch"},
      {quality_v2(1, 10000, 30, 0, 0), k1080v2, "Quality v2 dimensions are invalid for this launch"},
      {quality_v2(0, 10000, 30, 0, 0), k1080v2, ""},
      {quality_v2(0, 10000, 30, 1280, 720), k1080v2, "Quality v2 dimensions require the dimensions flag"},
      {quality_v2(2, 10000, 30, 1280, 720), k1080v2, "Quality v2 packet has unsupported flags"},
      {short_one, k1080v2, "Quality v2 packet has invalid version or length"},
      {version3, k1080v2, "Quality v2 packet has invalid version or length"},
      {quality_v1(1, 1), k1080v2, "Quality v2 packet has invalid version or length"},
      {short_one, k1080v1, "Quality protocol v2 was not negotiated for this session"},
      {quality_v2(1, 10000, 30, 1280, 720), k1080v1, "Quality protocol v2 was not negotiated for this session"},
  };
  for (const auto& c : cases) {
    auto r = parse_quality_v2(c.body, c.launch);
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << ::testing::PrintToString(c.body);
  }
  auto r = parse_quality_v2(quality_v2(1, 0, 500, 1280, 720), k1080v2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (QualityV2Request{true, 1280, 720, 1, 240}));
}

TEST(SessionQuality, FlagsZeroChangesRateButNotSize) {
  Host h;
  h.bind(1);
  ASSERT_TRUE(handle_quality_v2_request(quality_v2(1, 15000, 50, 1280, 720), 1, k1080v2, h.input, h.quality));
  EXPECT_EQ(result(handle_quality_v2_request(quality_v2(0, 9000, 30, 0, 0), 1, k1080v2, h.input, h.quality)),
            "9000 kbps (1), 30 fps (1), 1280x720 (1)");
  EXPECT_EQ(h.quality.entries.at(1), (QualityEntry{9000, 30, 1280, 720, 1920, 1080, 2}));
  EXPECT_EQ(h.rec.width->load(), 1280u);
  EXPECT_EQ(h.rec.height->load(), 720u);
}

TEST(SessionQuality, TheSharedRuleAcrossSessions) {
  logging::ScopedCapture cap("info");
  Host h;
  for (std::uint32_t s : {3u, 4u, 5u}) h.bind(s);
  const LaunchParameters l720{1280, 720, 30, 10000, 2};
  ASSERT_TRUE(handle_quality_v2_request(quality_v2(1, 20000, 60, 1920, 1080), 3, k1080v2, h.input, h.quality));
  EXPECT_EQ(result(handle_quality_v2_request(quality_v2(1, 10000, 30, 1280, 720), 5, l720, h.input, h.quality)),
            "10000 kbps (5), 30 fps (5), 1280x720 (5)");
  EXPECT_EQ(h.rec.width->load(), 1280u);
  // A protocol-1 session's fixed size decides the size while it is present.
  EXPECT_EQ(result(handle_quality_request(quality_v1(30000, 120), 4, k1080v1, h.input, h.quality)),
            "10000 kbps (5), 30 fps (5), 1920x1080 (4)");
  EXPECT_EQ(h.rec.width->load(), 1920u);
  EXPECT_EQ(h.rec.height->load(), 1080u);
  EXPECT_THAT(cap.short_lines(),
              ::testing::Contains(
                  "INFO velmora_host::gamestream_host: GameStream shared encoder quality (session request): 10000 kbps "
                  "(session 5), 30 fps (session 5) across 3 session(s)"));

  // Equal bitrates: the lower id is named.
  std::map<std::uint32_t, QualityEntry> tie{{9, {5000, 30, 1280, 720, 1280, 720, 2}},
                                            {2, {5000, 60, 1280, 720, 1280, 720, 2}}};
  auto q = quality_registry_update(tie);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->bitrate_session, 2u);
  EXPECT_EQ(q->fps_session, 9u);
  EXPECT_EQ(q->size_session, 2u);
  EXPECT_FALSE(quality_registry_update({}));
}

TEST(SessionQuality, WithoutABindingNothingIsApplied) {
  Host h;
  EXPECT_EQ(handle_quality_request(quality_v1(5000, 30), 1, k1080v1, h.input, h.quality).error(), kNoInputSender);
  EXPECT_EQ(handle_quality_v2_request(quality_v2(0, 5000, 30, 0, 0), 1, k1080v2, h.input, h.quality).error(),
            kNoInputSender);
  EXPECT_TRUE(h.quality.entries.empty());
  // A launch inserts its entry and applies without a binding: the quality, nothing sent.
  h.quality.entries[1] = {5000, 30, 1920, 1080, 1920, 1080, 1};
  auto applied = apply_session_quality(h.quality, h.input, "session launch");
  ASSERT_TRUE(applied);
  ASSERT_TRUE(*applied);
  EXPECT_EQ((*applied)->bitrate_kbps, 5000u);
  EXPECT_EQ(h.rec.bitrate->load(), 20000u);
  QualityRegistry none;
  auto empty = apply_session_quality(none, h.input, "session left");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(SessionQuality, ACaptureWithoutAdaptiveOutput) {
  logging::ScopedCapture cap("debug");
  Host h(false);
  h.bind(1);
  h.bind(2);
  EXPECT_EQ(result(handle_quality_request(quality_v1(8000, 30), 1, k1080v1, h.input, h.quality)),
            "8000 kbps (1), 30 fps (1), 1920x1080 (1)");
  EXPECT_EQ(h.rec.bitrate->load(), 8000u);
  EXPECT_EQ(cap.short_lines().back(),
            "DEBUG velmora_host::gamestream_host: GameStream shared dimensions remain fixed at 1920x1080: Adaptive "
            "output dimensions are unavailable for this capture");
  EXPECT_EQ(handle_quality_v2_request(quality_v2(1, 6000, 30, 1280, 720), 2, k1080v2, h.input, h.quality).error(),
            "Negotiated GameStream quality v2 capture cannot apply 1920x1080: Adaptive output dimensions are "
            "unavailable for this capture");
  EXPECT_EQ(h.rec.bitrate->load(), 6000u) << "the rate was applied before the size failed";
  EXPECT_EQ(h.quality.entries.at(2).width, 1280u) << "the wish stays registered";
}

TEST(SessionQuality, SessionsLeavingAndPublication) {
  logging::ScopedCapture cap("info");
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  Host h;
  h.bind(1);
  h.bind(2);
  SessionTable table;
  {
    auto t = rt.block_on(table.lock());
    for (std::uint32_t id : {1u, 2u, 3u}) {
      GameStreamSession s;
      s.session_id = id;
      s.width = 1920, s.height = 1080, s.fps = 60, s.bitrate_kbps = 20000;
      if (id == 3) s.state = SessionState::Terminated;
      (*t)[id] = s;
    }
  }
  ASSERT_TRUE(handle_quality_v2_request(quality_v2(1, 20000, 60, 1920, 1080), 1, k1080v2, h.input, h.quality));
  ASSERT_TRUE(handle_quality_v2_request(quality_v2(1, 8000, 30, 1280, 720), 2, k1080v2, h.input, h.quality));
  auto published = rt.block_on(publish_shared_quality(table, h.quality));
  ASSERT_TRUE(published);
  {
    auto t = rt.block_on(table.lock());
    EXPECT_EQ(t->at(1).width, 1280u);
    EXPECT_EQ(t->at(1).bitrate_kbps, 8000u);
    EXPECT_EQ(t->at(2).fps, 30u);
    EXPECT_EQ(t->at(3).width, 1920u) << "a terminated record keeps its settings";
  }
  EXPECT_EQ(shared_dimensions(h.quality, 640, 480), (Dimensions{1280, 720}));

  const auto lines_before = cap.short_lines().size();
  rt.block_on(restore_shared_quality(h.quality, h.input, table, 9));  // no entry: no application
  EXPECT_EQ(cap.short_lines().size(), lines_before);
  rt.block_on(restore_shared_quality(h.quality, h.input, table, 2));
  EXPECT_THAT(cap.short_lines(),
              ::testing::Contains(HasSubstr("(session left): 20000 kbps (session 1), 60 fps (session 1) across 1 ")));
  EXPECT_EQ(h.rec.width->load(), 1920u);
  EXPECT_EQ(rt.block_on(table.lock())->at(1).bitrate_kbps, 20000u);
  rt.block_on(restore_shared_quality(h.quality, h.input, table, 1));
  EXPECT_TRUE(h.quality.entries.empty());
  EXPECT_EQ(shared_dimensions(h.quality, 640, 480), (Dimensions{640, 480}));
}

}  // namespace
