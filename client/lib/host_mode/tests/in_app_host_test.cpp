// Local host mode with fakes for signaling, peers, the screen, injection and the GameStream host:
// admission, the answer and candidates, teardown, the control relay and input injection.
#include <gtest/gtest.h>

#include "app_test_support.h"
#include "messages/json.h"
#include "fake_control_port.h"
#include "in_app_file_service.h"
#include "in_app_host.h"
#include "platform/user_files.h"

#include <QDir>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>

namespace app {
namespace {

using testing::pump;

messages::Value json(const std::string& text) { return messages::parse_json_value(text).value(); }

struct Link final : LocalHostingLink {
  HostState latest;
  std::vector<HostState> published;
  int generation = 1;
  bool stopping = false;
  SessionLifecycleGate life;  // host mode's life, which the host reads the link under
  void publishHostState(HostState s) override {
    latest = s;
    published.push_back(s);
  }
  const HostState& latestHostState() const override { return latest; }
  bool lifecycleCurrent(int g) const override { return g == generation && !stopping; }
  bool stopInProgress() const override { return stopping; }
  void retireLifecycle() override { ++generation; }
};

struct Sent {
  QString type, target, text;
  std::optional<QString> connectionId, launchToken;
  bool accepted = false;
};

struct FakeSignaling final : HostSignaling {
  std::function<void(const messages::Value&)> listener;
  std::vector<Sent> sent;
  QString client = QStringLiteral("host-client");
  bool tls = false;
  bool acceptFails = false;
  std::optional<GameStreamHostDetails> registered;
  Future<base::Status> connect() override { return completedFuture(base::ok()); }
  Future<void> close() override { return completedFuture(); }
  std::function<void()> subscribe(std::function<void(const messages::Value&)> fn) override {
    listener = std::move(fn);
    return [this] { listener = nullptr; };
  }
  QString clientId() const override { return client; }
  bool isTlsProtected() const override { return tls; }
  base::Status registerHost(const QString&, const GameStreamHostDetails& gs) override {
    registered = gs;
    return base::ok();
  }
  base::Status acceptConnection(const QString& id, std::optional<std::int64_t>, const std::optional<QString>&,
                                const std::optional<QString>& token) override {
    if (acceptFails) return base::Err("Not connected to signaling server");
    sent.push_back({"ConnectionResponse", id, {}, {}, token, true});
    return base::ok();
  }
  base::Status rejectConnection(const QString& id) override {
    sent.push_back({"ConnectionResponse", id, {}, {}, {}, false});
    return base::ok();
  }
  base::Status sendSdpOffer(const QString& target, const QString& sdp, const std::optional<QString>& id) override {
    sent.push_back({"SdpOffer", target, sdp, id});
    return base::ok();
  }
  base::Status sendIceCandidate(const QString& target, const QString& c, const std::optional<QString>&,
                                const std::optional<int>&, const std::optional<QString>& id) override {
    sent.push_back({"IceCandidate", target, c, id});
    return base::ok();
  }
  base::Status sendDisconnect() override {
    sent.push_back({"Disconnect"});
    return base::ok();
  }
  base::Status sendGameStreamControlResponse(const QString& target, const QString& requestId, std::int64_t status,
                                             const QString& body) override {
    sent.push_back({"GameStreamControlResponse", target, QString::number(status) + " " + body, requestId});
    return base::ok();
  }
  int count(const QString& type) const {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.type == type; }));
  }
  void deliver(const std::string& text) { listener(json(text)); }
};

struct FakeChannel final : SessionDataChannel {
  QString name;
  rtc::DataChannelInit init;
  rtc::DataChannelState st = rtc::DataChannelState::Open;
  std::vector<QString> texts;
  bool closed = false;
  QString label() const override { return name; }
  rtc::DataChannelState state() const override { return st; }
  base::Status sendText(const QString& t) override {
    texts.push_back(t);
    return base::ok();
  }
  std::uint64_t bufferedAmount() const override { return 0; }
  Future<void> close() override {
    closed = true;
    return completedFuture();
  }
};

struct FakePeer final : SessionPeer {
  std::vector<std::shared_ptr<FakeChannel>> channels;
  std::vector<QString> remoteDescriptions, candidates;
  int tracks = 0;
  bool closed = false;
  bool holdRemote = false;  // set: the next remote description waits for the test
  std::optional<Promise<base::Status>> heldRemote;
  Future<base::Status> setRemoteDescription(rtc::SdpType, const QString& sdp) override {
    remoteDescriptions.push_back(sdp);
    if (std::exchange(holdRemote, false)) return heldRemote.emplace().future();
    return completedFuture(base::ok());
  }
  Future<base::Result<QString>> createAnswer() override { return completedFuture(base::Result<QString>(QString())); }
  Future<base::Status> setLocalDescription(rtc::SdpType, const QString&) override {
    return completedFuture(base::ok());
  }
  Future<base::Status> addIceCandidate(const SessionIceCandidate& c) override {
    candidates.push_back(c.candidate);
    return completedFuture(base::ok());
  }
  Future<void> close() override {
    closed = true;
    return completedFuture();
  }
  Future<base::Result<QString>> createOffer() override {
    return completedFuture(base::Result<QString>(QStringLiteral("v=0\r\nm=video 9 UDP 96\r\n")));
  }
  base::Result<std::shared_ptr<SessionDataChannel>> createDataChannel(const QString& label,
                                                                      const rtc::DataChannelInit& init) override {
    auto ch = std::make_shared<FakeChannel>();
    ch->name = label;
    ch->init = init;
    channels.push_back(ch);
    return std::shared_ptr<SessionDataChannel>(ch);
  }
  std::shared_ptr<FakeChannel> channel(const QString& label) const {
    for (const auto& c : channels)
      if (c->name == label) return c;
    return nullptr;
  }
};

