// The viewer set-up, answers, candidates and companion transports with real peer connections on
// loopback: a peer of our own WebRTC stack plays the viewer and the test carries the signaling.
// Also the registration run against a scripted WebSocket server.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <iostream>
#include <regex>
#include <sstream>

#include "logging/setup.h"
#include "messages/json.h"
#include "rtc/asio.h"
#include "runtime/runtime.h"
#include "streaming/dispatch.h"
#include "streaming/hooks.h"
#include "streaming/registration.h"
#include "streaming/setup.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/rtc_peer.h"

namespace streaming {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
const std::string T = "velmora_host::streaming: ";

std::size_t count_of(const std::vector<std::string>& lines, const std::string& l) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), l));
}

// The answer with its video section's codecs replaced by VP8 alone.
std::string refuse_video_codec(const std::string& sdp) {
  std::string out;
  bool in_video = false;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      in_video = line.rfind("m=video", 0) == 0;
      if (in_video) {
        std::istringstream f(line);
        std::string m, port, proto;
        f >> m >> port >> proto;
        out += m + " " + port + " " + proto + " 127\r\na=rtpmap:127 VP8/90000\r\n";
        continue;
      }
    }
    if (in_video &&
        (line.rfind("a=rtpmap:", 0) == 0 || line.rfind("a=fmtp:", 0) == 0 || line.rfind("a=rtcp-fb:", 0) == 0))
      continue;
    out += line + "\r\n";
  }
  return out;
}

// A viewer made of our own stack; its local candidates are kept for the test to send. What its
// handlers fill lives apart from it, reached through a weak reference: the stack still runs
// handlers after close() (events already queued, a gathering that goes on), and by then the
// peer itself, a local of the test, is gone.
struct ViewerPeer {
  struct Seen {
    std::mutex mu;
    std::vector<rtc::IceCandidateInit> candidates;
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    std::vector<std::string> opened;
  };

  explicit ViewerPeer(runtime::Executor ex) {
    auto made = rtc::Api::with_defaults().new_peer_connection({}, rtc::asio_executor(ex));
    if (!made.ok()) throw std::runtime_error(std::string(made.error()));
    pc = *made;
    std::weak_ptr<Seen> weak = seen;
    pc->on_ice_candidate([weak](std::optional<rtc::IceCandidateInit> c) {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard l(s->mu);
      if (c && !c->candidate.empty()) s->candidates.push_back(*c);
    });
    pc->on_data_channel([weak](std::shared_ptr<rtc::DataChannel> ch) {
      auto s = weak.lock();
      if (!s) return;
      ch->on_open([weak, label = ch->label()] {
        auto s2 = weak.lock();
        if (!s2) return;
        std::lock_guard l2(s2->mu);
        s2->opened.push_back(label);
      });
      std::lock_guard l(s->mu);
      s->channels.push_back(std::move(ch));
    });
  }
  ~ViewerPeer() { pc->close(); }
  // Answers the offer; the answer's SDP.
  std::string answer(const std::string& offer) {
    auto d = rtc::SessionDescription::offer(offer);
    if (!d.ok() || !test_support::set_remote(*pc, *d).ok()) return {};
    auto a = test_support::create_answer(*pc);
    if (!a.ok()) return {};
    std::string sdp = a->sdp;
    if (!test_support::set_local(*pc, std::move(*a)).ok()) return {};
    return sdp;
  }
  bool has_candidates() {
    std::lock_guard l(seen->mu);
    return !seen->candidates.empty();
  }
  std::vector<rtc::IceCandidateInit> take_candidates() {
    std::lock_guard l(seen->mu);
    return std::exchange(seen->candidates, {});
  }
  bool has_open(const std::string& label) {
    std::lock_guard l(seen->mu);
    return std::find(seen->opened.begin(), seen->opened.end(), label) != seen->opened.end();
  }
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<rtc::PeerConnection> pc;
};

