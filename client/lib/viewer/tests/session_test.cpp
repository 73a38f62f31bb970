#include "logging/setup.h"  // before Qt

#include "remote_session_service.h"

#include <gtest/gtest.h>

#include "viewer_context.h"
#include "viewer_fakes.h"

namespace app {
namespace {

using namespace app::testing;

class SessionTest : public ::testing::Test {
 protected:
  Clock clock;
  void advance(std::int64_t ms) { testing::advance(clock, ms); }
  std::int64_t now() const { return clock.nowMs(); }
  void SetUp() override {
    clock.pause();
    sig = std::make_shared<FakeSignaling>();
    peers = std::make_shared<FakePeerFactory>(&events);
    ctx = std::make_unique<ViewerContext>(clock);
    ctx->signaling = sig;
    ctx->peers = peers;
    ctx->settings = [this] { return settings; };
    ctx->directConnect = [this](const QString& device, const QString&, const QString&, DirectConnectOptions o) {
      connectCalls.push_back({now(), device, o});
      if (answer) return answer(o);
      return failedStep<QString>(base::Err("Connection failed"));
    };
    session = std::make_shared<RemoteSessionNotifier>("host-1", *ctx);
  }
  void TearDown() override {
    for (auto& ch : channels) ch->closing.resolve();
    peers->releaseAll();
    if (session) session->dispose();
    drainMicrotasks();
    session.reset();
    drainMicrotasks();
    EXPECT_EQ(clock.pendingCount(), 0) << "a timer outlived the test";
  }

  std::shared_ptr<FakePeer> peer(std::size_t i) { return peers->made.at(i); }
  void connectAndDrain() {
    session->connect();
    drainMicrotasks();
    ASSERT_FALSE(peers->made.empty());
  }
  QJsonObject offerFrom(const QString& from, const QString& sdp = offerSdp(),
                        std::optional<QString> cid = std::nullopt) {
    QJsonObject p{{"sdp", sdp}, {"from_id", from}, {"target_id", "viewer-1"}};
    if (cid) p["connection_id"] = *cid;
    return message("SdpOffer", p);
  }
  QJsonObject candidateFrom(const QString& from, int n, std::optional<QString> cid = std::nullopt) {
    QJsonObject p{{"candidate", QString("candidate:%1 1 udp 1 10.0.0.1 %2 typ host").arg(n).arg(1000 + n)},
                  {"sdp_mid", "0"},
                  {"sdp_m_line_index", 0},
                  {"from_id", from}};
    if (cid) p["connection_id"] = *cid;
    return message("IceCandidate", p);
  }