struct FakePeers final : SessionPeerFactory {
  std::vector<std::shared_ptr<FakePeer>> made;
  bool failNext = false;
  base::Result<std::shared_ptr<SessionPeer>> create(const SessionPeerConfig&) override {
    if (std::exchange(failNext, false)) return base::Err("no peer");
    made.push_back(std::make_shared<FakePeer>());
    return std::shared_ptr<SessionPeer>(made.back());
  }
  std::vector<QString> videoReceiverMimeTypes() override { return {}; }
};

struct FakeStream final : LocalScreenStream {
  bool connected = false, stopped = false;
  int trackCount() const override { return 1; }
  base::Result<std::vector<QString>> addTracksTo(SessionPeer& peer) override {
    static_cast<FakePeer&>(peer).tracks++;
    return std::vector<QString>{QStringLiteral("video")};
  }
  void setConnected(bool c) override { connected = c; }
  void stop() override { stopped = true; }
};

struct FakeScreen final : ScreenCaptureSource {
  std::vector<ScreenSource> sources = {{QStringLiteral("window:1"), false}, {QStringLiteral("screen:0"), true}};
  std::vector<std::shared_ptr<FakeStream>> opened;
  std::optional<Promise<base::Result<std::shared_ptr<LocalScreenStream>>>> held;  // set: open waits for the test
  bool holdNext = false;
  int fps = 0;
  base::Result<std::vector<ScreenSource>> listSources() override { return sources; }
  Future<base::Result<std::shared_ptr<LocalScreenStream>>> open(const ScreenSource&, int f) override {
    fps = f;
    opened.push_back(std::make_shared<FakeStream>());
    if (holdNext) {
      held.emplace();
      return held->future();
    }
    return completedFuture(base::Result<std::shared_ptr<LocalScreenStream>>(opened.back()));
  }
};

struct FakeInput final : HostInputInjector {
  std::vector<std::string> calls;
  std::pair<int, int> size{1920, 1080};
  void injectMouseMove(int x, int y, bool a) override {
    calls.push_back((a ? "move " : "rel ") + std::to_string(x) + "," + std::to_string(y));
  }
  void injectMouseButton(int b, bool p) override {
    calls.push_back("button " + std::to_string(b) + (p ? " down" : " up"));
  }
  void injectKey(int k, int s, bool p) override {
    calls.push_back("key " + std::to_string(k) + "/" + std::to_string(s) + (p ? " down" : " up"));
  }
  void injectMouseScroll(int n) override { calls.push_back("wheel " + std::to_string(n)); }
  bool injectText(const QString& t) override {
    calls.push_back("text " + t.toStdString());
    return true;
  }
  std::pair<int, int> screenSize() override { return size; }
};

struct FakePower final : HostPowerController {
  int awake = 0;
  bool activateRemoteDisplay() override {
    ++awake;
    return true;
  }
  bool clearRemoteDisplay() override {
    awake = 0;
    return true;
  }
};

struct FakeGameStream final : GameStreamHostController {
  CaptureResponse started = CaptureResponse::failure("Native GameStream host is unavailable");
  CaptureResponse controlReply = CaptureResponse::failure("boom");
  std::vector<std::string> calls;
  Future<CaptureResponse> start(const QString&) override {
    calls.push_back("start");
    return completedFuture(started);
  }
  Future<CaptureResponse> stop() override {
    calls.push_back("stop");
    return completedFuture(CaptureResponse::ok());
  }
  Future<CaptureResponse> authorize(const QString& c, const QString&) override {
    calls.push_back("authorize " + c.toStdString());
    CaptureResponse r = CaptureResponse::ok();
    r.launchToken = "launch-1";
    r.expiresAtMs = 5;
    r.hostId = "h";
    return completedFuture(r);
  }
  Future<CaptureResponse> revoke(const QString& c) override {
    calls.push_back("revoke " + c.toStdString());
    return completedFuture(CaptureResponse::ok());
  }
  Future<CaptureResponse> control(const QString&, const QString& path, const QMap<QString, QString>&) override {
    calls.push_back("control " + path.toStdString());
    return completedFuture(controlReply);
  }
};

struct InAppWorld {
  Clock clock;
  std::shared_ptr<FakeSignaling> signaling = std::make_shared<FakeSignaling>();
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
  std::shared_ptr<FakeGameStream> gameStream = std::make_shared<FakeGameStream>();
  Link link;
  std::shared_ptr<InAppHost> host;

  InAppWorld() {
    InAppHostDeps d;
    d.signaling = signaling;
    d.peers = peers;
    d.screen = screen;
    d.input = input;
    d.power = power;
    d.gameStream = gameStream;
    d.hostName = [] { return QStringLiteral("desk"); };
    d.makeFiles = [this](std::function<SessionDataChannel*()> current) -> std::shared_ptr<HostFileService> {
      return std::make_shared<InAppFileService>(clock, std::move(current), [] { return std::string("/tmp"); });
    };
    host = std::make_shared<InAppHost>(std::move(d));
    host->attach(&link, link.life.ticket());
  }

