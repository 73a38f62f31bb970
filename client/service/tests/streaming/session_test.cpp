// Service state with fakes and the paused clock: peer callbacks, local candidates, pruning, the
// sweeper, the input-sender slot, transfers, companions, teardown and the codec lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "gpu_pipeline/codec_probe.h"
#include "logging/setup.h"
#include "messages/json.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "rtc/asio.h"
#include "streaming/callbacks.h"
#include "streaming/candidates.h"
#include "streaming/hooks.h"
#include "streaming/input_slot.h"
#include "streaming/peers.h"
#include "streaming/pruning.h"
#include "test_support/lines.h"
#include "test_support/temp_dir.h"

namespace streaming {
namespace {

using namespace std::chrono_literals;
const std::string T = "velmora_host::streaming: ";

using test_support::count_equal;

class StreamingTest : public ::testing::Test {
 protected:
  template <class R>
  R run(runtime::Task<R> t) {
    return rt.block_on(std::move(t));
  }
  void run(runtime::Task<void> t) { rt.block_on(std::move(t)); }

  // A signaling client whose writer queue the test reads.
  signaling::SharedSignalingClient client_with_writer() {
    auto c = signaling::make_shared_client("wss://example.invalid", std::nullopt);
    auto [tx, rx] = runtime::mpsc::channel<SignalingMessage>(8);
    run([](signaling::SharedSignalingClient c, runtime::mpsc::Sender<SignalingMessage> tx) -> runtime::Task<void> {
      auto g = co_await c->lock();
      g->writer_tx = std::move(tx);
    }(c, std::move(tx)));
    queue.emplace(std::move(rx));
    return c;
  }
  std::vector<SignalingMessage> sent() {
    std::vector<SignalingMessage> out;
    while (queue) {
      auto r = queue->try_recv();
      if (!r.ok()) break;
      out.push_back(std::move(*r));
    }
    return out;
  }