class ViewerSessionTest : public ::testing::Test {
 protected:
  ViewerSessionTest() {
    auto [tx, rx] = runtime::mpsc::channel<SignalingMessage>(256);
    queue.emplace(std::move(rx));
    auto client = signaling::make_shared_client("https://relay.example", std::string("tok"));
    rt.block_on(
        [](signaling::SharedSignalingClient c, runtime::mpsc::Sender<SignalingMessage> tx) -> runtime::Task<void> {
          auto g = co_await c->lock();
          g->writer_tx = std::move(tx);
        }(client, tx));
    service = std::make_shared<StreamingService>(client, nullptr, nullptr);
    hooks = std::make_shared<SessionHooks>();
    hooks->ice_servers = [] { return std::vector<rtc::IceServer>{}; };
    hooks->prepare_direct_reach = [this]() -> runtime::Task<DirectReachPtr> { co_return reach; };
    hooks->select_codec = [](std::string_view) {};
    service->hooks = hooks;
  }
  ~ViewerSessionTest() override {
    if (HasFailure())
      for (const auto& l : capture.short_lines()) std::cerr << l.substr(0, 300) << "\n";
    rt.block_on([](SharedViewers v) -> runtime::Task<void> {
      std::map<std::string, ViewerSession> gone;
      {
        auto g = co_await v->lock();
        gone.swap(*g);
      }
      for (auto& [id, s] : gone)
        if (s.peer_connection) s.peer_connection->close();
    }(service->tables.viewers));
  }

  SessionContext ctx() { return SessionContext::of(*service, rt.executor(), "https://relay.example"); }
  void dispatch(SignalingMessage m) { rt.block_on(dispatch_signaling_message(std::move(m), ctx())); }
  base::Status setup(const std::string& id) { return rt.block_on(setup_viewer_session(id, "name-" + id, service)); }
  // Everything queued so far; host candidates are kept aside by connection id.
  std::vector<SignalingMessage> sent() {
    std::vector<SignalingMessage> out;
    for (;;) {
      auto r = queue->try_recv();
      if (!r.ok()) break;
      if (auto* c = std::get_if<msg::IceCandidate>(&*r)) {
        host_candidates[c->target_id.value_or("") + "/" + c->connection_id.value_or("")].push_back(*c);
        continue;
      }
      out.push_back(std::move(*r));
    }
    return out;
  }
  std::vector<msg::SdpOffer> offers() {
    std::vector<msg::SdpOffer> out;
    for (auto& m : sent())
      if (auto* o = std::get_if<msg::SdpOffer>(&m)) out.push_back(*o);
    return out;
  }
  // Carries candidates both ways until `done` holds.
  bool trickle(ViewerPeer& viewer, const std::string& viewer_id, std::optional<std::string> connection_id,
               const std::function<bool()>& done) {
    const std::string key = viewer_id + "/" + connection_id.value_or("");
    return eventually(
        [&] {
          (void)sent();
          for (auto& c : std::exchange(host_candidates[key], {})) {
            rtc::IceCandidateInit init{c.candidate, c.sdp_mid, c.sdp_m_line_index, std::nullopt};
            viewer.pc->add_ice_candidate(init, [](base::Status) {});
          }
          for (auto& c : viewer.take_candidates()) {
            dispatch(
                msg::IceCandidate{std::nullopt, c.candidate, c.sdp_mid, c.sdp_mline_index, connection_id, viewer_id});
          }
          return done();
        },
        20s, 20ms);
  }
  template <class F>
  auto with_session(const std::string& id, F f) {
    return rt.block_on(
        [](SharedViewers v, std::string id, F f) -> runtime::Task<decltype(f(std::declval<ViewerSession*>()))> {
          auto g = co_await v->lock();
          auto it = g->find(id);
          co_return f(it == g->end() ? nullptr : &it->second);
        }(service->tables.viewers, id, std::move(f)));
  }
  std::size_t queued_for(const std::string& id) {
    auto q = with_session(id, [](ViewerSession* s) { return s ? s->pending_ice_candidates : PendingCandidates{}; });
    return q ? rt.block_on(q->lock())->size() : 0;
  }

  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::optional<runtime::mpsc::Receiver<SignalingMessage>> queue;
  std::map<std::string, std::vector<msg::IceCandidate>> host_candidates;
  std::shared_ptr<StreamingService> service;
  std::shared_ptr<SessionHooks> hooks;
  DirectReachPtr reach;
};

