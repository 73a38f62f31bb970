// The signaling service against the development relay (and, for the rules a relay cannot show,
// small servers of the test's own): registration, replay, back-off, the server's errors, log
// requests, the open and silence limits, and the exact bytes of a host registration.
#include "signaling_service.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include "app_test_relay.h"
#include "app_test_support.h"
#include "messages/json.h"
#include "platform/net/interfaces.h"
#include "clock.h"
#include "log_service.h"
#include "test_support/command.h"
#include "test_support/temp_dir.h"

namespace app {
namespace {

using namespace app::testing;

std::string jsonText(const std::string& s) {
  std::string out;
  messages::append_json_string(out, s);
  return out;
}

class SignalingTest : public ::testing::Test {
 protected:
  Clock clock;
  void SetUp() override {
    ASSERT_TRUE(relay.ok()) << relay.error();
    ports = std::make_unique<TestPorts>(relay.url(), relay.token());
    clock.pause();
  }
  void TearDown() override { service.reset(); }
  SignalingService& makeService() {
    service = std::make_unique<SignalingService>(ports->ports, clock);
    return *service;
  }
  // Connects and registers as a viewer; the relay's client id.
  QString registerViewer(SignalingService& s) {
    Future<base::Status> opened = s.connect();
    EXPECT_TRUE(settle(opened));
    EXPECT_TRUE(opened.done() && opened.get().ok());
    EXPECT_TRUE(s.registerViewer("laptop").ok());
    EXPECT_TRUE(spinUntil([&] { return !s.clientId().isEmpty(); }));
    return s.clientId();
  }
  void hook(const std::string& path, const QString& clientId, const std::string& extra = {}) {
    std::string reply = relay.post(path, R"({"client_id":")" + clientId.toStdString() + "\"" + extra + "}");
    ASSERT_NE(reply.find('{'), std::string::npos) << reply;
  }
  void sendFrame(const QString& clientId, const std::string& frame) {
    hook("/test/ws/send", clientId, ",\"text\":" + jsonText(frame));
  }