  base::PausedClock clock;
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::optional<runtime::mpsc::Receiver<SignalingMessage>> queue;
};

// ---- Peer and channel callbacks ----

TEST_F(StreamingTest, ConnectingThenConnectedMarksViewerAndStatus) {
  auto connected = make_flag();
  auto status = std::make_shared<AsyncMutex<host::WebRtcHostStatus>>();
  run(on_peer_connection_state("A", connected, status, rtc::PeerConnectionState::Connecting));
  EXPECT_FALSE(connected->load());
  run(on_peer_connection_state("A", connected, status, rtc::PeerConnectionState::Connected));
  EXPECT_EQ(capture.short_lines(), (std::vector<std::string>{"INFO " + T + "Peer connection state (A): Connecting",
                                                             "INFO " + T + "Peer connection state (A): Connected",
                                                             "INFO " + T + "WebRTC peer connected: A"}));
  EXPECT_TRUE(connected->load());
  EXPECT_TRUE(run(status->lock())->viewer_connected);

  // Failed clears the viewer's flag only.
  capture.sink().clear();
  run(on_peer_connection_state("A", connected, status, rtc::PeerConnectionState::Failed));
  EXPECT_FALSE(connected->load());
  EXPECT_TRUE(run(status->lock())->viewer_connected);
  EXPECT_EQ(count_equal(capture.short_lines(),
                        "WARN " + T + "Peer A disconnected/failed/closed \u2014 marking viewer disconnected"),
            1u);

  // Without a status record Connected sets only the flag.
  run(on_peer_connection_state("B", connected, nullptr, rtc::PeerConnectionState::Connected));
  EXPECT_TRUE(connected->load());
}

// The main loop starts the capture for the first connected viewer; it is woken by Connected, not
// left to find it at its next turn.
TEST_F(StreamingTest, ConnectedWakesTheMainLoop) {
  auto connected = make_flag();
  auto wake = std::make_shared<runtime::Notify>();
  auto waiter =
      rt.spawn([](std::shared_ptr<runtime::Notify> n) -> runtime::Task<void> { co_await n->notified(); }(wake));
  for (auto s : {rtc::PeerConnectionState::New, rtc::PeerConnectionState::Connecting, rtc::PeerConnectionState::Failed})
    run(on_peer_connection_state("A", connected, nullptr, s, wake));
  runtime::testing::settle(rt);
  EXPECT_FALSE(waiter.is_finished());
  run(on_peer_connection_state("A", connected, nullptr, rtc::PeerConnectionState::Connected, wake));
  runtime::testing::settle(rt);
  EXPECT_TRUE(waiter.is_finished());
}

// A viewer can send nothing before it is connected: its silence is counted from the connect,
// so one that took 14 s of its 30 to connect on a busy machine is not pruned a second later.
TEST_F(StreamingTest, ConnectedStartsTheViewersSilenceAfresh) {
  auto connected = make_flag();
  const Instant setup = runtime::Clock::now();
  auto activity = std::make_shared<LastActivity>(setup);
  clock.advance(14s);
  run(on_peer_connection_state("A", connected, nullptr, rtc::PeerConnectionState::Connected, nullptr, activity));
  const int state = static_cast<int>(rtc::PeerConnectionState::Connected);
  auto judged = [&] {
    return judge_viewer(PruneFacts{state, connected->load(), false, setup, activity->read(), 1}, runtime::Clock::now());
  };
  clock.advance(2s);
  EXPECT_FALSE(judged().prune);
  clock.advance(12s);
  EXPECT_FALSE(judged().prune);
  clock.advance(1s);  // 15 s since the connect, with nothing said
  EXPECT_TRUE(judged().activity_stale);
  EXPECT_TRUE(judged().prune);
}

TEST_F(StreamingTest, StateIsLoggedDuringTheInvocationAndWorkWaitsForTheTask) {
  auto connected = make_flag();
  auto task = on_peer_connection_state("A", connected, nullptr, rtc::PeerConnectionState::Connected);
  EXPECT_EQ(capture.short_lines().size(), 1u);
  EXPECT_FALSE(connected->load());
  run(std::move(task));
  EXPECT_TRUE(connected->load());
}

TEST_F(StreamingTest, InputReliableCloseClearsConnectedOnly) {
  auto connected = make_flag(true);
  on_input_reliable_close(connected);
  EXPECT_FALSE(connected->load());
  EXPECT_EQ(capture.short_lines(),
            (std::vector<std::string>{"WARN " + T + "Input data channel closed \u2014 marking viewer disconnected"}));
}

// ---- Local candidates ----

TEST_F(StreamingTest, LocalCandidatesAreCountedAndSentWithMidAndIndex) {
  auto sig = client_with_writer();
  auto total = make_counter();
  auto mine = make_counter();
  struct Case {
    std::optional<std::string> mid;
    std::optional<std::uint16_t> index;
    std::string want_mid;
    std::uint16_t want_index;
  } cases[] = {{std::string(""), std::nullopt, "0", 0}, {std::nullopt, std::nullopt, "0", 0}, {"1", 1, "1", 1}};
  for (const auto& c : cases) {
    run(on_local_ice_candidate(
        "A", rtc::IceCandidateInit{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", c.mid, c.index, "uf"}, sig, total,
        mine));
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    auto& m = std::get<msg::IceCandidate>(out[0]);
    EXPECT_EQ(m.target_id, "A");
    EXPECT_EQ(m.sdp_mid, c.want_mid);
    EXPECT_EQ(m.sdp_m_line_index, c.want_index);
    EXPECT_EQ(m.connection_id, std::nullopt);
    EXPECT_EQ(m.from_id, std::nullopt);
  }
  EXPECT_EQ(total->load(), 3u);
  EXPECT_EQ(mine->load(), 3u);

  // The end of gathering sends, logs and counts nothing.
  capture.sink().clear();
  run(on_local_ice_candidate("A", std::nullopt, sig, total, mine));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(capture.short_lines().empty());
  EXPECT_EQ(total->load(), 3u);
}

TEST_F(StreamingTest, CandidateWithoutWriterIsCountedAndLoggedButNotSent) {
  auto sig = signaling::make_shared_client("wss://example.invalid", std::nullopt);
  auto total = make_counter();
  auto mine = make_counter();
  run(on_local_ice_candidate("A", rtc::IceCandidateInit{"candidate:x", "0", 0, {}}, sig, total, mine));
  EXPECT_EQ(total->load(), 1u);
  EXPECT_EQ(capture.short_lines(),
            (std::vector<std::string>{"INFO " + T + "Sending local ICE candidate to A: candidate:x"}));
}

TEST_F(StreamingTest, OfferSendWithoutWriterFailsAndCompanionOfferCanStartAgain) {
  auto sig = signaling::make_shared_client("wss://example.invalid", std::nullopt);
  auto st = run([](signaling::SharedSignalingClient c) -> runtime::Task<base::Status> {
    auto g = co_await c->lock();
    SignalingMessage m{msg::PeerDisconnected{"A"}};
    co_return co_await send_queued(*g, std::move(m));
  }(sig));
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error(), kNoSignalingWriter);

  auto peer = run(create_companion_peer("A", "data", "clipboard", sig, {{}, rt.executor()}));
  ASSERT_TRUE(peer.ok()) << peer.error();
  auto first = run(send_companion_offer("A", "data", *peer, sig));
  EXPECT_FALSE(first.ok());
  EXPECT_FALSE(peer->offer_started->load()) << "a failed offer lets a later request try again";

  auto live = client_with_writer();
  auto second = run(send_companion_offer("A", "data", *peer, live));
  EXPECT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(peer->offer_started->load());
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  auto& offer = std::get<msg::SdpOffer>(out[0]);
  EXPECT_EQ(offer.connection_id, "data");
  EXPECT_NE(offer.sdp.find("m=application"), std::string::npos);
  peer->peer_connection->close();
}

// ---- Pruning ----

TEST(PruneJudgement, Table) {
  const Instant now = Instant{} + 1000s;
  struct Case {
    const char* what;
    int state;
    bool connected;
    std::chrono::milliseconds idle, age;
    std::uint64_t candidates;
    bool prune, no_candidates;
  } cases[] = {
      {"connected, active 14.9 s ago", 3, true, 14900ms, 500s, 1, false, false},
      {"connected, active 15.0 s ago", 3, true, 15000ms, 500s, 1, true, false},
      {"connecting for 29 s", 2, false, 0ms, 29999ms, 0, false, false},
      {"connecting for 30 s, no candidates", 2, false, 0ms, 30s, 0, true, true},
      {"connecting for 30 s with candidates", 2, false, 0ms, 30s, 4, true, false},
      {"failed a moment after activity", 5, true, 0ms, 1s, 1, true, false},
      {"disconnected", 4, false, 0ms, 1s, 0, true, false},
      {"closed", 6, false, 0ms, 1s, 0, true, false},
      {"old but active", 3, true, 1s, 100000s, 1, false, false},
      {"flag cleared while still Connected, 31 s old", 3, false, 0ms, 31s, 2, true, false},
      {"unknown raw state counts as 0", 9, false, 0ms, 1s, 0, false, false},
  };
  for (const auto& c : cases) {
    PruneFacts f{c.state, c.connected, false, now - c.age, now - c.idle, c.candidates};
    auto v = judge_viewer(f, now);
    EXPECT_EQ(v.prune, c.prune) << c.what;
    EXPECT_EQ(v.no_local_candidates, c.no_candidates) << c.what;
  }
  // An instant in the future is never stale or timed out.
  PruneFacts future{2, false, false, now + 100s, now + 100s, 0};
  EXPECT_FALSE(judge_viewer(future, now).prune);
  // A writer that gave up gets its viewer pruned at once.
  PruneFacts failed{3, false, true, now - 1s, now - 1s, 1};
  EXPECT_TRUE(judge_viewer(failed, now).prune);
}

TEST_F(StreamingTest, ScanReturnsEveryViewerToPruneAndRaisesNoCandidateFlag) {
  ViewerMap viewers;
  auto add = [&](const std::string& id, bool connected, std::chrono::seconds age, std::uint64_t candidates) {
    ViewerSession s;
    s.created_at = base::Clock::steady_now();
    s.last_activity = std::make_shared<LastActivity>(s.created_at);
    s.connected->store(connected);
    s.local_candidate_count->store(candidates);
    viewers.emplace(id, std::move(s));
    (void)age;
  };
  add("fresh", false, 0s, 0);
  add("idle", true, 0s, 3);
  clock.advance(10s);
  add("new", false, 0s, 0);
  clock.advance(20s);  // fresh and idle are 30 s old, new is 20 s old
  viewers.at("idle").last_activity->stamp(base::Clock::steady_now() - 15s);
  viewers.at("fresh").last_activity->stamp(base::Clock::steady_now());

  bool flag = false;
  std::vector<std::string> ids;
  auto it = viewers.begin();
  while (auto id = next_viewer_to_prune(it, viewers.end(), flag)) ids.push_back(*id);
  EXPECT_EQ(ids, (std::vector<std::string>{"fresh", "idle"}));
  EXPECT_TRUE(flag);
  EXPECT_EQ(count_equal(capture.short_lines(),
                        "WARN " + T +
                            "Pruning viewer fresh (pc=Unspecified, connected=false, activity_stale=false, "
                            "connect_timed_out=true, local_candidates=0)"),
            1u);
}

TEST_F(StreamingTest, SweeperExpiresOldImagesAndEndsWithinASecondOfItsCache) {
  auto cache = std::make_shared<ClipboardAssemblies>();
  run([](SharedClipboardAssemblies c) -> runtime::Task<void> {
    auto g = co_await c->entries.lock();
    // The first of two chunks: the transfer waits for the second.
    auto chunk = messages::parse_json_value(
        R"({"type":"clipboard","format":"image_chunk","mime":"image/png","transfer_id":"00000000-0000-4000-8000-000000000001",)"
        R"("chunk_index":0,"chunk_count":2,"total_bytes":2,"data":"AA=="})");
    EXPECT_FALSE(g->add(*chunk, clipboard_assembly_time(base::Clock::steady_now())).error);
  }(cache));
  spawn_clipboard_assembly_sweeper(rt.executor(), cache);
  runtime::testing::settle(rt);
  runtime::testing::advance(rt, 30s);
  EXPECT_EQ(run(cache->entries.lock())->size(), 1u) << "30 s is not older than the time-to-live";
  runtime::testing::advance(rt, 1s);
  EXPECT_EQ(run(cache->entries.lock())->size(), 0u);

  std::weak_ptr<ClipboardAssemblies> weak = cache;
  cache.reset();
  EXPECT_TRUE(weak.expired()) << "the sweeper keeps no strong reference between sweeps";
  runtime::testing::advance(rt, 1s);
  runtime::testing::settle(rt);
  EXPECT_FALSE(runtime::detail::next_deadline(rt.executor())) << "the sweeper ended";
}

// ---- Input sender slot and session end ----

struct FakeSender : InputSender {
  explicit FakeSender(base::Status r = base::ok()) : result(std::move(r)) {}
  base::Status release_all_gamepads() override {
    ++releases;
    return result;
  }
  base::Status result;
  int releases = 0;
};

TEST_F(StreamingTest, ServiceStartsWithTheOpusEncoderAndEmptyAudioMembers) {
  StreamingService service(signaling::make_shared_client("wss://x.invalid", std::nullopt), nullptr, nullptr);
  EXPECT_EQ(capture.short_lines(),
            std::vector<std::string>{"INFO " + T + "Opus encoder initialized: 48kHz, stereo, 128kbps, LowDelay"});
  EXPECT_EQ(service.media.audio.audio_packets.receiver_count(), 0u);
}

TEST_F(StreamingTest, InputSlotSetReplaceClearAndReaderKeepsItsSender) {
  StreamingService service(signaling::make_shared_client("wss://x.invalid", std::nullopt), nullptr, nullptr);
  capture.sink().clear();
  end_session(service);
  EXPECT_TRUE(capture.short_lines().empty()) << "no sender: nothing logged";

  auto a = std::make_shared<FakeSender>();
  std::weak_ptr<FakeSender> weak_a = a;
  set_input_sender(*service.media.input_sender, a);
  auto reader_copy = read_input_sender(*service.media.input_sender);
  a.reset();
  set_input_sender(*service.media.input_sender, std::make_shared<FakeSender>(base::Err("pipe gone")));
  EXPECT_FALSE(weak_a.expired()) << "a reader that copied A still holds it";
  reader_copy.reset();
  EXPECT_TRUE(weak_a.expired());

  end_session(service);
  clear_input_sender(*service.media.input_sender);
  clear_input_sender(*service.media.input_sender);
  EXPECT_EQ(read_input_sender(*service.media.input_sender), nullptr);
  EXPECT_EQ(capture.short_lines(), (std::vector<std::string>{
                                       "INFO " + T + "Input sender configured for streaming service",
                                       "INFO " + T + "Input sender configured for streaming service",
                                       "DEBUG " + T + "gamepad disconnect-all failed: pipe gone",
                                       "INFO " + T + "Input sender cleared",
                                       "INFO " + T + "Input sender cleared",
                                   }));
  auto ok = std::make_shared<FakeSender>();
  set_input_sender(*service.media.input_sender, ok);
  end_session(service);
  EXPECT_EQ(ok->releases, 1);
  EXPECT_EQ(capture.short_lines().back(), "INFO " + T + "Unplugged all virtual gamepads (session end)");
}

// ---- Transfers ----

TEST_F(StreamingTest, CancelViewerTransfersReleasesOnlyThatViewersDownloads) {
  StreamingService service(signaling::make_shared_client("wss://x.invalid", std::nullopt), nullptr, nullptr);
  auto record = [](const char* viewer) {
    auto r = std::make_shared<DownloadRecord>();
    r->viewer_id = viewer;
    return r;
  };
  auto a1 = record("A"), a2 = record("A"), b = record("B");
  run([&]() -> runtime::Task<void> {
    auto g = co_await service.transfers.downloads->lock();
    (*g)["1"] = a1;
    (*g)["2"] = a2;
    (*g)["3"] = b;
  }());
  // One sender waits; the other's signal is stored for its next wait.
  auto waiting =
      rt.spawn([](std::shared_ptr<DownloadRecord> r) -> runtime::Task<void> { co_await r->ack_signal.notified(); }(a1));
  runtime::testing::settle(rt);
  run(cancel_viewer_transfers(service.transfers.downloads, "A"));
  runtime::testing::settle(rt);
  EXPECT_TRUE(waiting.is_finished());
  auto stored =
      rt.spawn([](std::shared_ptr<DownloadRecord> r) -> runtime::Task<void> { co_await r->ack_signal.notified(); }(a2));
  runtime::testing::settle(rt);
  EXPECT_TRUE(stored.is_finished());
  EXPECT_EQ(a1->acked_bytes.load(), UINT64_MAX);
  EXPECT_EQ(a2->acked_bytes.load(), UINT64_MAX);
  EXPECT_EQ(b->acked_bytes.load(), 0u);
  auto left = run(service.transfers.downloads->lock());
  EXPECT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->count("3"));
}

// ---- Companions and teardown ----

class TeardownTest : public StreamingTest {
 protected:
  CompanionPeer companion(const std::string& id, const char* label) {
    auto p = run(create_companion_peer("A", id, label, service.signaling, {{}, rt.executor()},
                                       id == "file" ? CompanionHome{service.tables.file_only_peers, nullptr}
                                                    : CompanionHome{nullptr, service.tables.clipboard_peers}));
    EXPECT_TRUE(p.ok()) << p.error();
    return *p;
  }
  std::shared_ptr<rtc::PeerConnection> main_peer() {
    auto pc = rtc::Api().new_peer_connection({}, rtc::asio_executor(rt.executor()));
    EXPECT_TRUE(pc.ok());
    return *pc;
  }
  void add_session(const std::string& id, bool connected, std::optional<std::uint16_t> port,
                   gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264) {
    ViewerSession s;
    s.peer_connection = main_peer();
    s.connected->store(connected);
    s.direct_reach_port = port;
    s.video_codec = codec;
    s.created_at = base::Clock::steady_now();
    // A media task that waits for ever: the removal aborts it.
    s.tasks.handles.push_back(rt.spawn(runtime::sleep(1h)));
    run([&]() -> runtime::Task<void> {
      auto g = co_await service.tables.viewers->lock();
      g->insert_or_assign(id, std::move(s));
      g.release();
      if (port) {
        auto leases = co_await service.tables.direct_reach_leases->lock();
        leases->insert(*port);
      }
    }());
  }