  void start() {
    Future<bool> s = host->start(link.generation);
    ASSERT_TRUE(pump([&] { return s.done(); }));
    ASSERT_TRUE(s.get());
    signaling->deliver(
        R"({"type":"Registered","payload":{"connection_code":"123456789","client_id":"host-client","device_id":"dev-1"}})");
    settle();
  }
  void settle() {
    drainMicrotasks();
    pump([&] { return host->runningHandlers() == 0; }, std::chrono::milliseconds(2000));
    drainMicrotasks();
  }
  void request(const std::string& viewer, const std::string& extra = "") {
    signaling->deliver(R"({"type":"ConnectionRequest","payload":{"viewer_id":")" + viewer +
                       R"(","viewer_name":"Viewer )" + viewer + "\"" + extra + "}}");
    settle();
  }
  void answer(const std::string& from) {
    signaling->deliver(R"({"type":"SdpAnswer","payload":{"from_id":")" + from +
                       R"(","sdp":"v=0\r\nm=video 9 UDP 96\r\na=mid:0\r\n"}})");
    settle();
  }
  void candidate(const std::string& from, int n) {
    signaling->deliver(R"({"type":"IceCandidate","payload":{"from_id":")" + from + R"(","candidate":"candidate:)" +
                       std::to_string(n) + R"( 1 udp 1 127.0.0.1 9 typ host","sdp_m_line_index":0}})");
  }
  FakePeer& peer() { return *peers->made.back(); }
};

// The host disposed of while its main peer applies the viewer's answer: the answer's step ends
// there (the candidate queued behind it is never added), and once the host is gone its peer's
// and channels' handlers, which the peer still holds, do nothing.
TEST(InAppHost, DisposedMidAnswerItsPeerAndTransportActNoMore) {
  InAppWorld w;
  w.start();
  w.request("v1");
  std::shared_ptr<FakePeer> peer = w.peers->made.back();
  const std::size_t published = w.link.published.size();
  peer->holdRemote = true;
  w.signaling->deliver(
      R"({"type":"SdpAnswer","payload":{"from_id":"v1","sdp":"v=0\r\nm=video 9 UDP 96\r\na=mid:0\r\n"}})");
  w.candidate("v1", 1);
  drainMicrotasks();
  ASSERT_TRUE(peer->heldRemote);
  EXPECT_EQ(w.host->pendingCandidates(), 1);
  w.host->dispose();
  peer->heldRemote->resolve(base::ok());
  drainMicrotasks();
  EXPECT_TRUE(peer->candidates.empty());

  std::weak_ptr<InAppHost> gone = w.host;
  w.host.reset();
  ASSERT_TRUE(pump([&] { return gone.expired(); }));
  const std::size_t inputs = w.input->calls.size(), sent = w.signaling->sent.size();
  peer->onConnectionState(rtc::PeerConnectionState::Connected);
  peer->onConnectionState(rtc::PeerConnectionState::Failed);
  peer->onIceCandidate(
      SessionIceCandidate{QStringLiteral("candidate:1 1 udp 1 127.0.0.1 9 typ host"), QStringLiteral("0"), 0});
  peer->channel("input-reliable")->onTextMessage(R"({"type":"mouseButton","button":0,"pressed":true})");
  peer->channel("file")->onTextMessage(R"({"type":"list","path":"/"})");
  drainMicrotasks();
  EXPECT_EQ(w.input->calls.size(), inputs);
  EXPECT_EQ(w.signaling->sent.size(), sent);
  EXPECT_EQ(w.link.published.size(), published);
}

TEST(InAppHost, RegistersWithoutGameStreamAndAdmitsAViewerWithTheThreeChannelsAndTheScreen) {
  InAppWorld w;
  w.start();
  ASSERT_TRUE(w.signaling->registered);
  EXPECT_FALSE(w.signaling->registered->running);
  EXPECT_EQ(w.gameStream->calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(w.link.latest.status, HostStatus::waiting);
  EXPECT_EQ(w.link.latest.connectionCode, QStringLiteral("123456789"));
  EXPECT_EQ(w.link.latest.deviceId, QStringLiteral("dev-1"));

  w.request("v1");
  ASSERT_EQ(w.peers->made.size(), 1u);
  FakePeer& p = w.peer();
  ASSERT_EQ(p.channels.size(), 3u);
  struct Row {
    const char* label;
    bool ordered;
    std::optional<std::uint16_t> retransmits;
  };
  const Row rows[] = {
      {"input-reliable", true, std::nullopt}, {"input-realtime", false, 0}, {"file", true, std::nullopt}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.channels[i]->name, QString::fromLatin1(rows[i].label));
    EXPECT_EQ(p.channels[i]->init.ordered, rows[i].ordered) << rows[i].label;
    EXPECT_EQ(p.channels[i]->init.max_retransmits, rows[i].retransmits) << rows[i].label;
    EXPECT_EQ(p.channels[i]->init.protocol, "sctp");
    EXPECT_FALSE(p.channels[i]->init.negotiated);
    EXPECT_FALSE(p.channels[i]->init.max_packet_life_time);
  }
  EXPECT_EQ(p.tracks, 1);
  EXPECT_EQ(w.screen->fps, 30);
  ASSERT_EQ(w.signaling->count("ConnectionResponse"), 1);
  EXPECT_TRUE(w.signaling->sent[0].accepted);
  EXPECT_FALSE(w.signaling->sent[0].launchToken);
  EXPECT_EQ(w.signaling->count("SdpOffer"), 1);
  EXPECT_EQ(w.link.latest.status, HostStatus::connecting);
  EXPECT_EQ(w.link.latest.connectedViewerId, QStringLiteral("v1"));
  EXPECT_EQ(w.power->awake, 1);

  p.onConnectionState(rtc::PeerConnectionState::Connected);
  drainMicrotasks();
  EXPECT_EQ(w.link.latest.status, HostStatus::connected);
  EXPECT_TRUE(w.screen->opened.back()->connected);
}