TEST_F(ViewerSessionTest, OneOfferAndOnlyTheSendersOwnAnswerAndCandidatesReachItsPeer) {
  ASSERT_TRUE(setup("A").ok());
  auto o = offers();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].target_id, "A");
  EXPECT_EQ(o[0].connection_id, std::nullopt);
  EXPECT_EQ(o[0].from_id, std::nullopt);
  EXPECT_TRUE(service->media.keyframe_request->load());
  EXPECT_EQ(with_session("A", [](ViewerSession* s) { return s ? s->tasks.handles.size() : 0u; }), 4u);
  // A second set-up for the same viewer does nothing.
  ASSERT_TRUE(setup("A").ok());
  EXPECT_TRUE(offers().empty());
  EXPECT_EQ(count_of(capture.short_lines(), "INFO " + T + "Viewer A already has a session; skipping"), 1u);

  ViewerPeer viewer(rt.executor());
  ViewerPeer intruder(rt.executor());
  const std::string answer = viewer.answer(o[0].sdp);
  ASSERT_FALSE(answer.empty());
  const std::string forged = intruder.answer(o[0].sdp);
  ASSERT_FALSE(forged.empty());
  // Another client's answer and candidates, and ones with no sender, go nowhere.
  dispatch(msg::SdpAnswer{std::nullopt, forged, std::nullopt, std::string("B")});
  dispatch(msg::SdpAnswer{std::nullopt, forged, std::nullopt, std::nullopt});
  dispatch(msg::IceCandidate{std::nullopt, "candidate:1 1 udp 1 10.9.9.9 9 typ host", std::string("0"), 0, std::nullopt,
                             std::string("B")});
  auto pc = with_session("A", [](ViewerSession* s) { return s->peer_connection; });
  EXPECT_FALSE(pc->remote_description());
  EXPECT_EQ(queued_for("A"), 0u);
  EXPECT_EQ(count_of(capture.short_lines(), "WARN " + T + "SDP answer with no matching viewer (from_id=Some(\"B\"))"),
            1u);
  EXPECT_EQ(count_of(capture.short_lines(), "WARN " + T + "SDP answer with no matching viewer (from_id=None)"), 1u);

  // The viewer's own candidates before its answer are queued, then applied with it.
  auto connected = with_session("A", [](ViewerSession* s) { return s->connected; });
  ASSERT_TRUE(eventually([&] { return viewer.has_candidates(); }, 10s));
  for (auto& c : viewer.take_candidates())
    dispatch(
        msg::IceCandidate{std::nullopt, c.candidate, c.sdp_mid, c.sdp_mline_index, std::nullopt, std::string("A")});
  const std::size_t queued = queued_for("A");
  EXPECT_GT(queued, 0u);
  dispatch(msg::SdpAnswer{std::nullopt, answer, std::nullopt, std::string("A")});
  EXPECT_TRUE(pc->remote_description());
  EXPECT_EQ(queued_for("A"), 0u);
  EXPECT_EQ(
      count_of(capture.short_lines(), "INFO " + T + "Processing " + std::to_string(queued) + " pending ICE candidates"),
      1u);
  EXPECT_TRUE(trickle(viewer, "A", std::nullopt, [&] {
    return connected->load() && viewer.has_open("input-reliable") && viewer.has_open("input-realtime") &&
           viewer.has_open("file");
  }));
}

