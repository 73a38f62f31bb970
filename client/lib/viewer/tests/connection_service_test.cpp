#include "logging/setup.h"  // before Qt

#include "connection_service.h"

#include <QJsonArray>

#include <QTcpServer>

#include <gtest/gtest.h>

#include <map>

#include "loopback_ports.h"
#include "test_support/eventually.h"
#include "viewer_world.h"

namespace app {
namespace {

using namespace app::testing;

std::int64_t wallNow(const Clock& clock) { return clock.currentDateTime().toMSecsSinceEpoch(); }

QJsonObject endpointPayload(std::int64_t now) {
  return QJsonObject{{"host_client_id", "host-1"},
                     {"addresses", QJsonArray{"192.168.1.20"}},
                     {"port", 47989},
                     {"certificate_sha256", QString(64, u'A')},
                     {"launch_token", QString(43, u'z')},
                     {"expires_at_ms", static_cast<double>(now + 60000)}};
}

TEST(GameStreamEndpoint, FieldRules) {
  Clock clock;
  clock.pause();
  std::int64_t now = wallNow(clock);
  struct Case {
    const char* name;
    std::function<void(QJsonObject&)> change;
    bool valid;
  } cases[] = {
      {"as sent", [](QJsonObject&) {}, true},
      {"port 48989", [](QJsonObject& p) { p["port"] = 48989; }, false},
      {"expires now", [now](QJsonObject& p) { p["expires_at_ms"] = static_cast<double>(now); }, false},
      {"expires +120000", [now](QJsonObject& p) { p["expires_at_ms"] = static_cast<double>(now + 120000); }, true},
      {"expires +120001", [now](QJsonObject& p) { p["expires_at_ms"] = static_cast<double>(now + 120001); }, false},
      {"host id 129", [](QJsonObject& p) { p["host_client_id"] = QString(129, u'h'); }, false},
      {"host id slash", [](QJsonObject& p) { p["host_client_id"] = "host/1"; }, false},
      {"token 42", [](QJsonObject& p) { p["launch_token"] = QString(42, u'z'); }, false},
      {"token padded", [](QJsonObject& p) { p["launch_token"] = QString(42, u'z') + "="; }, false},
      {"fingerprint 63", [](QJsonObject& p) { p["certificate_sha256"] = QString(63, u'a'); }, false},
      {"no usable address",
       [](QJsonObject& p) {
         p["addresses"] = QJsonArray{"host.example", 7, "10.0.0.1:0", "1.2.3.256"};
       },
       false},
      {"udp candidates never invalid", [](QJsonObject& p) { p["udp_candidates"] = "junk"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QJsonObject p = endpointPayload(now);
    c.change(p);
    EXPECT_EQ(parseDirectGameStreamEndpoint(valueOf(p), now).has_value(), c.valid);
  }
  QJsonObject p = endpointPayload(now);
  p["addresses"] = QJsonArray{"10.0.0.5", 3, "10.0.0.5:47989", "10.0.0.5", "10.0.0.6:48989", "10.0.0.7", "10.0.0.8"};
  auto e = parseDirectGameStreamEndpoint(valueOf(p), now);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->addresses, (QStringList{"10.0.0.5", "10.0.0.5:47989", "10.0.0.6:48989", "10.0.0.7"}));
  EXPECT_EQ(e->certificateSha256, QString(64, u'a'));
  EXPECT_EQ(splitGameStreamAddress("10.0.0.5:48989", 47989), std::make_pair(QString("10.0.0.5"), 48989));
  EXPECT_EQ(splitGameStreamAddress(":5", 1), std::make_pair(QString(":5"), 1));
  EXPECT_EQ(splitGameStreamAddress("10.0.0.5:", 1), std::make_pair(QString("10.0.0.5:"), 1));
}

TEST(GameStreamEndpoint, UdpTargetsPairByIndexAndSkipMismatches) {
  QJsonObject udp{{"video", QJsonArray{"1.1.1.1:47998", "2.2.2.2:1", "3.3.3.3:5", "4.4.4.4:1", "5.5.5.5:1"}},
                  {"audio", QJsonArray{"1.1.1.1:48000", "9.9.9.9:1", "3.3.3.3:0", "4.4.4.4:2", "5.5.5.5:2"}},
                  {"control", QJsonArray{"1.1.1.1:47999", "2.2.2.2:1", "3.3.3.3:6", "4.4.4.4:3"}}};
  const messages::Value pairs = valueOf(udp);
  auto targets = parseGameStreamUdpTargets(&pairs);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], (GameStreamUdpTarget{"1.1.1.1", 47998, 48000, 47999}));
  EXPECT_EQ(targets[1], (GameStreamUdpTarget{"4.4.4.4", 1, 2, 3}));
  udp["control"] = "x";
  const messages::Value broken = valueOf(udp);
  EXPECT_TRUE(parseGameStreamUdpTargets(&broken).empty());
}

TEST(GameStreamRoutes, LanBeforePublicAndThePublicRule) {
  using R = std::optional<GameStreamTcpRoute>;
  EXPECT_EQ(selectPreferredGameStreamTcpRoute({R{{"8.8.8.8", 1}}, std::nullopt, R{{"10.1.1.1", 2}}}),
            (R{{"10.1.1.1", 2}}));
  EXPECT_EQ(selectPreferredGameStreamTcpRoute({std::nullopt, R{{"8.8.8.8", 1}}, R{{"9.9.9.9", 2}}}),
            (R{{"8.8.8.8", 1}}));
  EXPECT_EQ(selectPreferredGameStreamTcpRoute({std::nullopt}), std::nullopt);
  for (const char* priv : {"0.1.2.3", "10.0.0.1", "127.0.0.1", "100.64.0.1", "100.127.255.255", "169.254.1.1",
                           "172.16.0.1", "172.31.9.9", "192.168.0.1", "224.0.0.1", "255.255.255.255", "host", "::1"}) {
    EXPECT_FALSE(isPublicGameStreamIpv4Host(priv)) << priv;
  }
  for (const char* pub :
       {"100.63.0.1", "100.128.0.1", "172.15.0.1", "172.32.0.1", "192.167.1.1", "8.8.8.8", "223.255.255.255"}) {
    EXPECT_TRUE(isPublicGameStreamIpv4Host(pub)) << pub;
  }
}

class ConnectTest : public ViewerWorldTest {
 protected:
  void SetUp() override {
    ViewerWorldTest::SetUp();
    service = std::make_unique<ConnectionService>(*ctx, [this] { return manager; });
    service->probe = [this](QString address, int port) {
      probed.push_back(address);
      auto [h, p] = splitGameStreamAddress(address, port);
      bool up = reachable.count(h) != 0;
      return completedFuture(up ? std::optional<GameStreamTcpRoute>(GameStreamTcpRoute{h, p}) : std::nullopt);
    };
  }
  QJsonObject request() const {
    auto r = sig->ofType("DirectConnectRequest");
    return r.empty() ? QJsonObject{} : r.back()["payload"].toObject();
  }
  void result(const QString& host) {
    sig->deliver(message("DirectConnectResult", QJsonObject{{"success", true}, {"host_client_id", host}}));
    drainMicrotasks();
  }