  LogCapture log;
  TestRelay relay;
  std::unique_ptr<TestPorts> ports;
  std::unique_ptr<SignalingService> service;
};

TEST_F(SignalingTest, ViewerRegistersAndKeepsTheServersCanonicalId) {
  SignalingService& s = makeService();
  QString id = registerViewer(s);
  EXPECT_TRUE(log.has("SignalingService: Registered with client ID: " + id));
  ASSERT_TRUE(spinUntil([&] { return ports->preferences->value("device_id_is_server_canonical").toBool(); }));
  const QString stored = ports->preferences->value("device_id").toString();
  EXPECT_TRUE(log.has("Persisted canonical device ID: " + stored));
  // The id the relay gave differs from the one this installation made up first.
  EXPECT_EQ(log.count("Registering as viewer: laptop ("), 1);
  EXPECT_FALSE(log.has("Registering as viewer: laptop (" + stored + ")"));
  // The next registration names the canonical id; the same one again on this socket is skipped.
  EXPECT_TRUE(s.registerViewer("laptop").ok());
  EXPECT_EQ(log.count("Registering as viewer: laptop (" + stored + ")"), 1);
  EXPECT_TRUE(s.registerViewer("laptop").ok());
  EXPECT_EQ(log.count("Skipped duplicate registration for current WebSocket"), 1);
}

// The service goes in the turn its registration arrived, before the steps that turn queued
// (keeping the canonical device id, handing the message on) ran: they do nothing.
TEST_F(SignalingTest, AServiceGoneWithItsRegistrationsStepsQueuedLeavesThemUndone) {
  SignalingService& s = makeService();
  Future<base::Status> opened = s.connect();
  ASSERT_TRUE(settle(opened));
  ASSERT_TRUE(opened.get().ok());
  int delivered = 0;
  QObject::connect(&s, &SignalingService::messageReceived, [&] { ++delivered; });
  // Queued before the registration's own steps, so it runs first.
  QObject::connect(&s, &SignalingService::clientIdChanged, [&] { postMicrotask([&] { service.reset(); }); });
  ASSERT_TRUE(s.registerViewer("laptop").ok());
  ASSERT_TRUE(spinUntil([&] { return !service; }));
  drainEvents();
  EXPECT_EQ(delivered, 0);
  EXPECT_FALSE(ports->preferences->value("device_id_is_server_canonical").isValid());
  EXPECT_FALSE(log.has("Persisted canonical device ID: "));
}

TEST_F(SignalingTest, ItsLinesReachTheClientsLogFileAtTheirLevels) {
  test_support::TempDir dir;
  LogService file(QString::fromStdString(dir.path.string()) + QStringLiteral("/logs"));
  file.initialize();
  file.receiveQtMessages();
  LogService::receiveStructuredLogs();
  // The fixture's capture switches the debug lines on; the file's own rule is the one checked.
  QLoggingCategory::setFilterRules({});
  auto text = [&] {
    file.flush();
    return readText(file.currentFilePath());
  };
  SignalingService& s = makeService();
  registerViewer(s);
  sendFrame(s.clientId(), "not json");
  ASSERT_TRUE(spinUntil([&] { return text().contains("[WARN] [SignalingService] Failed to parse message: "); }))
      << text().toStdString();
  const QString lines = text();
  EXPECT_TRUE(lines.contains("[INFO] [SignalingService] Connecting to signaling server: ws"));
  EXPECT_TRUE(lines.contains("[INFO] [SignalingService] Registering as viewer: laptop ("));
  // The finer records stay out of the file; the traces are the file's at DEBUG.
  EXPECT_FALSE(lines.contains("Received message: "));
  EXPECT_TRUE(lines.contains("[DEBUG] [SignalingService] Forwarding Registered"));
  service.reset();
}

TEST_F(SignalingTest, ADroppedSocketReconnectsAndReplaysTheRegistration) {
  SignalingService& s = makeService();
  QString first = registerViewer(s);
  hook("/test/ws/drop", first);
  // A cut socket reads as an error or a close, whichever the socket reports first: one loss.
  ASSERT_TRUE(spinUntil([&] { return log.has("Scheduling reconnect in 1s (attempt 1)"); }));
  EXPECT_FALSE(s.isConnected());
  drainEvents();
  EXPECT_EQ(log.count("Scheduling reconnect in"), 1);
  clock.advance(1000);
  ASSERT_TRUE(spinUntil([&] { return log.has("Replayed signaling registration after reconnect"); }));
  ASSERT_TRUE(spinUntil([&] { return !s.clientId().isEmpty() && s.clientId() != first; }));
  EXPECT_EQ(s.reconnectAttempts(), 0);  // an accepted registration resets the count
}

TEST_F(SignalingTest, WithTheRelayGoneAttemptsFollowAfter1248And16SecondsThenStop) {
  SignalingService& s = makeService();
  registerViewer(s);
  relay.stop();
  ASSERT_TRUE(spinUntil([&] { return log.has("Scheduling reconnect in 1s (attempt 1)"); }));
  const int delays[] = {1, 2, 4, 8, 16};
  for (int i = 0; i < 5; ++i) {
    const int connecting = log.count("Connecting to signaling server: ");
    const int failed = log.count("Failed to connect to signaling server: ");
    clock.advance(delays[i] * 1000 - 1);
    drainEvents();
    EXPECT_EQ(log.count("Connecting to signaling server: "), connecting) << "early attempt before " << delays[i] << "s";
    clock.advance(1);
    EXPECT_EQ(log.count("Connecting to signaling server: "), connecting + 1) << delays[i];
    ASSERT_TRUE(spinUntil([&] { return log.count("Failed to connect to signaling server: ") == failed + 1; }));
    if (i < 4) {
      EXPECT_TRUE(log.has(QStringLiteral("Scheduling reconnect in %1s (attempt %2)").arg(delays[i + 1]).arg(i + 2)));
    }
  }
  EXPECT_TRUE(log.has("Max reconnect attempts reached"));
  EXPECT_FALSE(s.reconnectScheduled());
  const int connecting = log.count("Connecting to signaling server: ");
  clock.advance(120'000);
  drainEvents();
  EXPECT_EQ(log.count("Connecting to signaling server: "), connecting);
}

TEST_F(SignalingTest, ARelayRestartedWithANewKeyRefusesTheTokenAndSignsOut) {
  SignalingService& s = makeService();
  registerViewer(s);
  const std::string port = relay.port();
  relay.stop();
  TestRelay fresh(port);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  ASSERT_TRUE(spinUntil([&] { return log.has("Scheduling reconnect in 1s"); }));
  clock.advance(1000);
  ASSERT_TRUE(spinUntil([&] { return ports->auth->forcedLogouts == 1; }));
  EXPECT_TRUE(log.has("WebSocket authentication error, forcing logout"));
  EXPECT_FALSE(s.reconnectScheduled());
  EXPECT_FALSE(s.isConnected());
}

TEST_F(SignalingTest, ServerErrorsSignOutOnlyWhenTheyNameTheToken) {
  struct Row {
    const char* payload;
    bool signsOut;
  } rows[] = {
      {R"({"code":"TOKEN_EXPIRED","message":"x"})", true},
      {R"({"code":"token-expired"})", true},
      {R"({"code":"rate_limited","message":"session expired"})", false},
      {R"({"message":"Invalid token"})", true},
      {R"({"code":"  ","message":"Authentication required"})", true},
      {R"({"message":"peer gone"})", false},
  };
  for (const Row& row : rows) {
    ports->auth->forcedLogouts = 0;
    SignalingService& s = makeService();
    QString id = registerViewer(s);
    std::vector<messages::Value> forwarded;
    QObject::connect(&s, &SignalingService::messageReceived, &s, [&](const messages::Value& m) {
      const messages::Value* t = m.find("type");
      if (t && t->is_string() && t->as_string() == "Error") forwarded.push_back(m);
    });
    sendFrame(id, std::string(R"({"type":"Error","payload":)") + row.payload + "}");
    if (row.signsOut) {
      ASSERT_TRUE(spinUntil([&] { return ports->auth->forcedLogouts == 1; })) << row.payload;
      EXPECT_FALSE(s.isConnected()) << row.payload;
      EXPECT_TRUE(forwarded.empty()) << row.payload;
    } else {
      ASSERT_TRUE(spinUntil([&] { return forwarded.size() == 1; })) << row.payload;
      EXPECT_EQ(ports->auth->forcedLogouts, 0) << row.payload;
      EXPECT_TRUE(s.isConnected()) << row.payload;
    }
  }
}

TEST_F(SignalingTest, LogRequestsCountOnlyFromTheServerWithAllTheirFields) {
  SignalingService& s = makeService();
  QString id = registerViewer(s);
  int forwarded = 0;
  QObject::connect(&s, &SignalingService::messageReceived, &s, [&](const messages::Value&) { ++forwarded; });
  sendFrame(id, R"({"type":"RequestLogs","payload":{"request_id":"r0","upload_url":"https://x/api/logs/upload"}})");
  sendFrame(
      id,
      R"({"type":"RequestLogs","payload":{"request_id":"r1","upload_url":"https://x/u","upload_token":"t","from_id":"peer"}})");
  hook("/test/ws/request-logs", id, R"(,"request_id":"r2")");
  ASSERT_TRUE(spinUntil([&] { return !ports->uploads->calls.empty(); }));
  drainEvents();
  ASSERT_EQ(ports->uploads->calls.size(), 1u);
  EXPECT_EQ(ports->uploads->calls[0].requestId, "r2");
  EXPECT_EQ(ports->uploads->calls[0].url, relay.url() + "/api/logs/upload");
  EXPECT_FALSE(ports->uploads->calls[0].token.isEmpty());
  EXPECT_TRUE(log.has("Ignored RequestLogs relayed from a peer"));
  EXPECT_EQ(forwarded, 0);
}

TEST_F(SignalingTest, FramesNobodyListensToAreKeptWithinTheirLimits) {
  SignalingService& s = makeService();
  QString id = registerViewer(s);
  for (int i = 0; i < 9; ++i) sendFrame(id, R"({"type":"SdpOffer","payload":{"sdp":"o)" + std::to_string(i) + "\"}}");
  std::string batch;
  for (int i = 0; i < 300; ++i)
    sendFrame(id, R"({"type":"IceCandidate","payload":{"candidate":"c)" + std::to_string(i) + "\"}}");
  sendFrame(id, R"({"type":"Registered","payload":{"client_id":"  "}})");
  sendFrame(id, R"({"type":"Error","payload":{"code":7}})");
  sendFrame(id, R"({"type":"Error","payload":"no"})");
  sendFrame(id, "not json");
  ASSERT_TRUE(spinUntil([&] { return log.count("Failed to parse message: ") == 3; }));
  EXPECT_TRUE(log.has("Dropped malformed Registered message without client_id"));
  EXPECT_EQ(s.clientId(), id);
  auto offers = s.consumePendingSdpOffers();
  ASSERT_EQ(offers.size(), 8u);
  EXPECT_EQ(offers.front().find("payload")->find("sdp")->as_string(), "o1");
  auto candidates = s.consumePendingIceCandidates();
  ASSERT_EQ(candidates.size(), 256u);
  EXPECT_EQ(candidates.front().find("payload")->find("candidate")->as_string(), "c44");
  EXPECT_TRUE(s.consumePendingSdpOffers().empty());
}

// Offers and candidates are kept by whether a listener is attached, not by who is connected to
// the signal: a plain connection does not stop the caching, a listener's mark does, and its
// going starts it again.
TEST_F(SignalingTest, OffersAreKeptWhileNoListenerIsAttached) {
  SignalingService& s = makeService();
  QString id = registerViewer(s);
  int forwarded = 0;
  QObject::connect(&s, &SignalingService::messageReceived, &s, [&](const messages::Value&) { ++forwarded; });
  auto offer = [&](const char* sdp) {
    const int before = forwarded;
    sendFrame(id, std::string(R"({"type":"SdpOffer","payload":{"sdp":")") + sdp + "\"}}");
    sendFrame(id, std::string(R"({"type":"IceCandidate","payload":{"candidate":")") + sdp + "\"}}");
    ASSERT_TRUE(spinUntil([&] { return forwarded == before + 2; })) << sdp;  // forwarded in every case
  };
  offer("connected only");
  std::optional<SignalingService::Listening> session(std::in_place, s);
  EXPECT_TRUE(s.listened());
  offer("attached");
  session.reset();
  EXPECT_FALSE(s.listened());
  offer("detached");
  auto sdps = [](const std::vector<messages::Value>& kept) {
    std::vector<std::string> out;
    for (const auto& m : kept) {
      const messages::Value* p = m.find("payload");
      const messages::Value* v = p ? (p->find("sdp") ? p->find("sdp") : p->find("candidate")) : nullptr;
      out.push_back(v ? v->as_string() : std::string());
    }
    return out;
  };
  EXPECT_EQ(sdps(s.consumePendingSdpOffers()), (std::vector<std::string>{"connected only", "detached"}));
  EXPECT_EQ(sdps(s.consumePendingIceCandidates()), (std::vector<std::string>{"connected only", "detached"}));
  // A mark that outlives its service undoes nothing.
  std::optional<SignalingService::Listening> late(std::in_place, s);
  service.reset();
  late.reset();
}

// A WebSocket server that answers nothing and keeps every text frame it receives; over TLS with
// a certificate for 127.0.0.1 that this process trusts, when asked.
struct RecordingServer {
  explicit RecordingServer(bool tls = false)
      : server(QStringLiteral("recording"), tls ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode),
        tls_(tls) {
    if (tls) useTestCertificate();
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
      QWebSocket* peer = server.nextPendingConnection();
      peer->setParent(&server);  // the caller's otherwise
      QObject::connect(peer, &QWebSocket::textMessageReceived, &server,
                       [this](const QString& t) { received.push_back(t); });
    });
  }
  QString url() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(server.serverPort());
  }
  void useTestCertificate() {
    const std::string cert = (dir.path / "c.pem").string(), key = (dir.path / "k.pem").string();
    test_support::command_output("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                                 " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null");
    QFile c(QString::fromStdString(cert)), k(QString::fromStdString(key));
    c.open(QIODevice::ReadOnly);
    k.open(QIODevice::ReadOnly);
    QSslCertificate certificate(&c, QSsl::Pem);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate);
    config.setPrivateKey(QSslKey(&k, QSsl::Rsa, QSsl::Pem));
    server.setSslConfiguration(config);
    QSslConfiguration client = QSslConfiguration::defaultConfiguration();
    client.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(client);
  }
  test_support::TempDir dir{"velmora-wss"};
  QWebSocketServer server;
  bool tls_;
  std::vector<QString> received;
};