TEST_F(ViewerSessionTest, CandidatesBeforeTheAnswerAreBoundedAndRoutedByExactConnectionId) {
  ASSERT_TRUE(setup("A").ok());
  (void)sent();
  auto cand = [](int i) {
    return "candidate:" + std::to_string(i) + " 1 udp 1 10.0.0." + std::to_string(i % 250 + 1) + " 9 typ host";
  };
  for (int i = 1; i <= 64; ++i)
    dispatch(msg::IceCandidate{std::nullopt, cand(i), std::string("0"), 0, std::nullopt, std::string("A")});
  // "File" is not "file": the main connection's queue takes it.
  dispatch(
      msg::IceCandidate{std::nullopt, cand(65), std::nullopt, std::nullopt, std::string("File"), std::string("A")});
  auto q = with_session("A", [](ViewerSession* s) { return s->pending_ice_candidates; });
  auto records = *rt.block_on(q->lock());
  ASSERT_EQ(records.size(), 64u);
  EXPECT_NE(records.front().find("candidate:2 "), std::string::npos);
  EXPECT_EQ(records.back(), pending_candidate_record(cand(65), std::nullopt, std::nullopt));
  EXPECT_EQ(count_of(capture.short_lines(), "DEBUG " + T + "ICE candidate queued for A (no remote desc, 64 pending)"),
            2u);

  dispatch(msg::IceCandidate{std::nullopt, std::string(5000, 'c'), std::nullopt, std::nullopt, std::nullopt,
                             std::string("A")});
  EXPECT_EQ(count_of(capture.short_lines(), "WARN " + T + "Dropping oversized ICE candidate for A (5000 bytes)"), 1u);

  // The file-only companion: 4096 bytes are queued, 4097 refused.
  auto file_queue = rt.block_on([](FileOnlyPeers p) -> runtime::Task<PendingCandidates> {
    auto g = co_await p->lock();
    auto it = g->find("A");
    co_return it == g->end() ? nullptr : it->second.pending_ice_candidates;
  }(service->tables.file_only_peers));
  ASSERT_TRUE(file_queue);
  dispatch(msg::IceCandidate{std::nullopt, std::string(4096, 'c'), std::nullopt, std::nullopt, std::string("file"),
                             std::string("A")});
  dispatch(msg::IceCandidate{std::nullopt, std::string(4097, 'c'), std::nullopt, std::nullopt, std::string("file"),
                             std::string("A")});
  dispatch(msg::IceCandidate{std::nullopt, "x", std::nullopt, std::nullopt, std::string("data"), std::string("A")});
  EXPECT_EQ(rt.block_on(file_queue->lock())->size(), 1u);
  auto lines = capture.short_lines();
  EXPECT_EQ(count_of(lines, "WARN " + T + "Failed to route file ICE for A: ICE candidate exceeds 4096 bytes"), 1u);
  EXPECT_EQ(count_of(lines, "DEBUG " + T + "Clipboard companion ICE candidate with no matching viewer; dropping"), 1u);
}

TEST_F(ViewerSessionTest, ARefusedVideoCodecLocksLaterSessionsToH264) {
  ASSERT_TRUE(setup("A").ok());
  auto o = offers();
  ASSERT_EQ(o.size(), 1u);
  ViewerPeer viewer(rt.executor());
  std::string answer = viewer.answer(o[0].sdp);
  ASSERT_FALSE(answer.empty());
  // The viewer's answer names only VP8 for video: the offered H.264 track cannot start.
  answer = refuse_video_codec(answer);
  EXPECT_FALSE(service->setup.h264_for_new_sessions->load());
  dispatch(msg::SdpAnswer{std::nullopt, answer, std::nullopt, std::string("A")});
  auto lines = capture.short_lines();
  bool refused = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("ERROR " + T + "Failed to set remote description: ", 0) == 0 && codec_refused(l);
  });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(service->setup.h264_for_new_sessions->load());
}

