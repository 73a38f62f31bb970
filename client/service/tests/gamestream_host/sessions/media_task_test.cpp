// The media task supervisor on the paused clock (a 25 ms scan, a second task for a session whose
// task ended while it lives, none for a terminated one, every task cancelled at the host's stop),
// the media task's teardown after each kind of end, the 15 s expiry and the lagging subscriber.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "gamestream_host/media_task.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "runtime/time.h"
#include "test_support/lines.h"

namespace gamestream_host {
using test_support::count_equal;

namespace {

using namespace std::chrono_literals;

GameStreamSession record(std::uint32_t id, std::string client, SessionState state = SessionState::Active,
                         gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264) {
  GameStreamSession s;
  s.session_id = id;
  s.client_id = std::move(client);
  s.state = state;
  s.codec = codec;
  s.last_control_activity = base::SteadyClock::now();
  return s;
}

struct MediaTasks : ::testing::Test {
  base::PausedClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  MediaContext ctx = [] {
    MediaContext c;
    c.running = std::make_shared<std::atomic<bool>>(true);
    c.media = std::make_shared<HostMedia>();
    c.peers = std::make_shared<MediaPeerTable>();
    return c;
  }();
  void add(const GameStreamSession& s) { (*ctx.media->sessions->try_lock())->insert_or_assign(s.session_id, s); }
  bool has(std::uint32_t id) { return (*ctx.media->sessions->try_lock())->contains(id); }
};

TEST_F(MediaTasks, SupervisorScansEvery25msAndCancelsAtTheStop) {
  logging::ScopedCapture logs("info");
  auto starts = std::make_shared<std::map<std::uint32_t, int>>();
  auto mu = std::make_shared<std::mutex>();
  // Session 1's media ends at once while its record stays active; session 2's runs on.
  ctx.session_media = [starts, mu](MediaContext, GameStreamSession s) -> runtime::Task<base::Status> {
    {
      std::lock_guard l(*mu);
      ++(*starts)[s.session_id];
    }
    if (s.session_id == 2) co_await runtime::sleep(1h);
    co_return base::ok();
  };
  add(record(1, "a"));
  add(record(2, "b"));
  add(record(3, "c", SessionState::Terminated));
  auto supervisor = rt.spawn(spawn_media_task(ctx));
  runtime::testing::settle(rt);
  auto started = [&](std::uint32_t id) {
    std::lock_guard l(*mu);
    return (*starts)[id];
  };
  EXPECT_EQ(started(1), 1);
  EXPECT_EQ(started(2), 1);
  EXPECT_EQ(started(3), 0);
  runtime::testing::advance(rt, kSupervisorScan - 1ms);
  EXPECT_EQ(started(1), 1);
  runtime::testing::advance(rt, 1ms);
  EXPECT_EQ(started(1), 2);
  EXPECT_EQ(started(2), 1);  // still running: not started again
  EXPECT_EQ(started(3), 0);
  auto lines = logs.short_lines();
  EXPECT_EQ(count_equal(lines, "INFO velmora_host::gamestream_host: Starting GameStream media task for session 1"), 2u);
  EXPECT_EQ(count_equal(lines, "INFO velmora_host::gamestream_host: Starting GameStream media task for session 3"), 0u);

  // A session terminated before the next scan gets no task.
  add(record(4, "d", SessionState::Terminated));
  runtime::testing::advance(rt, kSupervisorScan);
  EXPECT_EQ(started(4), 0);

  ctx.running->store(false);
  runtime::testing::advance(rt, kSupervisorScan);
  EXPECT_TRUE(supervisor.is_finished());
  runtime::testing::settle(rt);
  // Session 2's task was cancelled at its wait: it ran none of its teardown.
  lines = logs.short_lines();
  EXPECT_EQ(count_equal(lines, "INFO velmora_host::gamestream_host: GameStream media task for session 2 ended"), 0u);
}

TEST_F(MediaTasks, TeardownAfterEachKindOfEnd) {
  using enum SessionState;
  using gpu_pipeline::VideoCodec;
  struct Case {
    const char* name;
    bool fails;
    SessionState state;
    VideoCodec codec;
    bool record_kept;
    std::vector<std::uint8_t> codecs_after;
    bool peer_kept_inactive;  // else the peer entry is gone
    std::optional<std::string> active_client_after;
  } cases[] = {
      {"HEVC fails while active", true, Active, VideoCodec::H265, false, {0, 2}, false, "other"},
      {"H.264 fails while active", true, Active, VideoCodec::H264, false, {0, 1, 2}, false, "other"},
      {"AV1 fails after the terminate", true, Terminated, VideoCodec::AV1, true, {0, 1, 2}, true, "other"},
      {"ends after the terminate", false, Terminated, VideoCodec::H264, true, {0, 1, 2}, true, "other"},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture logs("info");
    (*ctx.media->sessions->try_lock())->clear();
    ctx.codecs->codecs = {0, 1, 2};
    add(record(3, "gone", c.state, c.codec));
    add(record(9, "other"));
    ctx.peers->insert(3, PeerEntry{});
    **ctx.active_client->try_lock() = "gone";
    auto out = std::make_shared<SessionOutputs>();
    out->session_id = 3;
    (*ctx.media->outputs->try_lock())->emplace(3, out);
    ctx.session_media = [&c](MediaContext, GameStreamSession) -> runtime::Task<base::Status> {
      if (c.fails) co_return base::Err("boom");
      co_return base::ok();
    };
    rt.block_on(run_media_task(ctx, record(3, "gone", c.state, c.codec)));

    EXPECT_EQ(has(3), c.record_kept) << c.name;
    EXPECT_EQ(ctx.codecs->codecs, c.codecs_after) << c.name;
    EXPECT_TRUE(out->closed.load()) << c.name;
    auto peer = ctx.peers->find(3);
    EXPECT_EQ(peer.has_value(), c.peer_kept_inactive) << c.name;
    if (peer) {
      EXPECT_FALSE(peer->active) << c.name;
    }
    EXPECT_EQ(**ctx.active_client->try_lock(), c.active_client_after) << c.name;
    auto lines = logs.short_lines();
    EXPECT_EQ(count_equal(lines, "ERROR velmora_host::gamestream_host: GameStream media session 3 failed: boom"),
              c.fails ? 1u : 0u)
        << c.name;
    EXPECT_EQ(count_equal(lines,
                          "WARN velmora_host::gamestream_host: Removed failed h265 codec from future GameStream "
                          "advertisements"),
              c.codecs_after.size() == 2 ? 1u : 0u)
        << c.name;
    EXPECT_EQ(count_equal(lines, "INFO velmora_host::gamestream_host: GameStream media task for session 3 ended"), 1u)
        << c.name;
  }
}

TEST_F(MediaTasks, ExpiryAfter15sWithoutActivity) {
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;  // negative: the last activity lies ahead
    SessionState state;
    bool lives, kept, warned;
  } cases[] = {
      {"idle 14.999 s", 14999ms, SessionState::Active, true, true, false},
      {"idle 15 s", 15000ms, SessionState::Active, false, false, true},
      {"activity ahead of now", -1000ms, SessionState::Active, true, true, false},
      {"terminated and idle", 20000ms, SessionState::Terminated, false, true, false},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture logs("warn");
    auto s = record(3, "abc", c.state);
    const auto now = s.last_control_activity + c.idle;
    add(s);
    EXPECT_EQ(rt.block_on(session_lives(*ctx.media->sessions, 3, now)), c.lives) << c.name;
    EXPECT_EQ(has(3), c.kept) << c.name;
    EXPECT_EQ(count_equal(
                  logs.short_lines(),
                  "WARN velmora_host::gamestream_host: Expired inactive GameStream session 3 for client abc after 15s"),
              c.warned ? 1u : 0u)
        << c.name;
  }
  EXPECT_FALSE(rt.block_on(session_lives(*ctx.media->sessions, 77, base::SteadyClock::now())));
}

TEST_F(MediaTasks, ALaggingSubscriberFlushesOnceAndAsksAgainForThePendingRecovery) {
  logging::ScopedCapture logs("warn");
  auto host_flag = std::make_shared<std::atomic<bool>>(false);
  VideoFrameQueue queue(VideoFrameQueue::bound_for_fps(60));
  KeyframeRecovery recovery(host_flag);
  clock.advance(1s);  // past the launch's own request
  auto id = [&] { return queue.with_state([](auto& s) { return s.recovery_id; }); };
  const auto before = id();
  on_video_lag(7, 3, queue, recovery);
  const auto first = id();
  EXPECT_EQ(first, before + 1);
  EXPECT_EQ(queue.with_state([](auto& s) { return s.mode; }), VideoFrameQueue::AwaitingKeyframe);
  EXPECT_EQ(recovery.with_state([](auto& s) { return s.pending; }), first);
  EXPECT_TRUE(host_flag->exchange(false));
  on_video_lag(7, 2, queue, recovery);  // the recovery is still pending: same id, within 500 ms
  EXPECT_EQ(id(), first);
  EXPECT_FALSE(host_flag->load());
  auto lines = logs.short_lines();
  EXPECT_EQ(count_equal(lines,
                        "WARN velmora_host::gamestream_host: GameStream session 7 shared video subscriber skipped 3 "
                        "frame(s); requesting IDR"),
            1u);
}

}  // namespace
}  // namespace gamestream_host