TEST(SignalingSenders, WithoutASocketEachFailsByItsResultAndSendsNothing) {
  Clock clock;
  LogCapture log;
  TestPorts ports("http://127.0.0.1:9");
  SignalingService s(ports.ports, clock);
  const std::string kNotConnected = "Not connected to signaling server";
  const struct {
    const char* name;
    base::Status sent;
    std::string error;
  } rows[] = {
      {"registerViewer", s.registerViewer("laptop"), kNotConnected},
      {"registerHost", s.registerHost("box", {}), kNotConnected},
      {"sendSdpOffer", s.sendSdpOffer("h", "v=0"), kNotConnected},
      {"sendSdpAnswer", s.sendSdpAnswer("h", "v=0"), kNotConnected},
      {"sendIceCandidate", s.sendIceCandidate("h", "candidate:1", "0", 0), kNotConnected},
      {"acceptConnection", s.acceptConnection("v", std::nullopt, std::nullopt, std::nullopt), kNotConnected},
      {"rejectConnection", s.rejectConnection("v"), kNotConnected},
      {"startFileTransport", s.startFileTransport("h"), kNotConnected},
      {"startDataTransport", s.startDataTransport(""), "must not be empty"},
      {"sendGameStreamControlResponse", s.sendGameStreamControlResponse("v", "x", 200, ""),
       "Invalid GameStream control response route"},
      {"sendDisconnect", s.sendDisconnect(), ""},  // nothing to leave
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.sent.ok(), r.error.empty()) << r.name;
    EXPECT_EQ(r.sent.error(), r.error) << r.name;
  }
  EXPECT_EQ(log.count("Cannot send message: not connected"), 8);
}