TEST_F(ViewerSessionTest, AnOfferThatCannotBeSentLeavesNoRecordAndFreesThePort) {
  // A free local port stands for the mapped one.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io,
                                     boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto r = std::make_shared<DirectReach>();
  r->external_address = "198.51.100.7";
  r->ports = {port};
  r->local_ipv4 = boost::asio::ip::make_address_v4("127.0.0.1");
  reach = r;
  queue->close();
  auto st = setup("A");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(with_session("A", [](ViewerSession* s) { return s != nullptr; }), false);
  EXPECT_TRUE(rt.block_on(service->tables.direct_reach_leases->lock())->empty());
  auto lines = capture.short_lines();
  EXPECT_EQ(count_of(lines, "INFO " + T + "Viewer A using direct-reach port " + std::to_string(port)), 1u);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("ERROR " + T + "Failed to create/send offer for A: ", 0) == 0;
  }));
}

TEST_F(ViewerSessionTest, CompanionTransportsAreOfferedOnceAndTheClipboardChannelOpens) {
  ASSERT_TRUE(setup("A").ok());
  auto main_offer = offers();
  ASSERT_EQ(main_offer.size(), 1u);
  dispatch(msg::StartDataTransport{"A", std::string("A")});
  dispatch(msg::StartDataTransport{"A", std::nullopt});
  dispatch(msg::StartDataTransport{"A", std::string("B")});
  auto o = offers();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].target_id, "A");
  EXPECT_EQ(o[0].connection_id, "data");
  auto lines = capture.short_lines();
  EXPECT_EQ(count_of(lines, "DEBUG " + T + "Clipboard companion offer was already started for A"), 1u);
  EXPECT_EQ(count_of(lines, "INFO " + T + "Started clipboard companion transport for A"), 2u);

  ViewerPeer viewer(rt.executor());
  const std::string answer = viewer.answer(o[0].sdp);
  ASSERT_FALSE(answer.empty());
  dispatch(msg::SdpAnswer{std::nullopt, answer, std::string("data"), std::string("A")});
  EXPECT_EQ(count_of(capture.short_lines(), "INFO " + T + "Clipboard companion remote description set for A"), 1u);
  EXPECT_TRUE(trickle(viewer, "A", std::string("data"), [&] { return viewer.has_open("clipboard"); }));

  // A pending viewer without a session gets its file-only offer; a stranger nothing.
  {
    auto g = rt.block_on(service->tables.pending_viewers->lock());
    g->push_back(PendingViewer{"P", "p", false});
  }
  dispatch(msg::StartFileTransport{"P", std::nullopt});
  dispatch(msg::StartFileTransport{"S", std::nullopt});
  o = offers();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].target_id, "P");
  EXPECT_EQ(o[0].connection_id, "file");
  dispatch(msg::StartFileTransport{"P", std::nullopt});
  EXPECT_TRUE(offers().empty());
  rt.block_on([](FileOnlyPeers p, ClipboardPeers c) -> runtime::Task<void> {
    auto g = co_await p->lock();
    for (auto& [id, peer] : *g) peer.peer_connection->close();
    auto h = co_await c->lock();
    for (auto& [id, peer] : *h) peer.peer_connection->close();
  }(service->tables.file_only_peers, service->tables.clipboard_peers));
}

