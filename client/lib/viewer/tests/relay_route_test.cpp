// The connect flow's route choice with every frame through the development relay, on ws and on
// wss: the host is this app's signaling service, advertising GameStream addresses; over TLS the
// relay itself sends the viewer the endpoint built from that advertisement and the host's
// acceptance, and the relay's test hooks forge what the relay would never send. The addresses
// live on lo of the test's own network namespace, where listeners on the two GameStream ports
// note which address each probe reached. The clock is paused, so that expiry bounds are exact.
#include "logging/setup.h"  // before Qt

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "app_test_relay.h"
#include "gamestream_fakes.h"
#include "loopback_ports.h"
#include "connection_manager.h"
#include "connection_service.h"
#include "remote_session_service.h"
#include "session_signaling.h"
#include "signaling_service.h"
#include "viewer_context.h"
#include "viewer_fakes.h"

namespace app {
namespace {

using namespace app::testing;

bool ownNamespace() { return std::getenv("VELMORA_ROUTE_NETNS") != nullptr; }

std::int64_t wallNow(const Clock& clock) { return clock.currentDateTime().toMSecsSinceEpoch(); }

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// Listeners on both GameStream ports of every address of the namespace; each connection is
// noted as the address:port it was made to.
class GameStreamPorts {
 public:
  GameStreamPorts() {
    for (quint16 port : {quint16(47989), quint16(48989)}) {
      auto server = std::make_unique<QTcpServer>();
      ok = server->listen(QHostAddress::AnyIPv4, port) && ok;
      QTcpServer* raw = server.get();
      QObject::connect(raw, &QTcpServer::newConnection, raw, [this, raw] {
        while (QTcpSocket* s = raw->nextPendingConnection()) {
          reached.push_back(s->localAddress().toString() + ":" + QString::number(s->localPort()));
          s->close();
          s->deleteLater();
        }
      });
      servers.push_back(std::move(server));
    }
  }
  bool ok = true;
  QStringList reached;
  std::vector<std::unique_ptr<QTcpServer>> servers;
};

// The host at the relay: accepts every connection request, with a launch token expiring
// `expiresIn` ms from now when the relay authorised GameStream and `grantLaunch` holds (the relay
// then sends the viewer its endpoint); notes the fallback requests.
struct Host {
  Host(const TestRelay& relay, Clock& clock, const GameStreamHostDetails& gs, std::int64_t expiresIn, bool grantLaunch)
      : at(relay, "gs-box", clock, gs) {
    QObject::connect(at.service.get(), &SignalingService::messageReceived, at.service.get(),
                     [this, expiresIn, grantLaunch](const messages::Value& m) {
                       const messages::Value* type = m.find("type");
                       const messages::Value* p = m.find("payload");
                       if (!type || !type->is_string() || !p) return;
                       got.push_back(QString::fromStdString(type->as_string()));
                       auto text = [p](const char* key) {
                         const messages::Value* v = p->find(key);
                         return v && v->is_string() ? QString::fromStdString(v->as_string()) : QString("(none)");
                       };
                       if (type->as_string() == "ConnectionRequest") {
                         viewerId = text("viewer_id");
                         codec = text("codec");
                         const messages::Value* first = p->find("gamestream_first");
                         gameStreamFirst = first && first->is_bool() && first->as_bool();
                         const messages::Value* gs = p->find("gamestream_authorized");
                         authorized = gs && gs->is_bool() && gs->as_bool();
                         const base::Status accepted =
                             authorized && grantLaunch
                                 ? at.service->acceptConnection(viewerId, wallNow(at.clock) + expiresIn,
                                                                at.service->clientId(), QString(43, u'T'))
                                 : at.service->acceptConnection(viewerId, std::nullopt, std::nullopt, std::nullopt);
                         EXPECT_TRUE(accepted.ok()) << accepted.error();
                       } else if (type->as_string() == "StartWebRtcFallback") {
                         fallbacks.push_back(text("viewer_id") + " " + text("reason") + " " + text("codec"));
                       } else if (type->as_string() == "PeerDisconnected") {
                         viewerGone = true;
                       }
                     });
  }
  QString id() const { return at.service->clientId(); }
  int count(const QString& type) const { return static_cast<int>(std::count(got.begin(), got.end(), type)); }