TEST(SignalingLimits, PlainWebSocketsGoOnlyToThisMachine) {
  Clock clock;
  LogCapture log;
  TestPorts ports("http://10.1.2.3:8080", "secret-token");
  clock.pause();
  {
    SignalingService s(ports.ports, clock);
    Future<base::Status> attempt = s.connect();
    ASSERT_TRUE(settle(attempt));
    EXPECT_NE(attempt.get().error().find("only https/wss"), std::string::npos) << attempt.get().error();
    EXPECT_FALSE(log.has("Connecting to signaling server: "));
    EXPECT_TRUE(s.reconnectScheduled());  // it fails like any other attempt
    for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("secret-token")) << line.toStdString();
  }
}

TEST(SignalingLimits, AnOpenThatNeverCompletesFailsAt15Seconds) {
  Clock clock;
  LogCapture log;
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  TestPorts ports(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()), "tok");
  clock.pause();
  {
    SignalingService s(ports.ports, clock);
    Future<base::Status> attempt = s.connect();
    ASSERT_TRUE(spinUntil([&] { return silent.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> accepted(silent.nextPendingConnection());
    drainEvents();
    clock.advance(14'999);
    drainEvents();
    EXPECT_FALSE(attempt.done());
    clock.advance(1);
    ASSERT_TRUE(settle(attempt));
    // The limit's kind reaches the caller with the text.
    EXPECT_EQ(attempt.get().kind(), base::ErrorKind::timed_out);
    EXPECT_TRUE(log.has("Failed to connect to signaling server: Signaling connection did not open within 15s"));
    EXPECT_TRUE(s.reconnectScheduled());
  }
}

TEST(SignalingLimits, AServerSilentFor60SecondsCountsAsAClose) {
  Clock clock;
  LogCapture log;
  RecordingServer server;
  std::vector<QString>& received = server.received;
  TestPorts ports(server.url(), "tok");
  clock.pause();
  {
    SignalingService s(ports.ports, clock);
    s.connect();
    ASSERT_TRUE(spinUntil([&] { return s.isConnected(); }));
    clock.advance(25'000);  // the Ping goes out; nobody answers it
    ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], R"({"type":"Ping","payload":null})");
    clock.advance(34'999);
    drainEvents();
    EXPECT_TRUE(s.isConnected());
    clock.advance(1);
    EXPECT_FALSE(s.isConnected());
    EXPECT_TRUE(log.has("WebSocket connection closed"));
    EXPECT_TRUE(s.reconnectScheduled());
  }
}

// A host registration as the server receives it, byte for byte.
TEST(SignalingRegistration, HostWithoutAdvertisableGameStreamSendsNullsAndEmptyLists) {
  Clock clock;
  RecordingServer server;
  std::vector<QString>& received = server.received;
  TestPorts ports(server.url(), "tok");
  ports.preferences->setValue("device_id", "dev-1");
  ports.preferences->setValue("device_id_is_server_canonical", true);
  SignalingService s(ports.ports, clock);
  s.connect();
  ASSERT_TRUE(spinUntil([&] { return s.isConnected(); }));
  GameStreamHostDetails gs;
  gs.running = true;
  gs.addresses = {"203.0.113.5"};
  gs.port = 47989;  // right port, but the server link is not TLS
  gs.certSha256 = QString(64, 'A');
  gs.video = QStringList{"203.0.113.5:47998"};
  EXPECT_TRUE(s.registerHost("box", gs).ok());
  // Without TLS the port makes no difference: the same registration, skipped on this socket.
  gs.port = 48989;
  EXPECT_TRUE(s.registerHost("box", gs).ok());
  ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
  const QString expected =
      R"({"type":"RegisterHost","payload":{"device_name":"box","device_id":"dev-1","persistent_device_id":"dev-1",)"
      R"("gamestream_addresses":["203.0.113.5"],"gamestream_port":null,"gamestream_cert_sha256":null,)"
      R"("gamestream_udp_candidates":{"video":[],"audio":[],"control":[]}}})";
  EXPECT_EQ(received[0], expected);
  drainEvents();
  EXPECT_EQ(received.size(), 1u);
}

TEST(SignalingRegistration, HostOverTlsOnTheDefaultPortAdvertisesGameStream) {
  Clock clock;
  RecordingServer server(true);
  TestPorts ports(server.url(), "tok");
  ports.preferences->setValue("device_id", "dev-2");
  SignalingService s(ports.ports, clock);
  ASSERT_TRUE(s.isTlsProtected());
  s.connect();
  ASSERT_TRUE(spinUntil([&] { return s.isConnected(); }));
  GameStreamHostDetails gs;
  gs.running = true;
  gs.addresses = {"203.0.113.5"};
  gs.port = 47989;
  gs.certSha256 = QString(32, 'A') + QString(32, 'b');
  gs.video = QStringList{"203.0.113.5:47998"};
  gs.control = QStringList{"203.0.113.5:47999"};
  EXPECT_TRUE(s.registerHost("box", gs).ok());
  gs.port = 48989;  // a shifted port block is not advertised
  EXPECT_TRUE(s.registerHost("box", gs).ok());
  ASSERT_TRUE(spinUntil([&] { return server.received.size() == 2; }));
  // This machine's IPv4 addresses follow the given ones, up to four in all.
  QString lan;
  int listed = 1;
  for (const std::string& a : platform::net::offerable_addresses()) {
    if (listed >= 4 || a.find(':') != std::string::npos || a == "203.0.113.5") continue;
    lan += ",\"" + QString::fromStdString(a) + "\"";
    ++listed;
  }
  EXPECT_EQ(
      server.received[0],
      R"({"type":"RegisterHost","payload":{"device_name":"box","device_id":"dev-2",)"
      R"("gamestream_addresses":["203.0.113.5")" +
          lan +
          R"(],"gamestream_port":47989,)"
          R"("gamestream_cert_sha256":")" +
          QString(32, 'a') + QString(32, 'b') +
          R"(",)"
          R"("gamestream_udp_candidates":{"video":["203.0.113.5:47998"],"audio":[],"control":["203.0.113.5:47999"]}}})");
  EXPECT_EQ(server.received[1],
            R"({"type":"RegisterHost","payload":{"device_name":"box","device_id":"dev-2",)"
            R"("gamestream_addresses":["203.0.113.5"],"gamestream_port":null,"gamestream_cert_sha256":null,)"
            R"("gamestream_udp_candidates":{"video":[],"audio":[],"control":[]}}})");
}

}  // namespace
}  // namespace app