TEST(InAppHost, AdmissionEdgeCases) {
  {  // no viewer id: nothing
    InAppWorld w;
    w.start();
    w.signaling->deliver(R"({"type":"ConnectionRequest","payload":{"viewer_name":"x"}})");
    w.settle();
    EXPECT_TRUE(w.peers->made.empty());
    EXPECT_EQ(w.link.latest.status, HostStatus::waiting);
    EXPECT_TRUE(w.signaling->sent.empty());
  }
  {  // a second viewer replaces the first
    InAppWorld w;
    w.start();
    w.request("v1");
    w.peer().onConnectionState(rtc::PeerConnectionState::Connected);
    drainMicrotasks();
    w.request("v2");
    ASSERT_EQ(w.peers->made.size(), 2u);
    EXPECT_TRUE(w.peers->made[0]->closed);
    EXPECT_TRUE(w.screen->opened[0]->stopped);
    EXPECT_EQ(w.host->activeViewerId(), QStringLiteral("v2"));
    EXPECT_EQ(w.link.latest.connectedViewerId, QStringLiteral("v2"));
    EXPECT_EQ(w.link.latest.status, HostStatus::connecting);
    // The first viewer's late notice must not end the new session.
    w.signaling->deliver(R"({"type":"PeerDisconnected","payload":{"peer_id":"v1"}})");
    w.settle();
    EXPECT_TRUE(w.host->hasPeer());
    EXPECT_FALSE(w.peers->made[1]->closed);
    EXPECT_EQ(w.link.latest.connectedViewerId, QStringLiteral("v2"));
    // The active viewer's notice tears down and keeps the code.
    w.signaling->deliver(R"({"type":"PeerDisconnected","payload":{"peer_id":"v2"}})");
    w.settle();
    EXPECT_FALSE(w.host->hasPeer());
    EXPECT_TRUE(w.peers->made[1]->closed);
    EXPECT_EQ(w.link.latest.status, HostStatus::waiting);
    EXPECT_EQ(w.link.latest.connectionCode, QStringLiteral("123456789"));
  }
  {  // plain signaling: an authorised request gets WebRTC and no authorisation request
    InAppWorld w;
    w.start();
    w.request("v1", R"(,"gamestream_authorized":true,"gamestream_first":true)");
    EXPECT_EQ(w.gameStream->calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(w.signaling->count("SdpOffer"), 1);
  }
  {  // TLS and GameStream-first: launch token, no offer until the fallback
    InAppWorld w;
    w.signaling->tls = true;
    w.start();
    w.request("v1", R"(,"gamestream_authorized":true,"gamestream_first":true)");
    ASSERT_EQ(w.signaling->count("ConnectionResponse"), 1);
    EXPECT_EQ(w.signaling->sent[0].launchToken, QStringLiteral("launch-1"));
    EXPECT_EQ(w.signaling->count("SdpOffer"), 0);
    w.signaling->deliver(R"({"type":"StartWebRtcFallback","payload":{"viewer_id":"other"}})");
    w.settle();
    EXPECT_EQ(w.signaling->count("SdpOffer"), 0);
    w.signaling->deliver(R"({"type":"StartWebRtcFallback","payload":{"viewer_id":"v1","codec":"vp9"}})");
    w.settle();
    EXPECT_EQ(w.gameStream->calls.back(), "revoke v1");
    EXPECT_EQ(w.signaling->count("SdpOffer"), 0);  // unsupported codec: no WebRTC
    w.signaling->deliver(R"({"type":"StartWebRtcFallback","payload":{"viewer_id":"v1","reason":"r"}})");
    w.settle();
    EXPECT_EQ(w.signaling->count("SdpOffer"), 1);
  }
  {  // a second Registered while a viewer is connected: new code, the session untouched
    InAppWorld w;
    w.start();
    w.request("v1");
    w.signaling->deliver(
        R"({"type":"Registered","payload":{"connection_code":"999","client_id":"c2","device_id":"dev-2"}})");
    w.settle();
    EXPECT_EQ(w.link.latest.status, HostStatus::waiting);
    EXPECT_EQ(w.link.latest.connectionCode, QStringLiteral("999"));
    EXPECT_EQ(w.link.latest.deviceId, QStringLiteral("dev-2"));
    EXPECT_TRUE(w.host->hasPeer());
    EXPECT_FALSE(w.peer().closed);
  }
  {  // a viewer gone while the screen is set up gets no offer; nothing is published for it
    InAppWorld w;
    w.start();
    w.screen->holdNext = true;
    w.request("v1");
    w.link.retireLifecycle();
    w.screen->held->resolve(std::shared_ptr<LocalScreenStream>(w.screen->opened.back()));
    w.settle();
    EXPECT_EQ(w.signaling->count("SdpOffer"), 0);
    EXPECT_FALSE(w.host->hasPeer());
    EXPECT_TRUE(w.peers->made[0]->closed);
    EXPECT_EQ(w.link.latest.status, HostStatus::connecting);
  }
  {  // an acceptance that cannot be sent ends the admission: no peer, no offer
    InAppWorld w;
    w.start();
    w.signaling->acceptFails = true;
    w.request("v1");
    EXPECT_TRUE(w.signaling->sent.empty());
    EXPECT_TRUE(w.peers->made.empty());
    EXPECT_EQ(w.host->runningHandlers(), 0);
  }
  {  // messages after the stop began are dropped
    InAppWorld w;
    w.start();
    w.link.stopping = true;
    w.request("v1");
    EXPECT_TRUE(w.peers->made.empty());
    EXPECT_TRUE(w.signaling->sent.empty());
  }
  {  // no screen: the session fails, the camera is never used
    InAppWorld w;
    w.screen->sources = {{QStringLiteral("window:1"), false}};
    w.start();
    w.request("v1");
    EXPECT_EQ(w.link.latest.status, HostStatus::error);
    EXPECT_EQ(w.link.latest.errorMessage, QStringLiteral("Connection failed: No screen sources available"));
    EXPECT_FALSE(w.host->hasPeer());
    EXPECT_TRUE(w.peers->made[0]->closed);
  }
}

TEST(InAppHost, StopEndsTheSessionWithoutPublishingAndClosesSignaling) {
  InAppWorld w;
  w.start();
  w.request("v1");
  w.input->calls.clear();
  const std::size_t published = w.link.published.size();
  w.link.stopping = true;
  w.link.retireLifecycle();
  Future<void> stopped = w.host->stop();
  ASSERT_TRUE(pump([&] { return stopped.done(); }));
  EXPECT_FALSE(w.host->hasPeer());
  EXPECT_TRUE(w.peer().closed);
  EXPECT_TRUE(w.screen->opened.back()->stopped);
  EXPECT_FALSE(w.signaling->listener);  // unsubscribed
  EXPECT_EQ(w.gameStream->calls.back(), "revoke v1");
  EXPECT_NE(std::find(w.gameStream->calls.begin(), w.gameStream->calls.end(), "stop"), w.gameStream->calls.end());
  EXPECT_EQ(w.link.published.size(), published);  // the stop publishes idle itself
  EXPECT_EQ(w.power->awake, 0);
  EXPECT_EQ(w.input->calls.size(), 8u);  // the modifiers are released
}

TEST(InAppHost, TheAnswerCountsOnlyFromTheActiveViewerAndQueuedCandidatesFollowItInOrder) {
  InAppWorld w;
  w.start();
  w.request("v1");
  FakePeer& p = w.peer();
  for (int i = 0; i < 257; ++i) w.candidate("v1", i);
  w.candidate("intruder", 999);
  w.settle();
  EXPECT_EQ(w.host->pendingCandidates(), 256);
  EXPECT_TRUE(p.candidates.empty());

  w.answer("intruder");  // forged: changes nothing
  EXPECT_TRUE(p.remoteDescriptions.empty());
  EXPECT_EQ(w.host->pendingCandidates(), 256);

  w.answer("v1");
  ASSERT_EQ(p.remoteDescriptions.size(), 1u);
  ASSERT_EQ(p.candidates.size(), 256u);
  EXPECT_TRUE(p.candidates.front().startsWith("candidate:1 "));  // the first was pushed out
  EXPECT_TRUE(p.candidates.back().startsWith("candidate:256 "));
  w.answer("v1");  // duplicate
  EXPECT_EQ(p.remoteDescriptions.size(), 1u);
  w.candidate("v1", 1000);
  w.settle();
  EXPECT_TRUE(p.candidates.back().startsWith("candidate:1000 "));
}

TEST(InAppHost, GameStreamFastPathAdvertisesOnlyTheStandardPortWithAFullFingerprint) {
  const std::string hex64(64, 'a');
  struct Row {
    int port;
    std::string fingerprint;
    bool advertised;
  } rows[] = {{47989, hex64, true},
              {48989, hex64, false},
              {47989, hex64.substr(1), false},
              {47989, hex64.substr(1) + "g", false}};
  for (const Row& r : rows) {
    InAppWorld w;
    w.gameStream->started = CaptureResponse::ok();
    w.gameStream->started.port = r.port;
    w.gameStream->started.certificateSha256 = QString::fromStdString(r.fingerprint);
    w.start();
    ASSERT_TRUE(w.signaling->registered);
    EXPECT_EQ(w.signaling->registered->running, r.advertised) << r.port << " " << r.fingerprint;
    EXPECT_EQ(w.gameStream->calls.back() == "stop", !r.advertised);
  }
}

TEST(InAppHost, ControlRequestsAreRelayedOnceWithTheirStatusAndBoundedBody) {
  auto run = [](CaptureResponse reply, const std::string& query = R"({"a":"b"})") {
    InAppWorld w;
    w.start();
    w.request("v1");
    w.gameStream->controlReply = reply;
    w.signaling->sent.clear();
    w.signaling->deliver(
        R"({"type":"GameStreamControlRequest","payload":{"from_id":"v1","request_id":"r1","path":"/serverinfo","query":)" +
        query + "}}");
    w.settle();
    return w.signaling->sent;
  };
  auto sent = run(CaptureResponse::failure("Error"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text,
            QStringLiteral("503 <?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"503\"><error>"
                           "GameStream control request unavailable</error></root>"));
  CaptureResponse ok = CaptureResponse::ok();
  ok.body = QString(65536, 'x');
  sent = run(ok);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "502 " + QString(65536, 'x'));  // no status code: 502 with its own body
  ok.statusCode = 200;
  ok.body = QString(65537, 'x');
  sent = run(ok);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text,
            QStringLiteral("502 <?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"502\"><error>"
                           "GameStream control response was too large</error></root>"));
  EXPECT_TRUE(run(ok, R"({"a":1})").empty());  // a non-text query value is not answered
}

