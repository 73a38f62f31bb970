// A session's end: its output closed once (the second close wipes nothing), every output cleared
// at once, and a terminated record reaped exactly five seconds after the terminate, with its
// media peer entry; an active or vanished record is left to its media task.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "gamestream_host/session_teardown.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;

struct Teardown : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<OutputsTable> outputs = std::make_shared<OutputsTable>();

  std::shared_ptr<SessionOutputs> add_output(std::uint32_t id) {
    auto out = std::make_shared<SessionOutputs>();
    out->session_id = id;
    for (auto* half : {&out->video, &out->audio}) {
      auto g = *half->try_lock();
      g->output.video_socket = std::make_shared<stream_output::UdpSocket>(rt.context());
      g->output.audio_sequence = 7;
    }
    (*outputs->try_lock())->emplace(id, out);
    return out;
  }
  static bool wiped(SessionOutputs& out) {
    for (auto* half : {&out.video, &out.audio}) {
      auto g = *half->try_lock();
      if (g->output.video_socket || g->output.audio_sequence != 0) return false;
    }
    return out.closed.load();
  }
};

TEST_F(Teardown, CloseWipesOnceAndASecondCloseFindsNothing) {
  logging::ScopedCapture logs("info");
  auto out = add_output(7);
  auto other = add_output(8);
  EXPECT_FALSE(rt.block_on(close_session_output(*outputs, 99)));
  EXPECT_TRUE(logs.short_lines().empty());

  EXPECT_TRUE(rt.block_on(close_session_output(*outputs, 7)));
  EXPECT_TRUE(wiped(*out));
  // Something the second close would have to wipe again, were it to find the output.
  (*out->video.try_lock())->output.audio_sequence = 3;
  EXPECT_FALSE(rt.block_on(close_session_output(*outputs, 7)));
  EXPECT_EQ((*out->video.try_lock())->output.audio_sequence, 3);
  EXPECT_FALSE(wiped(*other));
  auto lines = logs.short_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO velmora_host::gamestream_host: Closing GameStream output for session 7"),
            1);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Teardown, ClearWipesEveryOutputSilently) {
  logging::ScopedCapture logs("info");
  auto a = add_output(1), b = add_output(2);
  rt.block_on(clear_outputs(*outputs));
  EXPECT_TRUE(wiped(*a));
  EXPECT_TRUE(wiped(*b));
  EXPECT_TRUE((*outputs->try_lock())->empty());
  EXPECT_TRUE(logs.short_lines().empty());
  EXPECT_FALSE(rt.block_on(close_session_output(*outputs, 1)));
}

TEST_F(Teardown, FinishClosesTheOutputAndReleasesTheSession) {
  auto sessions = std::make_shared<SessionTable>();
  auto input = std::make_shared<InputRegistry>();
  auto quality = std::make_shared<QualityRegistry>();
  quality->entries[7] = QualityEntry{.bitrate_kbps = 5000, .fps = 60, .width = 1280, .height = 720};
  auto out = add_output(7);
  rt.block_on(finish_session(input, quality, sessions, outputs, 7));
  EXPECT_TRUE(wiped(*out));
  EXPECT_FALSE(quality->entries.contains(7));
  EXPECT_TRUE((*outputs->try_lock())->empty());
}

TEST_F(Teardown, ReapRemovesOnlyAStillTerminatedRecordAfterFiveSeconds) {
  struct Case {
    const char* name;
    std::optional<SessionState> state;  // none: the record is gone before the reaper looks
    bool removed;
  } cases[] = {
      {"terminated", SessionState::Terminated, true},
      {"active again (a new launch under the id)", SessionState::Active, false},
      {"already removed", std::nullopt, false},
  };
  base::PausedClock clock;
  for (const auto& c : cases) {
    auto sessions = std::make_shared<SessionTable>();
    auto peers = std::make_shared<MediaPeerTable>();
    GameStreamSession s;
    s.session_id = 4;
    s.state = SessionState::Terminated;
    (*sessions->try_lock())->emplace(4, s);
    PeerEntry entry;
    auto video_cell = entry.video;
    video_cell->set(SocketAddress(boost::asio::ip::make_address("10.0.0.2"), 5000));
    peers->insert(4, entry);

    auto task = rt.spawn(reap_terminated_session(sessions, peers, 4));
    runtime::testing::settle(rt);
    {
      auto t = *sessions->try_lock();
      if (!c.state)
        t->erase(4);
      else
        t->at(4).state = *c.state;
    }
    runtime::testing::advance(rt, kReapDelay - 1ms);
    EXPECT_FALSE(task.is_finished()) << c.name;
    if (c.state) EXPECT_TRUE((*sessions->try_lock())->contains(4)) << c.name;
    runtime::testing::advance(rt, 1ms);
    EXPECT_TRUE(task.is_finished()) << c.name;
    EXPECT_EQ((*sessions->try_lock())->contains(4), c.state && !c.removed) << c.name;
    EXPECT_EQ(peers->size(), c.removed ? 0u : 1u) << c.name;
    EXPECT_EQ(video_cell->get().has_value(), !c.removed) << c.name;
  }
}

TEST_F(Teardown, OnlyAnActiveSessionOfTheSameClientAndIpIsAuthorized) {
  using boost::asio::ip::make_address;
  SessionTable sessions;
  GameStreamSession s;
  s.session_id = 1;
  s.client_id = "client-1";
  s.client_address = SocketAddress(make_address("127.0.0.1"), 50000);
  (*sessions.try_lock())->emplace(1, s);
  s.session_id = 2;
  s.client_id = "client-2";
  s.state = SessionState::Terminated;
  (*sessions.try_lock())->emplace(2, s);

  struct Case {
    const char* name;
    const char* peer;
    std::map<std::string, std::string> query;
    bool authorized;
  } cases[] = {
      {"active, same IP, another port", "127.0.0.1", {{"uniqueid", "client-1"}}, true},
      {"another IP", "127.0.0.2", {{"uniqueid", "client-1"}}, false},
      {"IPv6 peer, IPv4 launch", "::ffff:127.0.0.1", {{"uniqueid", "client-1"}}, false},
      {"terminated", "127.0.0.1", {{"uniqueid", "client-2"}}, false},
      {"key is case-sensitive", "127.0.0.1", {{"uniqueID", "client-1"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rt.block_on(is_client_authorized(make_address(c.peer), c.query, sessions)), c.authorized) << c.name;

  // Ids that break the id rule are refused without the table's lock.
  auto held = sessions.try_lock();
  for (const auto& bad : {std::string(129, 'a'), std::string("a/b"), std::string()}) {
    auto answer = rt.spawn(is_client_authorized(make_address("127.0.0.1"), {{"uniqueid", bad}}, sessions));
    runtime::testing::settle(rt);
    ASSERT_TRUE(answer.is_finished()) << bad;
  }
  auto waits =
      rt.spawn(is_client_authorized(make_address("127.0.0.1"), {{"uniqueid", std::string(128, 'a')}}, sessions));
  runtime::testing::settle(rt);
  EXPECT_FALSE(waits.is_finished());
  held.reset();
  runtime::testing::settle(rt);
  EXPECT_TRUE(waits.is_finished());
}

}  // namespace
}  // namespace gamestream_host