  RelayHost at;
  QStringList got;  // the types of the frames that came, in order
  QString viewerId;
  QString codec;  // as the request carried it
  bool gameStreamFirst = false;
  bool authorized = false;
  bool viewerGone = false;
  QStringList fallbacks;
};

// One viewer: the app's signaling service at the relay, signed in, under the connect flow and
// the connection manager; the WebRTC peers and the GameStream client are scripted.
struct Viewer {
  Viewer(const TestRelay& relay, Clock& clock, ViewerSettings s = {})
      : ports(relay.url(), relay.token()), settings(std::move(s)), clock(clock) {
    ports.preferences->setValue("device_id", "viewer-key");
    service = std::make_unique<SignalingService>(ports.ports, clock);
    ctx.signaling = makeSignalingServiceSession(*service);
    ctx.peers = peers;
    ctx.gameStream = route;
    ctx.settings = [this] { return settings; };
    manager = std::make_shared<ConnectionManagerNotifier>(ctx, [this](const QString& id) {
      auto& s = sessions[id];
      if (!s) s = std::make_shared<RemoteSessionNotifier>(id, ctx);
      return s;
    });
    connector = std::make_unique<ConnectionService>(ctx, [this] { return manager; });
    ctx.directConnect = [this](const QString& device, const QString& pin, const QString& codec,
                               DirectConnectOptions o) {
      return connector->directConnectToDevice(device, pin, codec, std::move(o));
    };
    QObject::connect(service.get(), &SignalingService::messageReceived, service.get(),
                     [this](const messages::Value& m) {
                       const messages::Value* type = m.find("type");
                       if (type && type->is_string()) got.push_back(QString::fromStdString(type->as_string()));
                     });
    ctx.signaling->connect();
    spinUntil([&] { return service->isConnected(); });
    EXPECT_TRUE(ctx.signaling->registerViewer("route-viewer").ok());
    spinUntil([&] { return ctx.signaling->clientId().has_value(); });
  }
  ~Viewer() {
    manager->dispose();
    drainMicrotasks();
    for (auto& [id, s] : sessions) s->dispose();
    peers->releaseAll();
    drainMicrotasks();
  }
  QString id() const { return ctx.signaling->clientId().value_or(QString()); }

  EventLog events;
  TestPorts ports;
  ViewerSettings settings;
  Clock& clock;
  std::unique_ptr<SignalingService> service;
  std::shared_ptr<FakePeerFactory> peers = std::make_shared<FakePeerFactory>(&events);
  std::shared_ptr<FakeGsRoute> route = std::make_shared<FakeGsRoute>(&events, clock);
  ViewerContext ctx{clock};
  std::map<QString, std::shared_ptr<RemoteSessionNotifier>> sessions;
  std::shared_ptr<ConnectionManagerNotifier> manager;
  std::unique_ptr<ConnectionService> connector;
  QStringList got;  // the types of the frames that came
};

class RelayFixture : public ::testing::Test {
 protected:
  Clock clock;
  void advance(std::int64_t ms) { testing::advance(clock, ms); }
  std::int64_t now() const { return clock.nowMs(); }
  explicit RelayFixture(RelayTransport t) : transport(t) {}
  void SetUp() override {
    relay = startTestRelay(transport, ca);
    ASSERT_TRUE(relay && relay->ok()) << (relay ? relay->error() : "no test CA");
    ASSERT_EQ(relay->url().startsWith("https://"), tls());
    clock.pause();
  }
  void TearDown() override {
    relay.reset();
    ca.reset();
  }
  bool tls() const { return transport == RelayTransport::wss; }
  // A frame on the viewer's socket as the relay would send it, through the hook on the relay's
  // own transport.
  void forge(const Viewer& v, const QJsonObject& frame) {
    std::string reply = relay->post(
        "/test/ws/send", compact(QJsonObject{{"client_id", v.id()}, {"text", compact(frame)}}).toStdString());
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
  }
  // Real time for the frames; then the paused clock moves 10 ms at a time until `cond` holds.
  bool runUntil(const std::function<bool()>& cond, std::int64_t clockLimitMs = 3000) {
    std::int64_t start = now();
    while (!spinUntil(cond, 10)) {
      if (now() - start >= clockLimitMs) return false;
      advance(10);
    }
    return true;
  }