// A companion's retirement takes out only its own entry: when its connection is already gone, the
// viewer's entry is a newer companion and stays, on either map.
TEST(CompanionRetirement, AGoneConnectionLeavesTheNewerCompanion) {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto make_pc = [&] {
    auto pc = rtc::Api().new_peer_connection({}, rtc::asio_executor(rt.executor()));
    EXPECT_TRUE(pc.ok());
    return *pc;
  };
  auto files = std::make_shared<AsyncMutex<std::map<std::string, CompanionPeer>>>();
  auto clips = std::make_shared<AsyncMutex<std::map<std::string, ClipboardCompanion>>>();
  auto newer = make_pc();
  auto older = make_pc();
  std::weak_ptr<rtc::PeerConnection> gone;
  {
    auto p = make_pc();
    gone = p;
    p->close();
  }
  ASSERT_TRUE(gone.expired());
  rt.block_on([](FileOnlyPeers f, ClipboardPeers c, std::shared_ptr<rtc::PeerConnection> pc) -> runtime::Task<void> {
    (*co_await f->lock())["A"].peer_connection = pc;
    (*co_await c->lock())["A"].peer_connection = pc;
  }(files, clips, newer));
  for (CompanionHome home : {CompanionHome{files, nullptr}, CompanionHome{nullptr, clips}}) {
    EXPECT_FALSE(rt.block_on(retire_companion(home, "A", gone)));
    EXPECT_FALSE(rt.block_on(retire_companion(home, "A", older)));
  }
  EXPECT_EQ(rt.block_on(files->lock())->size(), 1u);
  EXPECT_EQ(rt.block_on(clips->lock())->size(), 1u);
  EXPECT_FALSE(newer->closed());
  for (CompanionHome home : {CompanionHome{files, nullptr}, CompanionHome{nullptr, clips}})
    EXPECT_TRUE(rt.block_on(retire_companion(home, "A", newer)));
  EXPECT_TRUE(rt.block_on(files->lock())->empty());
  EXPECT_TRUE(rt.block_on(clips->lock())->empty());
  EXPECT_TRUE(newer->closed());
}

// ---- Registration against a scripted server ----

std::string source_dir() { return std::getenv("VELMORA_SOURCE_DIR"); }

TEST(RegistrationRun, RegisteringTwiceLeavesOnePairOfReceiversAndNoExit) {
  logging::ScopedCapture capture{"info"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  test_support::ChildProcess server(
      {"/usr/bin/python3", source_dir() + "/client/service/tests/signaling/ws_server.py"});
  auto port = server.expect("PORT ");
  ASSERT_TRUE(port);
  set_device_identity_loader([] { return std::optional<std::string>("11111111-2222-4333-8444-555555555555"); });
  auto service = std::make_shared<StreamingService>(
      signaling::make_shared_client("http://127.0.0.1:" + *port, std::nullopt), nullptr, nullptr);
  std::vector<std::string> device_ids;
  for (int round = 0; round < 2; ++round) {
    auto st = rt.block_on(run_signaling_receiver(service, "cfg-name", false));
    ASSERT_TRUE(st.ok()) << st.error();
    std::optional<std::string> frame;
    while (auto line = server.read_line(5s)) {
      if (line->rfind("RECV ", 0) == 0 && line->find("RegisterHost") != std::string::npos) {
        frame = line->substr(5);
        break;
      }
    }
    ASSERT_TRUE(frame);
    auto v = messages::parse_json_value(*frame);
    ASSERT_TRUE(v.ok());
    const auto* payload = v->find("payload");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->as_object().size(), 3u) << *frame;  // device_name, device_id, persistent_device_id
    EXPECT_EQ(payload->find("persistent_device_id")->as_string(), "11111111-2222-4333-8444-555555555555");
    EXPECT_EQ(payload->find("device_name")->as_string(), machine_device_name("cfg-name"));
    device_ids.push_back(payload->find("device_id")->as_string());
    EXPECT_TRUE(std::regex_match(device_ids.back(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << device_ids.back();
  }
  EXPECT_NE(device_ids[0], device_ids[1]);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(service->setup.transport_closed->load());
  ASSERT_TRUE(service->priority_receiver_task && service->signaling_receiver_task);
  EXPECT_FALSE(service->priority_receiver_task->is_finished());
  EXPECT_FALSE(service->signaling_receiver_task->is_finished());
  EXPECT_EQ(count_of(capture.short_lines(), "INFO " + T + "Registered as host (will receive connection code)"), 2u);
  set_device_identity_loader(nullptr);
  server.write_line("quit");
}

}  // namespace
}  // namespace streaming