TEST(InAppHost, InputIsInjectedWithTheLedgerAndLeavingReleasesKeysAndButtons) {
  InAppWorld w;
  w.start();
  w.request("v1");
  auto send = [&](const std::string& m) { w.host->handleInputMessage(QString::fromStdString(m)); };
  auto& calls = w.input->calls;
  send(R"({"type":"mouse","action":"move","x":640,"y":360,"screenWidth":1280,"screenHeight":720})");
  EXPECT_EQ(calls.back(), "move 960,540");
  send(R"({"type":"mouse","action":"move","x":640,"y":360,"screenWidth":null,"screenHeight":720})");
  EXPECT_EQ(calls.back(), "move 640,360");
  calls.clear();
  send(R"({"type":"key","keyCode":17,"scanCode":29,"pressed":true,"modifiers":{"ctrl":true}})");
  const std::vector<std::string> first = {"key 0/29 up",    "key 0/42 up",    "key 0/54 up",
                                          "key 0/56 up",    "key 0/57373 up", "key 0/57400 up",
                                          "key 0/57435 up", "key 0/57436 up", "key 17/29 down"};
  EXPECT_EQ(calls, first);
  calls.clear();
  send(R"({"type":"key","keyCode":65,"scanCode":30,"pressed":true,"modifiers":{"ctrl":false}})");
  EXPECT_EQ(calls, (std::vector<std::string>{"key 0/29 up", "key 65/30 down"}));
  calls.clear();
  send(R"({"type":"key","keyCode":17,"vkCode":0,"scanCode":29,"pressed":true,"modifiers":{"ctrl":true}})");
  send(R"({"type":"key","keyCode":17,"scanCode":29,"pressed":false,"modifiers":{"ctrl":false}})");
  EXPECT_EQ(calls, (std::vector<std::string>{"key 17/29 down", "key 17/29 up"}));  // no extra key-up first
  calls.clear();
  send(R"({"type":"scroll","deltaY":100})");
  send(R"({"type":"scroll","deltaY":0})");
  send(R"({"type":"scroll","deltaY":-50})");
  send(R"({"type":"scroll","deltaY":-150})");
  EXPECT_EQ(calls, (std::vector<std::string>{"wheel -1", "wheel 2"}));
  calls.clear();
  send(R"({"type":"mouse","action":"down","button":1})");
  send(R"({"type":"mouse","action":"move","x":1.5,"y":2})");  // fractional: the message fails alone
  send(R"({"type":"mouse","action":"down","button":7})");     // beyond the mouse's buttons: the left one
  EXPECT_EQ(calls, (std::vector<std::string>{"button 1 down", "button 0 down"}));
  send(R"({"type":"key","keyCode":17,"scanCode":29,"pressed":true,"modifiers":{"ctrl":true}})");
  calls.clear();
  w.signaling->deliver(R"({"type":"PeerDisconnected","payload":{"peer_id":"v1"}})");
  w.settle();
  const std::vector<std::string> released = {"key 0/29 up",    "key 0/30 up",    "key 0/42 up",    "key 0/54 up",
                                             "key 0/56 up",    "key 0/57373 up", "key 0/57400 up", "key 0/57435 up",
                                             "key 0/57436 up", "button 0 up",    "button 1 up"};
  EXPECT_EQ(calls, released);
}