  const RelayTransport transport;
  std::unique_ptr<TrustedTestCa> ca;
  std::unique_ptr<TestRelay> relay;
};

class RelayRouteTest : public RelayFixture, public ::testing::WithParamInterface<RelayTransport> {
 protected:
  RelayRouteTest() : RelayFixture(GetParam()) {}
};

enum class Route { gameStream, webRtcAsked, webRtcOnOffer };

struct RouteCase {
  const char* name;
  QStringList addresses;
  QStringList video, audio, control;  // the UDP candidates, index by index
  std::int64_t expiresIn = 60'000;
  std::optional<int> forgedPort;  // the endpoint forged with this port instead of the relay's
  bool endpointFirst = false;     // forged before the request goes out
  Route want = Route::gameStream;
  QString host;  // the chosen GameStream address and port
  int port = 47989;
  std::optional<GameStreamUdpTarget> udp;
  QStringList reached;  // what the probes reached, sorted
};

QJsonObject endpointFrame(const Clock& clock, const RouteCase& c, const QString& hostId) {
  QJsonObject p{{"host_client_id", hostId},
                {"addresses", QJsonArray::fromStringList(c.addresses)},
                {"port", c.forgedPort.value_or(47989)},
                {"certificate_sha256", QString(64, u'c')},
                {"launch_token", QString(43, u'T')},
                {"expires_at_ms", static_cast<double>(wallNow(clock) + c.expiresIn)}};
  if (!c.video.isEmpty())
    p["udp_candidates"] = QJsonObject{{"video", QJsonArray::fromStringList(c.video)},
                                      {"audio", QJsonArray::fromStringList(c.audio)},
                                      {"control", QJsonArray::fromStringList(c.control)}};
  return message("GameStreamEndpoint", p);
}

// Over wss the endpoint chooses the route as the table says; over ws every endpoint, the
// relay's or a forged one, is ignored: nothing is probed and the host's offer ends the call.
TEST_P(RelayRouteTest, TheEndpointChoosesTheRoute) {
  if (!ownNamespace()) GTEST_SKIP() << "needs its own network namespace (root)";
  const RouteCase cases[] = {
      {.name = "a LAN address", .addresses = {"10.0.0.5"}, .host = "10.0.0.5", .reached = {"10.0.0.5:47989"}},
      {.name = "expires now", .addresses = {"10.0.0.5"}, .expiresIn = 0, .want = Route::webRtcOnOffer},
      {.name = "expires in 120,000 ms",
       .addresses = {"10.0.0.5"},
       .expiresIn = 120'000,
       .host = "10.0.0.5",
       .reached = {"10.0.0.5:47989"}},
      {.name = "expires in 120,001 ms", .addresses = {"10.0.0.5"}, .expiresIn = 120'001, .want = Route::webRtcOnOffer},
      {.name = "port 48989", .addresses = {"10.0.0.5"}, .forgedPort = 48989, .want = Route::webRtcOnOffer},
      {.name = "five addresses probe four",
       .addresses = {"10.0.0.6", "10.0.0.5", "10.0.0.5:47989", "10.0.0.7", "10.0.0.8"},
       .host = "10.0.0.6",
       .reached = {"10.0.0.5:47989", "10.0.0.5:47989", "10.0.0.6:47989", "10.0.0.7:47989"}},
      {.name = "public listed before LAN",
       .addresses = {"203.0.113.9", "10.0.0.5"},
       .host = "10.0.0.5",
       .reached = {"10.0.0.5:47989", "203.0.113.9:47989"}},
      {.name = "only public", .addresses = {"203.0.113.9"}, .host = "203.0.113.9", .reached = {"203.0.113.9:47989"}},
      {.name = "an address on port 48989 takes the UDP ports of its block",
       .addresses = {"10.0.0.5:48989"},
       .video = {"10.0.0.5:47998", "10.0.0.5:48998"},
       .audio = {"10.0.0.5:48000", "10.0.0.5:49000"},
       .control = {"10.0.0.5:47999", "10.0.0.5:48999"},
       .host = "10.0.0.5",
       .port = 48989,
       .udp = GameStreamUdpTarget{"10.0.0.5", 48998, 49000, 48999},
       .reached = {"10.0.0.5:48989"}},
      {.name = "nothing reachable, a public UDP target: STUN P2P",
       .addresses = {"10.9.9.9"},
       .video = {"192.168.1.20:47998", "198.51.100.7:5000"},
       .audio = {"192.168.1.20:48000", "198.51.100.7:5002"},
       .control = {"192.168.1.20:47999", "198.51.100.7:5001"},
       .host = "198.51.100.7",
       .udp = GameStreamUdpTarget{"198.51.100.7", 5000, 5002, 5001}},
      {.name = "nothing reachable, private UDP targets only",
       .addresses = {"10.9.9.9"},
       .video = {"192.168.1.20:47998"},
       .audio = {"192.168.1.20:48000"},
       .control = {"192.168.1.20:47999"},
       .want = Route::webRtcAsked},
      {.name = "the endpoint before the result",
       .addresses = {"203.0.113.9"},
       .endpointFirst = true,
       .host = "203.0.113.9",
       .reached = {"203.0.113.9:47989"}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLogCapture logs;
    GameStreamPorts listening;
    ASSERT_TRUE(listening.ok);
    GameStreamHostDetails gs{.running = true, .addresses = c.addresses, .port = 47989, .certSha256 = QString(64, u'c')};
    if (!c.video.isEmpty()) {
      gs.video = c.video;
      gs.audio = c.audio;
      gs.control = c.control;
    }
    // The relay's own endpoint comes only over TLS, and never with a port other than 47989 or
    // before the result: those are forged, and the host grants no launch of its own.
    const bool forged = !tls() || c.forgedPort || c.endpointFirst;
    Host host(*relay, clock, gs, c.expiresIn, !forged);
    ASSERT_FALSE(host.at.deviceId.isEmpty());
    Viewer viewer(*relay, clock);
    ASSERT_FALSE(viewer.id().isEmpty());
    if (c.endpointFirst) forge(viewer, endpointFrame(clock, c, host.id()));
    // Called before the loop runs again: the forged frame is read after the call listens.
    auto call = viewer.connector->directConnectToDevice(host.at.deviceId, "", "h264");
    ASSERT_TRUE(spinUntil([&] { return logs.has("DirectConnectResult success; waiting for GameStream endpoint"); }));
    // The relay's result can reach the viewer before its request reaches the host.
    ASSERT_TRUE(spinUntil([&] { return host.count("ConnectionRequest") == 1; }));
    EXPECT_EQ(host.authorized, tls());
    if (forged && !c.endpointFirst) forge(viewer, endpointFrame(clock, c, host.id()));
    ASSERT_TRUE(spinUntil([&] { return logs.has("Received message: GameStreamEndpoint") || call.done(); }));

    const Route want = tls() ? c.want : Route::webRtcOnOffer;
    if (want == Route::webRtcOnOffer) {
      // The relay's result can reach the viewer before the request reaches the host.
      ASSERT_TRUE(spinUntil([&] { return !host.viewerId.isEmpty(); }));
      EXPECT_TRUE(host.at.service->sendSdpOffer(host.viewerId, offerSdp()).ok());
      ASSERT_TRUE(spinUntil([&] { return call.done(); }));
    } else {
      ASSERT_TRUE(runUntil([&] { return call.done(); }));
    }
    ASSERT_TRUE(call.get().ok()) << call.get().error();
    EXPECT_EQ(call.get().value(), host.id());
    // The listeners take their connections on later turns of the loop.
    if (want == Route::gameStream) spinUntil([&] { return listening.reached.size() >= c.reached.size(); }, 2000);
    std::sort(listening.reached.begin(), listening.reached.end());
    if (want == Route::gameStream) {
      EXPECT_EQ(viewer.manager->state().mode, ConnectionMode::gameStreamDirect);
      ASSERT_FALSE(viewer.route->hosts.empty());
      EXPECT_EQ(viewer.route->hosts.back(), c.host);
      ASSERT_TRUE(viewer.route->current);
      EXPECT_EQ(viewer.route->current->endpointPort, c.port);
      EXPECT_EQ(viewer.route->current->udpTarget, c.udp);
      EXPECT_EQ(viewer.route->current->usesStunP2P, c.reached.isEmpty());
      EXPECT_EQ(listening.reached, c.reached);
    } else {
      EXPECT_EQ(viewer.manager->state().mode, ConnectionMode::webrtcP2P);
      EXPECT_TRUE(viewer.route->hosts.empty());
      EXPECT_TRUE(listening.reached.isEmpty()) << listening.reached.join(' ').toStdString();
    }
    if (want == Route::webRtcAsked) {
      ASSERT_TRUE(spinUntil([&] { return !host.fallbacks.isEmpty(); }));
      EXPECT_EQ(host.fallbacks, QStringList{viewer.id() + " gamestream_endpoint_unavailable h264"});
    } else {
      // What the viewer sent before has reached the host once the relay, taking the viewer's
      // Disconnect after it, tells the host the viewer went.
      ASSERT_TRUE(viewer.ctx.signaling->sendDisconnect().ok());
      ASSERT_TRUE(spinUntil([&] { return host.viewerGone; }));
      EXPECT_TRUE(host.fallbacks.isEmpty()) << host.fallbacks.join('|').toStdString();
    }
  }
}

// The codec the host is asked for follows the settings and the viewer's decoders (a scripted
// list): with GameStream first as asked, else the one WebRTC can decode.
TEST_P(RelayRouteTest, TheRequestCarriesTheCodecTheDecodersAllow) {
  struct Case {
    const char* name;
    QString mode;
    std::vector<QString> decoders;
    QString asked, sent;
    bool gameStreamFirst;
  } cases[] = {
      {"av1 without an av1 decoder", "auto", {"video/H264"}, "av1", "av1", true},
      {"av1 without an av1 decoder, WebRTC only", "webrtc", {"video/H264"}, "av1", "auto", false},
      {"h265 with hevc only", "webrtc", {"video/h264", "video/hevc"}, "h265", "h265", false},
      {"av1 decodable", "webrtc", {"video/AV1"}, "av1", "av1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLogCapture logs;
    Host host(*relay, clock, {}, 0, false);
    ViewerSettings settings;
    settings.connectionMode = c.mode;
    Viewer viewer(*relay, clock, settings);
    viewer.peers->mimeTypes = c.decoders;
    auto call = viewer.connector->directConnectToDevice(host.at.deviceId, "", c.asked);
    ASSERT_TRUE(spinUntil([&] { return !host.viewerId.isEmpty(); }));
    EXPECT_EQ(host.codec, c.sent);
    EXPECT_EQ(host.gameStreamFirst, c.gameStreamFirst);
    // No GameStream endpoint: the host's offer ends the call on WebRTC.
    EXPECT_TRUE(host.at.service->sendSdpOffer(host.viewerId, offerSdp()).ok());
    ASSERT_TRUE(spinUntil([&] { return call.done(); }));
    EXPECT_EQ(call.get().value(), host.id());
  }
}

// A reconnect through the relay: the host's socket goes and its device signs in again, later,
// under a new id. The first attempt finds the device offline (the relay's result); a local
// candidate of that attempt's peer (as a stack that gathers ahead would give one) is dropped
// with its generation and goes nowhere. The next attempt's result rebinds the session: answer
// and candidates go to the new host.
TEST_P(RelayRouteTest, AReconnectSendsNothingUntilTheRelayNamesTheNewHost) {
  ServiceLogCapture logs;
  ViewerSettings webRtc;
  webRtc.connectionMode = "webrtc";
  auto first = std::make_unique<Host>(*relay, clock, GameStreamHostDetails{}, 0, false);
  const QString device = first->at.deviceId, firstId = first->id();
  Viewer viewer(*relay, clock, webRtc);
  // As the home screen connects: the connect flow, then the session with its reconnect info.
  auto call = viewer.connector->directConnectToDevice(device, "", "h264");
  ASSERT_TRUE(spinUntil([&] { return !first->viewerId.isEmpty(); }));
  EXPECT_TRUE(first->at.service->sendSdpOffer(first->viewerId, offerSdp()).ok());
  ASSERT_TRUE(spinUntil([&] { return call.done() && first->count("SdpAnswer") == 1; }));
  auto session = viewer.sessions.at(firstId);
  session->setReconnectInfo(device, "");
  viewer.peers->made.at(0)->onConnectionState(rtc::PeerConnectionState::Connected);
  drainMicrotasks();
  ASSERT_EQ(session->state().status, SessionStatus::connected);

  first.reset();
  ASSERT_TRUE(spinUntil([&] { return session->state().status == SessionStatus::reconnecting; }));
  advance(5000);
  ASSERT_TRUE(spinUntil([&] { return logs.has("Reconnect attempt error: Device is offline"); }));
  ASSERT_EQ(viewer.peers->made.size(), 2u);
  const std::int64_t unbound = session->generation();
  viewer.peers->made.at(1)->onIceCandidate(
      SessionIceCandidate{"candidate:1 1 udp 2122260223 10.0.0.5 50000 typ host", QString("0"), 0});
  drainMicrotasks();
  EXPECT_TRUE(logs.has(
      QString("Dropped local ICE while reconnect peer id is not bound (generation=%1)").arg(unbound).toStdString()));

  Host second(*relay, clock, GameStreamHostDetails{}, 0, false);
  ASSERT_EQ(second.at.deviceId, device);
  ASSERT_NE(second.id(), firstId);
  advance(8000);
  ASSERT_EQ(viewer.peers->made.size(), 3u);
  const std::int64_t bound = session->generation();
  ASSERT_TRUE(spinUntil([&] {
    return logs.has(QString("Reconnect signaling peer rebound: %1 -> %2 (generation=%3)")
                        .arg(firstId, second.id())
                        .arg(bound)
                        .toStdString());
  }));
  EXPECT_EQ(session->hostId(), second.id());
  ASSERT_TRUE(spinUntil([&] { return !second.viewerId.isEmpty(); }));
  EXPECT_TRUE(second.at.service->sendSdpOffer(second.viewerId, offerSdp()).ok());
  ASSERT_TRUE(spinUntil([&] { return second.count("SdpAnswer") == 1; }));
  viewer.peers->made.at(2)->onIceCandidate(
      SessionIceCandidate{"candidate:2 1 udp 2122260223 10.0.0.5 50002 typ host", QString("0"), 0});
  ASSERT_TRUE(spinUntil([&] { return second.count("IceCandidate") == 1; }));
  viewer.peers->made.at(2)->onConnectionState(rtc::PeerConnectionState::Connected);
  drainMicrotasks();
  EXPECT_EQ(session->state().status, SessionStatus::connected);
  EXPECT_FALSE(session->reconnecting());
  // Nothing went to the departed host: the relay would have answered that with an Error.
  EXPECT_EQ(std::count(viewer.got.begin(), viewer.got.end(), QString("Error")), 0)
      << viewer.got.join(' ').toStdString();
  auto down = session->disconnect();
  spinUntil([&] { return down.done(); });
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayRouteTest, ::testing::Values(RelayTransport::ws, RelayTransport::wss),
                         [](const auto& info) { return transportName(info.param); });

}  // namespace
}  // namespace app

namespace app {
namespace {

// A probe of the host's advertised loopback address, the endpoint coming from the relay on TLS:
// a refusing port is tried every 100 ms, a silent one in attempts of 500 ms, 2 s in all; then
// the viewer asks the host for WebRTC with the codec it can decode ("av1" was asked, only H.264
// decodes: "auto").
class RelayProbeTest : public RelayFixture {
 protected:
  RelayProbeTest() : RelayFixture(RelayTransport::wss) {}
  // The log line of the probe's end and the clock time it took, stepping the paused clock one
  // ms at a time with the sockets' events taken in between.
  std::pair<bool, std::int64_t> probe(int port, const std::string& outcome) {
    ServiceLogCapture logs;
    const QString address = "127.0.0.1:" + QString::number(port);
    Host host(*relay, clock, {.running = true, .addresses = {address}, .port = 47989, .certSha256 = QString(64, u'c')},
              60'000, true);
    Viewer viewer(*relay, clock);
    auto call = viewer.connector->directConnectToDevice(host.at.deviceId, "", "av1");
    if (!spinUntil([&] { return logs.has("probing 1 address(es)"); })) return {false, 0};
    const std::int64_t start = now();
    const std::string end = "GameStream probe failed for " + address.toStdString() + " after " + outcome;
    while (!logs.has("GameStream probe failed for") && now() - start <= 2100) {
      for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
      advance(1);
    }
    const std::int64_t took = now() - start;
    bool asked = spinUntil([&] { return call.done() && !host.fallbacks.isEmpty(); });
    EXPECT_TRUE(asked);
    if (asked) EXPECT_EQ(host.fallbacks, QStringList{viewer.id() + " gamestream_endpoint_unavailable auto"});
    EXPECT_EQ(host.codec, "av1");
    EXPECT_TRUE(viewer.route->hosts.empty());
    return {logs.has(end), took};
  }
};

TEST_F(RelayProbeTest, ARefusingPortIsRetriedEvery100Ms) {
  QTcpServer gone;
  ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
  const int port = gone.serverPort();
  gone.close();
  EXPECT_EQ(probe(port, "20 attempt(s): Connection refused"), std::make_pair(true, std::int64_t{2000}));
}

TEST_F(RelayProbeTest, ASilentPortGetsAttemptsOf500Ms) {
  FullBacklogPort silent;
  ASSERT_NE(silent.port, 0);
  EXPECT_EQ(probe(silent.port, "4 attempt(s): Connection timed out"), std::make_pair(true, std::int64_t{2000}));
}

}  // namespace
}  // namespace app