  std::unique_ptr<ConnectionService> service;
  std::vector<QString> probed;
  std::set<QString> reachable;
};

TEST_F(ConnectTest, EffectiveCodecFollowsTheDecoderList) {
  peers->mimeTypes = {"video/H264", "video/hevc"};
  EXPECT_EQ(service->effectiveCodec("h265"), "h265");
  EXPECT_EQ(service->effectiveCodec("av1"), "auto");
  EXPECT_EQ(service->effectiveCodec("h264"), "h264");
  EXPECT_EQ(service->effectiveCodec("vp9"), "auto");
  peers->mimeTypes = {"video/av1"};
  EXPECT_EQ(service->effectiveCodec("av1"), "av1");
  EXPECT_EQ(service->effectiveCodec("h265"), "auto");
}

TEST_F(ConnectTest, RegistersFirstThenSendsOneRequestCarryingTheAskedCodecForGameStreamFirst) {
  sig->client.reset();
  peers->mimeTypes = {"video/h264"};
  auto call = service->directConnectToDevice("dev-1", "4321", "av1");
  drainMicrotasks();
  EXPECT_EQ(sig->count("RegisterViewer"), 1);
  EXPECT_EQ(sig->count("DirectConnectRequest"), 0);
  sig->client = "viewer-1";
  sig->deliver(message("Registered", QJsonObject{{"client_id", "viewer-1"}}));
  sig->deliver(message("Registered", QJsonObject{{"client_id", "viewer-1"}}));
  drainMicrotasks();
  EXPECT_EQ(sig->count("DirectConnectRequest"), 1);
  EXPECT_EQ(request()["codec"].toString(), "av1");
  EXPECT_TRUE(request()["gamestream_first"].toBool());
  EXPECT_EQ(request()["pin"].toString(), "4321");
  sig->deliver(message("DirectConnectResult", QJsonObject{{"success", true}}));
  drainMicrotasks();
  ASSERT_TRUE(call.done());
  EXPECT_EQ(call.get().error(), "Connection failed");
}

TEST_F(ConnectTest, WebRtcOnlySettingsAndReconnectsSendTheEffectiveCodecAndEndOnTheFirstOffer) {
  settings.connectionMode = "webrtc";
  auto call = service->directConnectToDevice("dev-1", "", "av1");
  drainMicrotasks();
  EXPECT_EQ(request()["codec"].toString(), "auto");
  EXPECT_FALSE(request()["gamestream_first"].toBool());
  sig->deliver(message("SdpOffer", QJsonObject{{"sdp", "v=0"}}));  // no from_id: nothing
  drainMicrotasks();
  EXPECT_FALSE(call.done());
  sig->deliver(message("SdpOffer", QJsonObject{{"sdp", offerSdp()}, {"from_id", "host-9"}}));
  drainMicrotasks();
  ASSERT_TRUE(call.done());
  EXPECT_EQ(call.get().value(), "host-9");
  // Put back for the session, which answers it once it listens.
  EXPECT_EQ(sig->count("SdpAnswer"), 1);
  EXPECT_EQ(manager->state().mode, ConnectionMode::webrtcP2P);
  EXPECT_EQ(sig->count("StartWebRtcFallback"), 0);

  settings.connectionMode = "auto";
  sig->sent.clear();
  sig->pendingOffers.clear();
  QString resolved;
  DirectConnectOptions reconnect;
  reconnect.reuseExistingWebRtcSession = true;
  reconnect.timeoutMs = 7000;
  reconnect.onHostResolved = [&](const QString& h) { resolved = h; };
  std::int64_t gen = manager->attemptGeneration();
  auto again = service->directConnectToDevice("dev-1", "", "h264", reconnect);
  drainMicrotasks();
  EXPECT_FALSE(request()["gamestream_first"].toBool());
  result("host-10");
  EXPECT_EQ(resolved, "host-10");
  sig->deliver(message("SdpOffer", QJsonObject{{"sdp", "v=0"}, {"from_id", "host-10"}}));
  drainMicrotasks();
  EXPECT_EQ(again.get().value(), "host-10");
  EXPECT_TRUE(sig->pendingOffers.empty());
  EXPECT_EQ(manager->attemptGeneration(), gen);  // the manager is not touched

  auto late = service->directConnectToDevice("dev-1", "", "h264", reconnect);
  advance(6999);
  EXPECT_FALSE(late.done());
  advance(1);
  ASSERT_TRUE(late.done());
  EXPECT_EQ(late.get().kind(), base::ErrorKind::timed_out);
  EXPECT_EQ(late.get().error(), "Connection timeout");
}

TEST_F(ConnectTest, EndpointBeforeOrAfterTheResultStartsTheLanRoute) {
  for (bool endpointFirst : {true, false}) {
    SCOPED_TRACE(endpointFirst ? "endpoint first" : "result first");
    sig->sent.clear();
    probed.clear();
    reachable = {"10.0.0.5"};
    QJsonObject p = endpointPayload(wallNow(clock));
    p["addresses"] = QJsonArray{"8.8.4.4", "10.0.0.5:48989", "10.0.0.6", "10.0.0.7", "10.0.0.8"};
    p["udp_candidates"] = QJsonObject{{"video", QJsonArray{"10.0.0.5:47998", "10.0.0.5:48998"}},
                                      {"audio", QJsonArray{"10.0.0.5:48000", "10.0.0.5:49000"}},
                                      {"control", QJsonArray{"10.0.0.5:47999", "10.0.0.5:48999"}}};
    reachable.insert("8.8.4.4");
    auto call = service->directConnectToDevice("dev-1", "", "h264");
    drainMicrotasks();
    if (endpointFirst) {
      sig->deliver(message("GameStreamEndpoint", p));
      drainMicrotasks();
      EXPECT_TRUE(probed.empty());
      result("host-1");
    } else {
      result("host-1");
      sig->deliver(message("GameStreamEndpoint", p));
      drainMicrotasks();
    }
    ASSERT_TRUE(call.done());
    EXPECT_EQ(call.get().value(), "host-1");
    EXPECT_EQ(probed.size(), 4u);
    ASSERT_FALSE(route->hosts.empty());
    EXPECT_EQ(route->hosts.back(), "10.0.0.5");
    EXPECT_EQ(route->current->endpointPort, 48989);
    manager->disconnect();
    drainMicrotasks();
    route->current.reset();
  }
}

TEST_F(ConnectTest, StunOnAPublicUdpTargetElseWebRtcWithTheHostFallbackRequest) {
  QJsonObject p = endpointPayload(wallNow(clock));
  p["udp_candidates"] = QJsonObject{{"video", QJsonArray{"192.168.1.20:47998", "203.0.113.9:5000"}},
                                    {"audio", QJsonArray{"192.168.1.20:48000", "203.0.113.9:5002"}},
                                    {"control", QJsonArray{"192.168.1.20:47999", "203.0.113.9:5001"}}};
  auto call = service->directConnectToDevice("dev-1", "", "h264");
  drainMicrotasks();
  result("host-1");
  sig->deliver(message("GameStreamEndpoint", p));
  drainMicrotasks();
  ASSERT_TRUE(call.done());
  EXPECT_EQ(route->hosts.back(), "203.0.113.9");
  EXPECT_EQ(route->current->endpointPort, 47989);
  EXPECT_TRUE(manager->state().gameStreamUsesStunP2P);
  manager->disconnect();
  drainMicrotasks();

  // Only private UDP targets and nothing reachable: WebRTC, and the host is asked for it.
  route->current.reset();
  route->hosts.clear();
  sig->sent.clear();
  p["udp_candidates"] = QJsonObject{{"video", QJsonArray{"192.168.1.20:47998"}},
                                    {"audio", QJsonArray{"192.168.1.20:48000"}},
                                    {"control", QJsonArray{"192.168.1.20:47999"}}};
  p["expires_at_ms"] = static_cast<double>(wallNow(clock) + 60000);
  auto second = service->directConnectToDevice("dev-1", "", "h264");
  drainMicrotasks();
  result("host-1");
  sig->deliver(message("GameStreamEndpoint", p));
  drainMicrotasks();
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.get().value(), "host-1");
  EXPECT_TRUE(route->hosts.empty());
  auto fallback = sig->ofType("StartWebRtcFallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0]["payload"].toObject()["reason"].toString(), "gamestream_endpoint_unavailable");
  EXPECT_EQ(manager->state().mode, ConnectionMode::webrtcP2P);
}

// A signaling server that cannot be reached, or a request that cannot be sent, ends the call at
// once with that text; nothing waits for the time limit.
TEST_F(ConnectTest, ASignalingConnectOrSendThatFailsEndsTheCallWithItsText) {
  sig->refuseConnect = "Connection refused";
  auto refused = service->directConnectToDevice("dev-1", "", "h264");
  drainMicrotasks();
  ASSERT_TRUE(refused.done());
  EXPECT_EQ(refused.get().error(), "Connection refused");
  EXPECT_TRUE(sig->sent.empty());
  EXPECT_TRUE(sig->subs.empty());

  sig->refuseConnect.reset();
  sig->connected = false;
  auto unsent = service->directConnectToDevice("dev-1", "", "h264");
  drainMicrotasks();
  ASSERT_TRUE(unsent.done());
  EXPECT_EQ(unsent.get().error(), "Not connected to signaling server");
  EXPECT_EQ(clock.pendingCount(), 0);
}

TEST_F(ConnectTest, EndpointsOverPlainSignalingOrForAnotherHostAreIgnored) {
  sig->tls = false;
  reachable = {"192.168.1.20"};
  auto call = service->directConnectToDevice("dev-1", "", "h264");
  drainMicrotasks();
  result("host-1");
  sig->deliver(message("GameStreamEndpoint", endpointPayload(wallNow(clock))));
  drainMicrotasks();
  EXPECT_TRUE(probed.empty());
  sig->tls = true;
  QJsonObject other = endpointPayload(wallNow(clock));
  other["host_client_id"] = "host-2";
  sig->deliver(message("GameStreamEndpoint", other));
  drainMicrotasks();
  EXPECT_TRUE(probed.empty());
  EXPECT_FALSE(call.done());
  sig->deliver(message("ConnectionResponse", QJsonObject{{"accepted", false}}));
  drainMicrotasks();
  ASSERT_TRUE(call.done());
  EXPECT_EQ(call.get().error(), "Connection rejected");
}

TEST(GameStreamProbe, ReachableAtOnceRefusedRetriedUntilTheBudgetEnds) {
  Clock clock;
  ServiceLogCapture logs;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int open = server.serverPort();
  auto up = probeGameStreamTcpRoute(clock, "127.0.0.1", open);
  ASSERT_TRUE(test_support::eventually([&] {
    drainMicrotasks();
    return up.done();
  }));
  ASSERT_TRUE(up.get());
  EXPECT_EQ(up.get()->port, open);
  EXPECT_TRUE(logs.has(QString("GameStream reachable at 127.0.0.1:%1 after 1 attempt(s)").arg(open).toStdString()));
  server.close();

  // Refused: a new attempt every 100 ms of the client clock until 2 s have passed.
  clock.pause();
  std::int64_t start = clock.nowMs();
  auto down = probeGameStreamTcpRoute(clock, "127.0.0.1:" + QString::number(open), 47989);
  int waits = 0;
  while (!down.done() && waits < 100) {
    // Each refusal arrives from the kernel; then the retry pause runs on the paused clock.
    ASSERT_TRUE(test_support::eventually([&] {
      drainMicrotasks();
      return clock.pendingCount() > 0 || down.done();
    }));
    testing::advance(clock, 100);
    ++waits;
  }
  ASSERT_TRUE(down.done());
  EXPECT_FALSE(down.get());
  EXPECT_EQ(clock.nowMs() - start, 2000);
  EXPECT_TRUE(
      logs.has(QString("GameStream probe failed for 127.0.0.1:%1 after 20 attempt(s): ").arg(open).toStdString()));
}

TEST(GameStreamProbe, ASilentHostGetsAttemptsOf500MsAndTheProbeEndsAt2Seconds) {
  Clock clock;
  ServiceLogCapture logs;
  FullBacklogPort full;
  ASSERT_NE(full.port, 0);
  int port = full.port;
  clock.pause();
  std::int64_t start = clock.nowMs();
  auto probe = probeGameStreamTcpRoute(clock, "127.0.0.1", port);
  while (!probe.done() && clock.nowMs() - start <= 2000) testing::advance(clock, 1);
  ASSERT_TRUE(probe.done());
  EXPECT_FALSE(probe.get());
  EXPECT_EQ(clock.nowMs() - start, 2000);
  EXPECT_TRUE(logs.has(QString("GameStream probe failed for 127.0.0.1:%1 after 4 attempt(s): Connection timed out")
                           .arg(port)
                           .toStdString()));
}

}  // namespace
}  // namespace app