TEST(InAppHost, LedgerDrainAndNonObjectModifiers) {
  RemoteInputKeyLedger ledger;
  EXPECT_EQ(ledger.releasesBeforeKey(std::nullopt, true, 0x1E).size(), 8u);
  ledger.record(0x1E, true);
  ledger.record(0x1D, true);
  EXPECT_TRUE(ledger.releasesBeforeKey(std::nullopt, true, 0x20).empty());  // no map: no check
  EXPECT_EQ(ledger.drain(), (std::vector<int>{0x1D, 0x1E, 0x2A, 0x36, 0x38, 0xE01D, 0xE038, 0xE05B, 0xE05C}));
  EXPECT_TRUE(ledger.releaseAllModifiersFirst());
}

TEST(InAppHost, TheFileOnlyTransportTakesTheFileTrafficOnceOpenAndGivesItBack) {
  InAppWorld w;
  w.start();
  w.request("v1");
  FakePeer& main = w.peer();
  auto file = main.channel("file");
  auto ask = [&](FakeChannel& ch) {
    ch.texts.clear();
    ch.onTextMessage(QStringLiteral(R"({"type":"tcp_transfer_info"})"));
    return ch.texts.size();
  };
  EXPECT_EQ(ask(*file), 1u);

  w.peers->failNext = true;  // a failed start keeps `file` served
  w.signaling->deliver(R"({"type":"StartFileTransport","payload":{"viewer_id":"v1"}})");
  w.settle();
  EXPECT_EQ(w.host->fileChannel(), file.get());
  EXPECT_EQ(ask(*file), 1u);

  w.signaling->deliver(R"({"type":"StartFileTransport","payload":{"viewer_id":"other"}})");
  w.settle();
  ASSERT_EQ(w.peers->made.size(), 1u);
  w.signaling->deliver(R"({"type":"StartFileTransport","payload":{"viewer_id":"v1"}})");
  w.settle();
  ASSERT_EQ(w.peers->made.size(), 2u);
  FakePeer& only = *w.peers->made[1];
  ASSERT_EQ(only.channels.size(), 1u);
  auto bulk = only.channel("file-bulk");
  ASSERT_TRUE(bulk);
  EXPECT_EQ(w.signaling->sent.back().type, "SdpOffer");
  EXPECT_EQ(w.signaling->sent.back().connectionId, QStringLiteral("file"));
  EXPECT_EQ(w.host->fileChannel(), file.get());  // not before it opens

  w.signaling->deliver(
      R"({"type":"IceCandidate","payload":{"from_id":"v1","connection_id":"file","candidate":"candidate:7 1 udp 1 127.0.0.1 9 typ host","sdp_m_line_index":0}})");
  w.signaling->deliver(
      R"({"type":"SdpAnswer","payload":{"from_id":"intruder","connection_id":"file","sdp":"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"}})");
  w.settle();
  EXPECT_TRUE(only.remoteDescriptions.empty());
  w.signaling->deliver(
      R"({"type":"SdpAnswer","payload":{"from_id":"v1","connection_id":"file","sdp":"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"}})");
  w.settle();
  EXPECT_EQ(only.remoteDescriptions.size(), 1u);
  EXPECT_EQ(only.candidates, (std::vector<QString>{"candidate:7 1 udp 1 127.0.0.1 9 typ host"}));
  EXPECT_TRUE(main.candidates.empty());

  bulk->onStateChange(rtc::DataChannelState::Open);
  EXPECT_EQ(w.host->fileChannel(), bulk.get());
  EXPECT_EQ(ask(*file), 0u);  // the main peer's channel is no longer served
  EXPECT_EQ(ask(*bulk), 1u);
  bulk->onStateChange(rtc::DataChannelState::Closed);
  EXPECT_EQ(w.host->fileChannel(), file.get());
  EXPECT_EQ(ask(*file), 1u);
}