  std::shared_ptr<AsyncMutex<host::WebRtcHostStatus>> status = std::make_shared<AsyncMutex<host::WebRtcHostStatus>>();
  StreamingService service{signaling::make_shared_client("wss://x.invalid", std::nullopt), status, nullptr};
};

TEST_F(TeardownTest, RemovesEverythingOfTheViewerAndRefreshesTheStatus) {
  test_support::TempDir dir;
  auto partial = dir.path / "part.tmp";
  std::ofstream(partial) << "x";
  run([&]() -> runtime::Task<void> {
    auto g = co_await service.transfers.uploads->lock();
    UploadRecord r{"A", partial, false};
    (*g)["u1"] = std::move(r);
  }());
  add_session("A", true, 47943);
  add_session("B", false, std::nullopt);
  auto file = companion("file", "file-bulk");
  auto clip = companion("data", "clipboard");
  run([&]() -> runtime::Task<void> {
    auto f = co_await service.tables.file_only_peers->lock();
    (*f)["A"] = file;
    f.release();
    auto c = co_await service.tables.clipboard_peers->lock();
    ClipboardCompanion cc(clip);
    (*c)["A"] = std::move(cc);
  }());

  EXPECT_TRUE(run(close_viewer_peers("A", ViewerTeardown::of(service))));
  EXPECT_TRUE(file.peer_connection->closed());
  EXPECT_TRUE(clip.peer_connection->closed());
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_TRUE(run(service.tables.direct_reach_leases->lock())->empty()) << "47943 is free again";
  EXPECT_TRUE(run(service.tables.file_only_peers->lock())->empty());
  EXPECT_TRUE(run(service.tables.clipboard_peers->lock())->empty());
  EXPECT_EQ(count_equal(capture.short_lines(), "INFO " + T + "Viewer A removed"), 1u);
  {
    auto g = run(status->lock());
    EXPECT_FALSE(g->viewer_connected);
    EXPECT_EQ(g->current_viewer_id, "B");
  }
  EXPECT_TRUE(run(close_viewer_peers("B", ViewerTeardown::of(service))));
  EXPECT_EQ(run(status->lock())->current_viewer_id, std::nullopt);
  EXPECT_FALSE(run(close_viewer_peers("nobody", ViewerTeardown::of(service))));
}

TEST_F(TeardownTest, TheLastViewerLeavingIsReported) {
  add_session("A", true, std::nullopt);
  add_session("B", true, std::nullopt);
  int reported = 0;
  auto handles = ViewerTeardown::of(service);
  handles.on_last_viewer_left = [&] { ++reported; };
  EXPECT_TRUE(run(close_viewer_peers("A", handles)));
  EXPECT_EQ(reported, 0);
  EXPECT_TRUE(run(close_viewer_peers("B", handles)));
  EXPECT_EQ(reported, 1);
}

// The service's own hooks reach every teardown made of it (the worker renews the direct file
// server's capability there).
TEST_F(TeardownTest, TheServicesHookHearsTheLastViewerLeave) {
  add_session("A", true, std::nullopt);
  int reported = 0;
  auto hooks = std::make_shared<SessionHooks>();
  hooks->on_last_viewer_left = [&] { ++reported; };
  service.hooks = hooks;
  EXPECT_TRUE(run(close_viewer_peers("A", ViewerTeardown::of(service))));
  EXPECT_EQ(reported, 1);
}

// A file channel's handlers: the hooks' own per channel, else the shared ones, else dropping.
TEST(FileChannelHooks, PerChannelHandlersFallBackToTheSharedOnes) {
  struct Handlers final : FileChannelHandlers {
    runtime::Task<void> on_channel_closed(std::string, DownloadRegistry, UploadRegistry) override { co_return; }
    runtime::Task<void> on_message(std::string, std::weak_ptr<rtc::DataChannel>, rtc::DataChannelMessage) override {
      co_return;
    }
  };
  auto shared = std::make_shared<Handlers>();
  auto own = std::make_shared<Handlers>();
  FileChannelRequest asked{FileChannelKind::OnDemandFileOnly, "v1", std::nullopt, {}};
  SessionHooks none;
  EXPECT_EQ(file_handlers_for(none, asked), file_handlers_or_default(none));
  EXPECT_NE(file_handlers_for(none, asked), nullptr);
  SessionHooks with_shared;
  with_shared.files = shared;
  EXPECT_EQ(file_handlers_for(with_shared, asked), shared);
  with_shared.file_channel_handlers = [&](const FileChannelRequest& r) -> std::shared_ptr<FileChannelHandlers> {
    EXPECT_EQ(r.kind, FileChannelKind::OnDemandFileOnly);
    EXPECT_EQ(r.viewer_id, "v1");
    return own;
  };
  EXPECT_EQ(file_handlers_for(with_shared, asked), own);
  with_shared.file_channel_handlers = [](const FileChannelRequest&) { return std::shared_ptr<FileChannelHandlers>(); };
  EXPECT_EQ(file_handlers_for(with_shared, asked), shared);
}

TEST_F(TeardownTest, TwoConcurrentTeardownsRemoveTheSessionOnce) {
  add_session("A", true, 5000);
  auto first = rt.spawn(close_viewer_peers("A", ViewerTeardown::of(service)));
  auto second = rt.spawn(run_viewer_teardown("A", ViewerTeardown::of(service)));
  auto third = rt.spawn(close_viewer_peers("A", ViewerTeardown::of(service)));
  auto r1 = run(first.join());
  auto r3 = run(third.join());
  ASSERT_TRUE(run(second.join()).ok());
  ASSERT_TRUE(r1.ok() && r3.ok());
  EXPECT_LE(int(*r1) + int(*r3), 1);
  EXPECT_EQ(count_equal(capture.short_lines(), "INFO " + T + "Viewer A removed"), 1u);
}

TEST_F(TeardownTest, RemovedSessionAbortsItsTasks) {
  add_session("A", false, std::nullopt);
  runtime::JoinHandle<void> probe;
  auto done = make_flag();
  run([&]() -> runtime::Task<void> {
    auto g = co_await service.tables.viewers->lock();
    g->at("A").tasks.handles.push_back(rt.spawn([](Flag d) -> runtime::Task<void> {
      co_await runtime::sleep(1h);
      d->store(true);
    }(done)));
  }());
  run(close_viewer_peers("A", ViewerTeardown::of(service)));
  runtime::testing::advance(rt, 2h);
  EXPECT_FALSE(done->load());
}

TEST_F(TeardownTest, FailedOrClosedCompanionIsRetiredButANewerOneStays) {
  auto old_peer = companion("file", "file-bulk");
  run([&]() -> runtime::Task<void> {
    auto g = co_await service.tables.file_only_peers->lock();
    (*g)["A"] = old_peer;
  }());
  run(on_companion_state_change("A", "file", rtc::PeerConnectionState::Failed,
                                CompanionHome{service.tables.file_only_peers, nullptr}, old_peer.peer_connection));
  EXPECT_TRUE(run(service.tables.file_only_peers->lock())->empty());
  EXPECT_TRUE(old_peer.peer_connection->closed());
  EXPECT_EQ(count_equal(capture.short_lines(), "INFO " + T + "file-only peer connection state (A): Failed"), 1u);

  auto newer = companion("data", "clipboard");
  run([&]() -> runtime::Task<void> {
    auto g = co_await service.tables.clipboard_peers->lock();
    ClipboardCompanion cc(newer);
    (*g)["A"] = std::move(cc);
  }());
  auto stale = companion("data", "clipboard");
  run(on_companion_state_change("A", "data", rtc::PeerConnectionState::Closed,
                                CompanionHome{nullptr, service.tables.clipboard_peers}, stale.peer_connection));
  EXPECT_EQ(run(service.tables.clipboard_peers->lock())->size(), 1u);
  EXPECT_FALSE(newer.peer_connection->closed());
  // Its own close reports Closed once more through the installed handler.
  EXPECT_GE(count_equal(capture.short_lines(), "INFO " + T + "data-only peer connection state (A): Closed"), 1u);
  newer.peer_connection->close();
}

TEST_F(TeardownTest, SetupReusesALiveFileOnlyPeer) {
  auto existing = companion("file", "file-bulk");
  run([&]() -> runtime::Task<void> {
    auto g = co_await service.tables.file_only_peers->lock();
    (*g)["A"] = existing;
  }());
  auto got = run(file_only_peer_for_setup("A", service.tables.file_only_peers, service.signaling, {{}, rt.executor()}));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->reused);
  EXPECT_EQ(got->peer.peer_connection, existing.peer_connection);
  existing.peer_connection->close();
  auto fresh =
      run(file_only_peer_for_setup("A", service.tables.file_only_peers, service.signaling, {{}, rt.executor()}));
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->reused);
  EXPECT_EQ(fresh->peer.channel->label(), "file-bulk");
  fresh->peer.peer_connection->close();
}

