// The video frame queue's bound, its push rows and recovery ids, and the key-frame recovery's
// 500 ms limit, on the paused clock.

#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "capture_frames/encoded_frame.h"
#include "gamestream_host/frame_queue.h"
#include "logging/setup.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;

VideoFrame frame(bool key, std::uint64_t ts = 0) {
  auto f = std::make_shared<capture_receiver::EncodedFrame>();
  f->is_keyframe = key;
  f->timestamp_us = ts;
  f->data.assign(4, 0xAB);
  return f;
}

struct Rig {
  base::PausedClock clock;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  KeyframeRecovery recovery{flag};
  VideoFrameQueue queue{4};
  std::uint64_t seq = 0;

  bool push(bool key, std::uint64_t ts = 0) { return queue.push(frame(key, ts), ++seq, 7, recovery); }
  std::uint8_t mode() {
    return queue.with_state([](auto& s) { return s.mode; });
  }
  std::uint64_t id() {
    return queue.with_state([](auto& s) { return s.recovery_id; });
  }
  std::size_t size() {
    return queue.with_state([](auto& s) { return s.frames.size(); });
  }
  // The queued entries as (key, recovery id) pairs.
  std::vector<std::pair<bool, std::optional<std::uint64_t>>> entries() {
    return queue.with_state([](auto& s) {
      std::vector<std::pair<bool, std::optional<std::uint64_t>>> out;
      for (std::size_t i = 0; i < s.frames.size(); ++i)
        out.emplace_back(s.frames.at(i).frame->is_keyframe, s.frames.at(i).recovery_id);
      return out;
    });
  }
  bool take_flag() { return flag->exchange(false); }
};

TEST(VideoFrameQueue, BoundForFrameRates) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 4},
                                                           {1, 4},
                                                           {20, 4},
                                                           {30, 5},
                                                           {60, 9},
                                                           {120, 18},
                                                           {240, 36},
                                                           {313, 47},
                                                           {320, 48},
                                                           {1000, 48},
                                                           {std::numeric_limits<std::uint32_t>::max(), 48}};
  for (auto [fps, bound] : cases) EXPECT_EQ(VideoFrameQueue::bound_for_fps(fps), bound) << fps;
}

// A new session (recovery 1 begun at once) drops frames until its first key frame, which is
// queued as recovery 1's answer; then frames flow until the bound.
TEST(VideoFrameQueue, NewSessionWaitsForItsFirstKeyFrame) {
  Rig r;
  EXPECT_EQ(r.queue.begin_recovery(), 1u);
  EXPECT_EQ(r.queue.begin_recovery(), 1u);  // joining: same id, nothing discarded
  EXPECT_EQ(r.mode(), VideoFrameQueue::AwaitingKeyframe);
  r.take_flag();
  EXPECT_FALSE(r.push(false));
  EXPECT_EQ(r.size(), 0u);
  EXPECT_FALSE(r.take_flag());  // the creation's request is not 500 ms old yet
  EXPECT_FALSE(r.push(true));
  EXPECT_EQ(r.mode(), VideoFrameQueue::KeyframeQueued);
  EXPECT_EQ(r.entries(), (decltype(r.entries()){{true, 1}}));
  EXPECT_FALSE(r.push(false));
  EXPECT_EQ(r.size(), 2u);
}