TEST(GameStreamHostController, OverTheControlPortStartsStopsAndRevokesEvenWhenDisconnected) {
  testing::FakeControlPort port([](const std::string& body) -> std::optional<std::string> {
    if (body.find("RevokeGameStreamClient") != std::string::npos) return std::string(R"("Pong")");
    if (body.find("StartGameStream") != std::string::npos)
      return std::string(R"({"Error":{"message":"GameStream host is disabled"}})");
    if (body == R"("StopGameStream")") return std::string(R"("GameStreamStopped")");
    return std::string(R"({"Error":{"message":"unexpected"}})");
  });
  bool open = false;
  Clock clock;
  auto client = std::make_unique<CaptureServiceClient>(clock, port.port());
  auto controller = makeControlPortGameStreamHostController([&]() -> CaptureServiceClient& { return *client; },
                                                            [&] { return completedFuture(open); });
  auto await = [](Future<CaptureResponse> f) {
    EXPECT_TRUE(pump([&] { return f.done(); }));
    return f.get();
  };
  // No host service: start fails, stop and revoke succeed without sending.
  EXPECT_EQ(await(controller->start("desk")).message, QStringLiteral("Native GameStream host is unavailable"));
  EXPECT_TRUE(await(controller->stop()).success);
  EXPECT_TRUE(await(controller->revoke("v1")).success);
  EXPECT_EQ(await(controller->authorize("v1", "h")).message, QStringLiteral("Not connected"));
  EXPECT_TRUE(port.commands().empty());
  // With the port open a revoke connects first, so a granted right never outlives its viewer.
  open = true;
  EXPECT_TRUE(await(controller->revoke("v1")).success);
  ASSERT_EQ(port.commands().size(), 1u);
  EXPECT_EQ(port.commands()[0], R"({"RevokeGameStreamClient":{"client_id":"v1"}})");
  EXPECT_EQ(await(controller->start("desk")).message, QStringLiteral("GameStream host is disabled"));
  EXPECT_TRUE(await(controller->stop()).success);
  EXPECT_EQ(port.commands().back(), R"("StopGameStream")");
}

TEST(InAppFileService, ListingsAndManagementTakeOnlyAbsolutePathsAndDeleteNeverFollowsALink) {
  QTemporaryDir dir;
  const std::string root = dir.path().toStdString();
  auto channel = std::make_shared<FakeChannel>();
  Clock clock;
  auto files = std::make_shared<InAppFileService>(
      clock, [&] { return channel.get(); }, [root] { return root + "/Desktop"; });
  auto send = [&](const std::string& text) {
    files->handleText(channel.get(), json(text));
    Future<void> f = files->flush();
    ASSERT_TRUE(pump([&] { return f.done(); }));
    drainMicrotasks();
  };
  send(R"({"type":"list_directory","request_id":"r1","path":""})");
  ASSERT_TRUE(pump([&] { return !channel->texts.empty(); }));
  EXPECT_EQ(json(channel->texts.back().toStdString()),
            json(R"({"type":"error","request_id":"r1","error":"Directory not found: "})"));
  // "." is a folder of the app's own, never the viewer's to list.
  send(R"({"type":"list_directory","request_id":"r0","path":"."})");
  ASSERT_TRUE(pump([&] { return channel->texts.size() == 2; }));
  EXPECT_EQ(json(channel->texts.back().toStdString()),
            json(R"({"type":"error","request_id":"r0","error":"Directory not found: ."})"));

  std::filesystem::create_directory(root + "/kept");
  { std::ofstream(root + "/kept/target.txt") << "keep"; }
  std::filesystem::create_symlink(root + "/kept", root + "/link");
  send(R"({"type":"delete","path":")" + root + R"(/link","recursive":true})");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root + "/link")));
  EXPECT_TRUE(std::filesystem::exists(root + "/kept/target.txt"));

  send(R"({"type":"create_directory","path":"relative/dir"})");
  send(R"({"type":"rename","old_path":")" + root + R"(/kept","new_path":"moved"})");
  EXPECT_TRUE(std::filesystem::exists(root + "/kept"));
  EXPECT_FALSE(std::filesystem::exists("relative/dir"));
  send(R"({"type":"rename","old_path":")" + root + R"(/kept","new_path":")" + root + R"(/moved"})");
  EXPECT_TRUE(std::filesystem::exists(root + "/moved/target.txt"));
  channel->texts.clear();
  send(R"({"type":"list_directory","request_id":"r2","path":")" + root + R"("})");
  ASSERT_TRUE(pump([&] { return !channel->texts.empty(); }));
  messages::Value listed = json(channel->texts.back().toStdString());
  EXPECT_EQ(listed.find("type")->as_string(), "list_response");
  ASSERT_TRUE(listed.find("entries") && listed.find("entries")->is_array());
  std::vector<std::string> names;
  for (const auto& e : listed.find("entries")->as_array()) names.push_back(e.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"moved"}));
}