TEST_F(TeardownTest, PeerSuppliedIdsAreLoggedEscaped) {
  add_session("evil\nINFO forged\x1b[2J", false, std::nullopt);
  run(close_viewer_peers("evil\nINFO forged\x1b[2J", ViewerTeardown::of(service)));
  auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  bool found = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\n'), std::string::npos);
    EXPECT_EQ(l.find('\x1b'), std::string::npos);
    if (l.find("Viewer evil\\nINFO forged\\x1b[2J removed") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

// The only test that touches the process-wide selection: its lock lasts for the process.
TEST_F(TeardownTest, H264LockWaitsForSessionsOfAnotherCodec) {
  auto& sel = gpu_pipeline::process_codec_selection();
  ASSERT_FALSE(sel.h264_locked());
  add_session("hevc", true, std::nullopt, gpu_pipeline::VideoCodec::H265);
  run(lock_h264_for_later_sessions(service.tables.viewers, service.setup.h264_for_new_sessions));
  EXPECT_EQ(video_codec_for_setup(service), gpu_pipeline::VideoCodec::H264) << "later set-ups offer H.264";
  EXPECT_FALSE(sel.h264_locked()) << "the running capture keeps the codec its viewer negotiated";
  run(close_viewer_peers("hevc", ViewerTeardown::of(service)));
  EXPECT_TRUE(sel.h264_locked()) << "with no such session left the capture follows";
}

}  // namespace
}  // namespace streaming