TEST(VideoFrameQueue, PushRows) {
  using E = decltype(Rig{}.entries());
  struct Case {
    const char* name;
    std::uint8_t mode;       // before the push
    std::vector<bool> fill;  // queued before (key flags), pushed in mode 0
    bool key;
    std::uint8_t mode_after;
    E entries_after;
    std::uint64_t id_after;  // the recovery id was 1 before
    bool warn, debug;
  } cases[] = {
      {"key in 1", 1, {}, true, 2, {{true, 1}}, 1, false, false},
      {"key in 0, room", 0, {false}, true, 0, {{false, {}}, {true, {}}}, 1, false, false},
      {"key in 0, full: flushed, no request", 0, {false, false, false, false}, true, 0, {{true, {}}}, 1, false, true},
      {"key in 2, full", 2, {false, false, false, false}, true, 2, {{true, 1}}, 1, false, true},
      {"other in 1", 1, {}, false, 1, {}, 1, false, false},
      {"other in 0, room", 0, {}, false, 0, {{false, {}}}, 1, false, false},
      {"other in 0, full", 0, {false, true, false, false}, false, 1, {}, 2, true, false},
      {"other in 2, full: key frames kept",
       2,
       {true, false, true, false},
       false,
       1,
       {{true, {}}, {true, {}}},
       2,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ScopedCapture logs("debug");
    Rig r;
    r.queue.begin_recovery();  // mode 1, id 1
    if (c.mode != 1) {
      r.queue.with_state([&](auto& s) { s.mode = VideoFrameQueue::Normal; });
      for (bool k : c.fill) r.push(k);
      r.queue.with_state([&](auto& s) { s.mode = c.mode; });
    }
    r.clock.advance(500ms);  // past the creation's request
    EXPECT_FALSE(r.push(c.key));
    EXPECT_EQ(r.mode(), c.mode_after);
    EXPECT_EQ(r.entries(), c.entries_after);
    EXPECT_EQ(r.id(), c.id_after);
    auto lines = logs.short_lines();
    const std::string warn =
        "WARN velmora_host::gamestream_host: GameStream session 7 video queue reached its 4-frame latency bound; "
        "requesting one recovery IDR";
    const std::string debug =
        "DEBUG velmora_host::gamestream_host: GameStream session 7 discarded 4 stale queued "
        "frame(s) for recovery keyframe";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warn), c.warn ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), debug), c.debug ? 1 : 0);
    if (c.warn) {
      // The new recovery's request raised the flag: its id is higher than any before.
      EXPECT_TRUE(r.take_flag());
      EXPECT_EQ(r.recovery.with_state([](auto& s) { return s.requested_id; }), 2u);
    }
  }
}

TEST(VideoFrameQueue, RecoveryIdsWrapToOneAndAClosedQueueDropsEverything) {
  Rig r;
  r.queue.with_state([](auto& s) { s.recovery_id = std::numeric_limits<std::uint64_t>::max(); });
  EXPECT_EQ(r.queue.begin_recovery(), 1u);
  r.push(true);
  r.queue.close();
  r.queue.close();
  EXPECT_TRUE(r.push(true));
  EXPECT_TRUE(r.push(false));
  EXPECT_EQ(r.size(), 1u);  // the consumer still takes what was queued
  auto t = r.queue.take();
  ASSERT_TRUE(t.entry);
  EXPECT_TRUE(t.closed);
  t = r.queue.take();
  EXPECT_FALSE(t.entry);
  EXPECT_TRUE(t.closed);
}

TEST(KeyframeRecovery, RequestsRaiseTheFlagAtMostOncePer500ms) {
  Rig r;
  // Created holding a request for 1, made now.
  auto st = r.recovery.with_state([](auto& s) { return s; });
  EXPECT_EQ(st.pending, 1u);
  EXPECT_EQ(st.requested_id, 1u);
  EXPECT_EQ(st.highest_id, 1u);
  EXPECT_TRUE(st.armed);
  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t id;
    bool raised;
  } steps[] = {
      {0ms, 1, false},    // the creation's request is fresh
      {499ms, 1, false},  // 499 ms
      {1ms, 1, true},     // 500 ms
      {100ms, 2, false},  // a new id within 500 ms while armed: recorded, not raised
      {0ms, 1, false},    // lower than one already seen: nothing
      {400ms, 2, true},
  };
  for (const auto& s : steps) {
    r.clock.advance(s.advance);
    r.recovery.request(s.id);
    EXPECT_EQ(r.take_flag(), s.raised) << s.advance.count() << " " << s.id;
  }
  // Disarmed, the next request raises at once.
  r.recovery.with_state([](auto& s) { s.armed = false; });
  r.recovery.request(3);
  EXPECT_TRUE(r.take_flag());
  // Noting records without raising, and without the limit.
  r.recovery.with_state([](auto& s) { s.armed = false; });
  r.recovery.note_request(5);
  EXPECT_FALSE(r.take_flag());
  st = r.recovery.with_state([](auto& s) { return s; });
  EXPECT_TRUE(st.armed);
  EXPECT_EQ(st.highest_id, 5u);
  EXPECT_EQ(st.requested_id, 5u);
  r.recovery.note_request(4);
  EXPECT_EQ(r.recovery.with_state([](auto& s) { return s.highest_id; }), 5u);
  // Non-key frames every 100 ms in mode 1 make at most one raise per 500 ms.
  r.queue.with_state([](auto& s) { s.recovery_id = 9; });
  EXPECT_EQ(r.queue.begin_recovery(), 10u);
  int raised = 0;
  for (int i = 0; i < 20; ++i) {
    r.clock.advance(100ms);
    r.push(false);
    raised += r.take_flag();
  }
  EXPECT_EQ(raised, 4);
}

}  // namespace
}  // namespace gamestream_host