TEST(InAppFileService, ADesktopUploadWithoutADesktopFolderIsRefusedWithTheReason) {
  QTemporaryDir dir;
  const std::string root = dir.path().toStdString();
  { std::ofstream(root + "/plain") << "x"; }
  struct Case {
    const char* why;
    std::function<base::Result<std::string>()> desktop;
    std::string error;
  } cases[] = {
      {"no account", [] { return base::Result<std::string>(base::Err("No user with uid 1000")); },
       "No user with uid 1000"},
      {"a file in its way", [root] { return base::Result<std::string>(root + "/plain/Desktop"); },
       "filesystem error: cannot create directories: Not a directory [" + root + "/plain/Desktop]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto channel = std::make_shared<FakeChannel>();
    Clock clock;
    auto files = std::make_shared<InAppFileService>(
        clock, [&] { return channel.get(); }, c.desktop);
    files->handleText(
        channel.get(),
        json(
            R"({"type":"desktop_upload_start","request_id":"0123abcd-0000-4000-8000-00000000000c","file_name":"d.bin","file_size":1})"));
    ASSERT_TRUE(pump([&] { return !channel->texts.empty(); }));
    messages::Value refused = json(channel->texts.back().toStdString());
    EXPECT_EQ(refused.find("type")->as_string(), "desktop_upload_error");
    EXPECT_EQ(refused.find("error")->as_string(), c.error);
  }
}

// A folder that exists but cannot be read is a failed listing, never an empty folder.
TEST(InAppFileService, AnUnreadableFolderIsAFailedListing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  auto nobody = platform::identity_for_uid(65534);
  if (!nobody.ok()) GTEST_SKIP() << nobody.error();
  QTemporaryDir dir;
  const std::string root = dir.path().toStdString();
  ::chmod(root.c_str(), 0755);
  std::filesystem::create_directory(root + "/locked");
  ::chmod((root + "/locked").c_str(), 0700);
  { std::ofstream(root + "/locked/inside.txt") << "x"; }
  auto channel = std::make_shared<FakeChannel>();
  // The file thread starts with the service and takes the rights of the thread that makes it.
  ASSERT_TRUE(platform::become_fs_user(*nobody).ok());
  Clock clock;
  auto files = std::make_shared<InAppFileService>(
      clock, [&] { return channel.get(); }, [root] { return root; });
  platform::restore_fs_identity();
  files->handleText(channel.get(),
                    json(R"({"type":"list_directory","request_id":"r1","path":")" + root + R"(/locked"})"));
  ASSERT_TRUE(pump([&] { return !channel->texts.empty(); }));
  EXPECT_EQ(
      json(channel->texts.back().toStdString()),
      json(
          R"j({"type":"error","request_id":"r1","error":"Failed to list directory: Permission denied (os error 13)"})j"));
}

TEST(InAppFileService, WorkWaitingForABusyDiskIsBoundedAndAnUploadOverTheBoundFailsCleanly) {
  QTemporaryDir dir;
  const std::string root = dir.path().toStdString();
  auto channel = std::make_shared<FakeChannel>();
  // The Desktop lookup runs on the file thread: holding it there keeps the disk "busy".
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Clock clock;
  auto files = std::make_shared<InAppFileService>(
      clock, [&] { return channel.get(); },
      [root, released] {
        released.wait();
        return root + "/Desktop";
      },
      /*queuedUploadLimit=*/100'000);
  const std::string id = "0123abcd-0000-4000-8000-00000000000a";
  files->handleText(channel.get(),
                    json(R"({"type":"upload_start","transfer_id":")" + id +
                         R"(","file_name":"big.bin","file_size":1000000,"remote_path":")" + root + R"("})"));
  ASSERT_TRUE(pump([&] { return !channel->texts.empty(); }));
  EXPECT_EQ(json(channel->texts.back().toStdString()).find("type")->as_string(), "transfer_start");
  files->handleText(
      channel.get(),
      json(
          R"({"type":"desktop_upload_start","request_id":"0123abcd-0000-4000-8000-00000000000b","file_name":"d.bin","file_size":1})"));

  auto chunk = [&](std::uint32_t index) {
    std::vector<std::uint8_t> frame(id.begin(), id.end());
    const std::uint32_t field = index | 0x80000000u;
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
    frame.resize(40 + 30'000, 0x5a);
    return frame;
  };
  for (std::uint32_t i = 0; i < 6; ++i) files->handleBinary(channel.get(), chunk(i));
  messages::Value failed = json(channel->texts.back().toStdString());
  EXPECT_EQ(failed.find("type")->as_string(), "transfer_error");
  EXPECT_EQ(failed.find("transfer_id")->as_string(), id);
  EXPECT_EQ(failed.find("error")->as_string(), "Upload failed: chunks arrive faster than they can be written");

  // Listings waiting for the disk are capped too; the one over the cap is answered at once.
  channel->texts.clear();
  for (int i = 0; i <= kMaxLocalFileRequests; ++i)
    files->handleText(channel.get(), json(R"({"type":"list_directory","request_id":"l)" + std::to_string(i) +
                                          R"(","path":")" + root + R"("})"));
  ASSERT_EQ(channel->texts.size(), 1u);
  EXPECT_EQ(json(channel->texts[0].toStdString()),
            json(R"({"type":"error","request_id":"l32","error":"Too many file requests in progress"})"));

  release.set_value();
  Future<void> f = files->flush();
  ASSERT_TRUE(pump([&] { return f.done(); }));
  drainMicrotasks();
  // Nothing of the dropped upload is left: no target and no partial file.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Desktop"}));
  auto listed = [&] {
    return std::count_if(channel->texts.begin(), channel->texts.end(), [](const QString& t) {
      return json(t.toStdString()).find("type")->as_string() == "list_response";
    });
  };
  ASSERT_TRUE(pump([&] { return listed() == kMaxLocalFileRequests; }));
  files->handleText(channel.get(), json(R"({"type":"upload_complete","transfer_id":")" + id + R"("})"));
  ASSERT_TRUE(
      pump([&] { return json(channel->texts.back().toStdString()).find("type")->as_string() == "transfer_error"; }));
}

}  // namespace
}  // namespace app