  struct Call {
    std::int64_t at;
    QString device;
    DirectConnectOptions options;
  };
  EventLog events;
  std::shared_ptr<FakeSignaling> sig;
  std::shared_ptr<FakePeerFactory> peers;
  std::unique_ptr<ViewerContext> ctx;
  ViewerSettings settings;
  std::shared_ptr<RemoteSessionNotifier> session;
  std::vector<Call> connectCalls;
  std::function<Future<base::Result<QString>>(const DirectConnectOptions&)> answer;
  std::vector<std::shared_ptr<FakeChannel>> channels;
};

TEST_F(SessionTest, HeldBackOfferIsAnsweredOnceAndForgedSendersAreDropped) {
  ServiceLogCapture logs;
  sig->pendingOffers.push_back(offerFrom("host-1"));
  sig->pendingCandidates.push_back(candidateFrom("host-1", 0));
  auto second = session->connect();
  EXPECT_TRUE(second.sameAs(session->connect()));
  drainMicrotasks();
  ASSERT_EQ(peers->made.size(), 1u);
  auto answers = sig->ofType("SdpAnswer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["payload"].toObject()["target_id"].toString(), "host-1");
  EXPECT_FALSE(answers[0]["payload"].toObject().contains("connection_id"));
  ASSERT_EQ(peer(0)->added.size(), 1u);

  // Candidates that arrive while a new offer is applied wait in the chain behind it.
  peer(0)->hangRemote = true;
  sig->deliver(offerFrom("host-1"));
  drainMicrotasks();
  for (int i = 1; i <= 257; ++i) sig->deliver(candidateFrom("host-1", i));
  sig->deliver(candidateFrom("intruder", 999));  // a forged sender never reaches the list
  drainMicrotasks();
  EXPECT_EQ(session->pendingMainCandidates(), 0u);  // the chain still waits in the offer
  peer(0)->hungRemote.resolve(base::ok());
  drainMicrotasks();
  ASSERT_EQ(peer(0)->added.size(), 1u + 257u);
  EXPECT_TRUE(peer(0)->added[1].candidate.startsWith("candidate:1 "));
  EXPECT_TRUE(peer(0)->added.back().candidate.startsWith("candidate:257 "));
  EXPECT_EQ(sig->count("SdpAnswer"), 2);
  EXPECT_TRUE(logs.has("Dropped main ICE candidate from stale/non-session peer intruder (active=host-1)"));

  sig->deliver(offerFrom("intruder"));
  drainMicrotasks();
  EXPECT_EQ(sig->count("SdpAnswer"), 2);
  EXPECT_TRUE(logs.has("Dropped main offer from stale/non-session peer intruder (active=host-1)"));
}

TEST_F(SessionTest, CandidatesBeforeTheOfferAreBufferedThen257thDropsTheFirst) {
  connectAndDrain();
  for (int i = 1; i <= 257; ++i) sig->deliver(candidateFrom("host-1", i));
  drainMicrotasks();
  EXPECT_EQ(session->pendingMainCandidates(), 256u);
  EXPECT_TRUE(peer(0)->added.empty());
  sig->deliver(offerFrom("host-1"));
  drainMicrotasks();
  ASSERT_EQ(peer(0)->added.size(), 256u);
  EXPECT_TRUE(peer(0)->added.front().candidate.startsWith("candidate:2 "));
  EXPECT_EQ(peer(0)->added.front().sdpMid, QString("0"));
}

TEST_F(SessionTest, HostileOffersEndInTheErrorStateWithTheCheckText) {
  QString nul = offerSdp() + QChar(u'\0');
  QString media33 = "v=0\r\n" + QString("m=video 9 RTP 96\r\n").repeated(33);
  QString huge = offerSdp();
  while (huge.size() < 262145) huge += "a=" + QString(97, u'x') + "\r\n";
  huge = huge.left(262145);
  QString longLine = offerSdp() + "a=" + QString(16383, u'x') + "\r\n";
  struct Case {
    QString sdp;
    QString error;
  } cases[] = {{nul, "Remote SDP contains a NUL byte"},
               {media33, "Remote SDP has too many media sections"},
               {huge, "Remote SDP size is outside the safe limit"},
               {longLine, "Remote SDP line is too long"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.toStdString());
    auto s = std::make_shared<RemoteSessionNotifier>("host-1", *ctx);
    s->connect();
    drainMicrotasks();
    sig->deliver(offerFrom("host-1", c.sdp));
    drainMicrotasks();
    EXPECT_EQ(s->state().status, SessionStatus::error);
    EXPECT_EQ(s->state().errorMessage, "Failed to establish connection: " + c.error);
    EXPECT_TRUE(peers->made.back()->remoteSdp.isEmpty());
    s->dispose();
    drainMicrotasks();
  }
  EXPECT_EQ(sig->count("SdpAnswer"), 0);
}

// The same offers on the file and companion transports: refused before a peer is made for them,
// the main connection untouched.
TEST_F(SessionTest, HostileSideOffersMakeNoPeerAndLeaveTheMainConnection) {
  QString nul = offerSdp() + QChar(u'\0');
  QString media33 = "v=0\r\n" + QString("m=video 9 RTP 96\r\n").repeated(33);
  QString longLine = offerSdp() + "a=" + QString(16383, u'x') + "\r\n";
  connectAndDrain();
  const std::size_t made = peers->made.size();
  for (const QString& side : {QString("file"), QString("data")})
    for (const QString& sdp : {nul, media33, longLine}) {
      SCOPED_TRACE(side.toStdString());
      ServiceLogCapture logs;
      sig->deliver(offerFrom("host-1", sdp, side));
      drainMicrotasks();
      EXPECT_EQ(peers->made.size(), made);
      EXPECT_TRUE(logs.has(side == "file" ? "Failed to negotiate isolated file transport"
                                          : "Failed to negotiate clipboard companion transport"));
    }
  EXPECT_EQ(sig->count("SdpAnswer"), 0);
  EXPECT_FALSE(peer(0)->closed);
  EXPECT_NE(session->state().status, SessionStatus::error);
}

// A peer that cannot be made, or one that refuses a step of the offer, ends the session in the
// error state with the stack's text, and no answer goes out.
TEST_F(SessionTest, APeerThatCannotBeMadeOrRefusesAnOfferStepEndsInTheErrorStateWithItsText) {
  peers->failNext = "no peer connection";
  session->connect();
  drainMicrotasks();
  EXPECT_TRUE(peers->made.empty());
  EXPECT_EQ(session->state().status, SessionStatus::error);
  EXPECT_EQ(session->state().errorMessage, QString("no peer connection"));
  for (const char* step : {"remote", "answer", "local"}) {
    SCOPED_TRACE(step);
    auto s = std::make_shared<RemoteSessionNotifier>("host-1", *ctx);
    s->connect();
    drainMicrotasks();
    ASSERT_FALSE(peers->made.empty());
    peers->made.back()->refuse[step] = std::string("the stack refused ") + step;
    sig->deliver(offerFrom("host-1"));
    drainMicrotasks();
    EXPECT_EQ(s->state().status, SessionStatus::error);
    EXPECT_EQ(s->state().errorMessage, "Failed to establish connection: the stack refused " + QString(step));
    s->dispose();
    drainMicrotasks();
  }
  EXPECT_EQ(sig->count("SdpAnswer"), 0);
}

TEST_F(SessionTest, TwoDisconnectsSendOneDisconnectAndAHungCloseEndsTheWaitAt5Seconds) {
  ServiceLogCapture logs;
  connectAndDrain();
  auto reliable = peer(0)->announce("input-reliable");
  auto file = peer(0)->announce("file");
  reliable->hangClose = true;
  channels = {reliable, file};
  peer(0)->hangClose = true;
  std::int64_t start = now();
  Future<void> first = session->disconnect();
  Future<void> second = session->disconnect();
  EXPECT_TRUE(first.sameAs(second));
  drainMicrotasks();
  EXPECT_EQ(sig->count("Disconnect"), 1);
  EXPECT_EQ(sig->clears, 1);
  EXPECT_EQ(session->state().status, SessionStatus::disconnected);
  // Both channels are asked to close at once; the peer waits for the hung one's 2 s.
  EXPECT_GE(events.indexOf("close channel input-reliable"), 0);
  EXPECT_GE(events.indexOf("close channel file"), 0);
  EXPECT_EQ(events.indexOf("close peer 1"), -1);
  advance(2000);
  EXPECT_GT(events.indexOf("close peer 1"), events.indexOf("close channel file"));
  EXPECT_TRUE(logs.has("Input channel close failed or timed out: "));
  advance(5000 - (now() - start) - 1);
  EXPECT_FALSE(first.done());
  advance(1);
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(logs.has("Connection cleanup timed out"));
  // The clean-up still hangs: a later disconnect shares it and closes nothing twice.
  session->disconnect();
  advance(6000);
  EXPECT_EQ(sig->count("Disconnect"), 2);
  int peerCloses = 0;
  for (const auto& e : events.events) peerCloses += e == "close peer 1" ? 1 : 0;
  EXPECT_EQ(peerCloses, 1);
}

TEST_F(SessionTest, DisposalDuringAHungCleanupKeepsTheTransportsUntilItEnds) {
  connectAndDrain();
  peer(0)->hangClose = true;
  std::weak_ptr<RemoteSessionNotifier> weak = session;
  std::weak_ptr<FakePeer> peerWeak = peer(0);
  session->dispose();
  session->dispose();
  session.reset();
  peers->made.clear();  // the test lets go of the peer as well
  advance(10000);
  ASSERT_FALSE(weak.expired());
  auto held = peerWeak.lock();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->closed);
  held->closing.resolve();
  held.reset();
  drainMicrotasks();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(peerWeak.expired());
}

TEST_F(SessionTest, ReconnectAt5SecondsThenEvery8SecondsTheSeventhFailsWithNoTimerLeft) {
  session->setReconnectInfo("device-7", "1234");
  connectAndDrain();
  std::int64_t start = now();
  peer(0)->onConnectionState(rtc::PeerConnectionState::Disconnected);
  peer(0)->onIceConnectionState(rtc::IceConnectionState::Disconnected);
  drainMicrotasks();
  EXPECT_EQ(session->state().status, SessionStatus::reconnecting);
  advance(60000);
  ASSERT_EQ(connectCalls.size(), 6u);
  for (std::size_t i = 0; i < connectCalls.size(); ++i) {
    EXPECT_EQ(connectCalls[i].at - start, 5000 + 8000 * static_cast<std::int64_t>(i)) << i;
    EXPECT_EQ(connectCalls[i].device, "device-7");
    EXPECT_TRUE(connectCalls[i].options.reuseExistingWebRtcSession);
    EXPECT_EQ(connectCalls[i].options.timeoutMs, 7000);
  }
  EXPECT_EQ(session->state().status, SessionStatus::error);
  EXPECT_EQ(session->state().errorMessage, QString("Reconnection failed — tap to try again"));
  EXPECT_FALSE(session->reconnectTimerArmed());
  EXPECT_FALSE(session->reconnecting());
  advance(30000);
  EXPECT_EQ(connectCalls.size(), 6u);

  std::int64_t retryAt = now();
  session->retryReconnect();
  drainMicrotasks();
  EXPECT_EQ(session->state().status, SessionStatus::reconnecting);
  EXPECT_EQ(session->state().errorMessage, std::nullopt);
  advance(1);
  ASSERT_EQ(connectCalls.size(), 7u);
  EXPECT_LE(connectCalls[6].at - retryAt, 1);
  EXPECT_EQ(session->reconnectAttempts(), 1);
}

TEST_F(SessionTest, ADropWithoutReconnectInfoIsConnectionLost) {
  connectAndDrain();
  sig->deliver(message("PeerDisconnected", QJsonObject{{"peer_id", "someone-else"}}));
  drainMicrotasks();
  EXPECT_EQ(session->state().status, SessionStatus::connecting);
  sig->deliver(message("PeerDisconnected", QJsonObject{{"peer_id", "host-1"}}));
  drainMicrotasks();
  EXPECT_EQ(session->state().status, SessionStatus::error);
  EXPECT_EQ(session->state().errorMessage, QString("Connection lost"));
  EXPECT_FALSE(session->reconnectTimerArmed());
}

TEST_F(SessionTest, WhileReconnectingNothingIsTakenOrSentUntilTheHostIsBoundAgain) {
  ServiceLogCapture logs;
  session->setReconnectInfo("device-7", "");
  Promise<base::Result<QString>> pending;
  answer = [&](const DirectConnectOptions&) { return pending.future(); };
  connectAndDrain();
  peer(0)->onConnectionState(rtc::PeerConnectionState::Failed);
  advance(5000);
  ASSERT_EQ(connectCalls.size(), 1u);
  ASSERT_EQ(peers->made.size(), 2u);
  std::int64_t g = session->generation();
  sig->deliver(offerFrom("host-1"));
  sig->deliver(candidateFrom("host-1", 1));
  sig->deliver(message("PeerDisconnected", QJsonObject{{"peer_id", "host-1"}}));
  drainMicrotasks();
  peer(1)->onIceCandidate(SessionIceCandidate{"candidate:9 1 udp 1 10.0.0.2 9 typ host", QString("0"), 0});
  drainMicrotasks();
  EXPECT_EQ(sig->count("SdpAnswer"), 0);
  EXPECT_EQ(sig->count("IceCandidate"), 0);
  EXPECT_TRUE(peer(1)->added.empty());
  EXPECT_TRUE(
      logs.has(QString("Dropped local ICE while reconnect peer id is not bound (generation=%1)").arg(g).toStdString()));

  connectCalls[0].options.onHostResolved("host-2");
  pending.resolve(base::Result<QString>(QString("host-2")));
  drainMicrotasks();
  EXPECT_EQ(session->hostId(), "host-2");
  EXPECT_TRUE(
      logs.has(QString("Reconnect signaling peer rebound: host-1 -> host-2 (generation=%1)").arg(g).toStdString()));
  peer(1)->onIceCandidate(SessionIceCandidate{"candidate:9 1 udp 1 10.0.0.2 9 typ host", QString("0"), 0});
  sig->deliver(offerFrom("host-2"));
  drainMicrotasks();
  auto sentCandidates = sig->ofType("IceCandidate");
  ASSERT_EQ(sentCandidates.size(), 1u);
  EXPECT_EQ(sentCandidates[0]["payload"].toObject()["target_id"].toString(), "host-2");
  EXPECT_EQ(sig->count("SdpAnswer"), 1);
  peer(1)->onConnectionState(rtc::PeerConnectionState::Connected);
  drainMicrotasks();
  EXPECT_EQ(session->state().status, SessionStatus::connected);
  EXPECT_FALSE(session->reconnecting());
}

TEST_F(SessionTest, SecondFileOfferIsIgnoredWhileOpenAndReplacesOnceClosed) {
  ServiceLogCapture logs;
  settings.stunHosts = {"127.0.0.1", "stun.example"};
  connectAndDrain();
  sig->deliver(offerFrom("host-1", offerSdp(), QString("file")));
  drainMicrotasks();
  ASSERT_EQ(peers->made.size(), 2u);
  // Main and side peers take their STUN servers from the settings.
  for (const SessionPeerConfig& c : peers->configs) {
    EXPECT_EQ(c.stunUrls, (std::vector<std::string>{"stun:127.0.0.1:19302", "stun:stun.example:19302"}));
  }
  auto answers = sig->ofType("SdpAnswer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["payload"].toObject()["connection_id"].toString(), "file");
  auto bulk = peer(1)->announce("file-bulk");
  bulk->open();
  EXPECT_EQ(session->fileChannel(), bulk);

  sig->deliver(offerFrom("host-1", offerSdp(), QString("file")));
  drainMicrotasks();
  EXPECT_EQ(peers->made.size(), 2u);
  EXPECT_TRUE(logs.has("Ignoring duplicate file-transport offer"));

  bulk->close();
  sig->deliver(offerFrom("host-1", offerSdp(), QString("file")));
  drainMicrotasks();
  ASSERT_EQ(peers->made.size(), 3u);
  EXPECT_TRUE(peer(1)->closed);
  EXPECT_EQ(session->filePeer(), peer(2));

  // The main file channel does not replace the open isolated one.
  auto bulk2 = peer(2)->announce("file-bulk");
  bulk2->open();
  peer(0)->announce("file");
  EXPECT_EQ(session->fileChannel(), bulk2);
}

TEST_F(SessionTest, AStuckSideNegotiationTimesOutAfter10SecondsAndTheChainGoesOn) {
  ServiceLogCapture logs;
  connectAndDrain();
  peers->hangNextRemote = true;  // the companion peer never applies its offer
  sig->deliver(offerFrom("host-1", offerSdp(), QString("data")));
  sig->deliver(offerFrom("host-1"));
  drainMicrotasks();
  ASSERT_EQ(peers->made.size(), 2u);
  advance(9999);
  EXPECT_EQ(sig->count("SdpAnswer"), 0);  // the main offer waits its turn behind the stuck one
  advance(1);
  EXPECT_TRUE(logs.has("Failed to negotiate clipboard companion transport."));
  EXPECT_FALSE(session->companionRequested());
  EXPECT_TRUE(peer(1)->closed);
  auto answers = sig->ofType("SdpAnswer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]["payload"].toObject().contains("connection_id"));
  EXPECT_EQ(session->state().status, SessionStatus::connecting);
}

TEST_F(SessionTest, SideTransportErrorsClearOnlyTheirFlagAndLogRequestsLeaveTheSessionAlone) {
  connectAndDrain();
  EXPECT_TRUE(session->startFileTransport().ok());
  EXPECT_TRUE(session->startFileTransport().ok());
  EXPECT_EQ(sig->count("StartFileTransport"), 1);
  sig->deliver(message("Error", QJsonObject{{"message", "Peer not found for STARTFILETRANSPORT"}}));
  QJsonObject logs{{"request_id", "r1"}, {"upload_url", "https://example.test/up"}, {"upload_token", "t"}};
  QJsonObject relayed = logs;
  relayed["from_id"] = "host-1";
  sig->deliver(message("RequestLogs", relayed));
  sig->deliver(message("RequestLogs", logs));
  drainMicrotasks();
  EXPECT_FALSE(session->filePeerRequested());
  EXPECT_EQ(session->state().status, SessionStatus::connecting);
  EXPECT_EQ(session->state().status, SessionStatus::connecting);  // log requests leave the session alone
  EXPECT_TRUE(session->startFileTransport().ok());
  EXPECT_EQ(sig->count("StartFileTransport"), 2);
  sig->deliver(message("Error", QJsonObject{{"message", "Too many requests"}}));
  drainMicrotasks();
  EXPECT_EQ(session->state().status, SessionStatus::error);
  EXPECT_EQ(session->state().errorMessage, QString("Too many requests"));

  session->dispose();
  base::Status disposed = session->startFileTransport();
  EXPECT_FALSE(disposed.ok());
  EXPECT_EQ(disposed.error(), "Remote session is disposed");
}

// The server's log request: the logs go up beside the signaling chain, its outcome is logged;
// a request relayed by a peer, or one lacking a field, uploads nothing; a field of another type
// fails only that message.
TEST_F(SessionTest, AServersLogRequestUploadsTheLogsAndLogsTheOutcome) {
  ServiceLogCapture logs;
  std::vector<QString> uploads;
  std::function<void(const std::optional<QString>&)> pending;
  ctx->uploadDiagnosticLogs = [&](const QString& url, const QString& token, const QString& id,
                                  std::function<void(const std::optional<QString>&)> done) {
    uploads.push_back(url + " " + token + " " + id);
    pending = std::move(done);
  };
  connectAndDrain();
  auto request = [](const QString& id) {
    return QJsonObject{{"request_id", id}, {"upload_url", "https://example.test/up"}, {"upload_token", "t"}};
  };
  QJsonObject relayed = request("r0");
  relayed["from_id"] = "host-1";
  sig->deliver(message("RequestLogs", relayed));
  sig->deliver(message("RequestLogs", QJsonObject{{"request_id", "r0"}, {"upload_url", "https://example.test/up"}}));
  sig->deliver(message("RequestLogs", request("r1")));
  sig->deliver(message("SdpOffer", QJsonObject{{"from_id", "nobody"}}));  // the chain went on at once
  drainMicrotasks();
  EXPECT_EQ(uploads, (std::vector<QString>{"https://example.test/up t r1"}));
  EXPECT_TRUE(logs.has("Ignored RequestLogs relayed from a peer"));
  ASSERT_TRUE(pending);
  pending(std::nullopt);
  EXPECT_TRUE(logs.has("Android diagnostic logs uploaded: r1"));

  sig->deliver(message("RequestLogs", request("r2")));
  drainMicrotasks();
  ASSERT_EQ(uploads.size(), 2u);
  pending(QString("Log upload rejected (403)"));
  EXPECT_TRUE(logs.has("Diagnostic log upload failed: Log upload rejected (403)"));

  QJsonObject typed = request("r3");
  typed["upload_token"] = 7;
  sig->deliver(message("RequestLogs", typed));
  drainMicrotasks();
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(logs.has("Queued signaling message failed"));
  EXPECT_EQ(session->state().status, SessionStatus::connecting);
}

TEST_F(SessionTest, CompanionWaitsForTheClipboardSettingAndAsksOnce) {
  settings.clipboardSync = false;
  session->startCompanionTransport();
  EXPECT_EQ(sig->count("StartDataTransport"), 0);
  settings.clipboardSync = true;
  emit ctx->settingsChanged();
  emit ctx->settingsChanged();
  drainMicrotasks();
  EXPECT_EQ(sig->count("StartDataTransport"), 1);
  EXPECT_EQ(session->generation(), 1);
  // The host answers with the companion offer, which the session takes although it never
  // connected its own main peer.
  sig->deliver(offerFrom("host-1", offerSdp(), QString("data")));
  drainMicrotasks();
  ASSERT_EQ(peers->made.size(), 1u);
  auto clip = peer(0)->announce("clipboard");
  clip->open();
  EXPECT_TRUE(session->clipboardSyncRunning());
  session->stopCompanionTransport();
  drainMicrotasks();
  EXPECT_FALSE(session->clipboardSyncRunning());
  EXPECT_TRUE(peer(0)->closed);
  EXPECT_EQ(session->clipboardPeer(), nullptr);
}

// Video and input over GameStream leave the session without its main channel: Ctrl+Alt+Del and
// restart go on the clipboard companion's channel, which the host takes them on; without that,
// they are not sent and the caller hears so.
TEST_F(SessionTest, MachineRequestsTakeTheCompanionWithoutTheMainChannel) {
  settings.clipboardSync = true;
  session->startCompanionTransport();
  sig->deliver(offerFrom("host-1", offerSdp(), QString("data")));
  drainMicrotasks();
  ASSERT_EQ(peers->made.size(), 1u);
  auto clip = peer(0)->announce("clipboard");
  EXPECT_FALSE(session->sendCtrlAltDel()) << "not open yet";
  clip->open();
  EXPECT_TRUE(session->sendCtrlAltDel());
  EXPECT_TRUE(session->sendRestart());
  EXPECT_EQ(clip->sent, (std::vector<QString>{R"({"type":"sas"})", R"({"type":"restart"})"}));
  session->stopCompanionTransport();
  drainMicrotasks();
  EXPECT_FALSE(session->sendCtrlAltDel());
  EXPECT_FALSE(session->sendRestart());
  EXPECT_EQ(clip->sent.size(), 2u);
}

}  // namespace
}  // namespace app
