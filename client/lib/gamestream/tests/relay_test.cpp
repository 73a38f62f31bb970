// GameStream setup calls relayed over signaling, end to end: the exchange at the relay against two
// hosts of a Python probe, and the client session's set-up through it.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "app_test_relay.h"
#include "clock.h"
#include "gamestream_client_session.h"
#include "gamestream_control.h"
#include "messages/json.h"
#include "native_bridge.h"
#include "signaling_service.h"
#include "test_support/child_process.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::spinUntil;
using testing::TestPorts;
using testing::TestRelay;

const QString kUuid = "6f1c2a4e-93b0-4d5e-8a71-0c2f3e4d5a6b";

messages::Value parseLine(const std::string& line) {
  auto v = messages::parse_json_value(line);
  return v.ok() ? *v : messages::Value();
}

class GameStreamRelayTest : public ::testing::Test {
 protected:
  Clock clock;
  void SetUp() override {
    startRelay();
    ASSERT_TRUE(relay && relay->ok()) << (relay ? relay->error() : "no relay");
    ports = std::make_unique<TestPorts>(relay->url(), relay->token());
    service = std::make_unique<SignalingService>(ports->ports, clock);
    QObject::connect(service.get(), &SignalingService::messageReceived, service.get(),
                     [this](const messages::Value& m) { inbox.push_back(m); });
    probe = std::make_unique<test_support::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::getenv("GAMESTREAM_PROBE"), relay->url().toStdString(), relay->token().toStdString()});
    auto ids = probe->read_line();
    ASSERT_TRUE(ids);
    messages::Value v = parseLine(*ids);
    hostA = QString::fromStdString(v.find("a")->find("client_id")->as_string());
    hostB = QString::fromStdString(v.find("b")->find("client_id")->as_string());
    Future<base::Status> opened = service->connect();
    ASSERT_TRUE(testing::settle(opened));
    ASSERT_TRUE(opened.get().ok()) << opened.get().error();
    ASSERT_TRUE(service->registerViewer("laptop").ok());
    ASSERT_TRUE(spinUntil([&] { return !service->clientId().isEmpty(); }));
    // Pair with both hosts as a direct connect does.
    for (const char* name : {"a", "b"}) {
      messages::Members payload{{"target_device_id", v.find(name)->find("device_id")->as_string()}, {"pin", ""}};
      ASSERT_TRUE(service
                      ->send(messages::Value(
                          messages::Members{{"type", "DirectConnectRequest"}, {"payload", messages::Value(payload)}}))
                      .ok());
    }
    ASSERT_TRUE(spinUntil([&] {
      int results = 0;
      for (const auto& m : inbox)
        if (m.find("type")->as_string() == "DirectConnectResult") ++results;
      return results == 2;
    }));
    clock.pause();
  }
  void TearDown() override {
    service.reset();
    probe.reset();
  }
  // The next setup call a host of the probe received.
  messages::Value nextRequest() {
    for (int i = 0; i < 500; ++i) {
      // The loop runs between reads: the request leaves only from it.
      testing::drainEvents();
      auto line = probe->read_line(20ms);
      if (!line) continue;
      messages::Value v = parseLine(*line);
      const messages::Value* type = v.find("type");
      if (type && type->is_string() && type->as_string() == "GameStreamControlRequest") return v;
    }
    ADD_FAILURE() << "no setup call reached the probe";
    return messages::Value::object();
  }
  void answer(const char* as, const std::string& requestId, const std::string& status, const std::string& body) {
    std::string payload = R"({"target_id":")" + service->clientId().toStdString() + R"(","request_id":")" + requestId +
                          R"(","status_code":)" + status + R"(,"body":)" + body + "}";
    probe->write_line(std::string(R"({"as":")") + as + R"(","send":{"type":"GameStreamControlResponse","payload":)" +
                      payload + "}}");
  }

  virtual void startRelay() { relay = std::make_unique<TestRelay>(); }
  void relayedSetUp();

  LogCapture log;
  std::unique_ptr<TestRelay> relay;
  std::unique_ptr<TestPorts> ports;
  std::unique_ptr<SignalingService> service;
  std::unique_ptr<test_support::ChildProcess> probe;
  std::vector<messages::Value> inbox;
  QString hostA, hostB;
};

TEST_F(GameStreamRelayTest, OnlyTheAskedHostsWellFormedAnswerCompletesTheCall) {
  Future<base::Result<GameStreamControlResponse>> first = service->gameStreamControlRequest(
      hostA, "/serverinfo", {{"uniqueid", "0123"}, {"uuid", "x"}, {"appid", "1"}}, 10s);
  messages::Value req = nextRequest();
  ASSERT_EQ(req.find("on")->as_string(), "a");
  EXPECT_TRUE(req.find("problems")->as_array().empty()) << messages::to_json(*req.find("problems"));
  std::vector<std::string> keys;
  for (const auto& k : req.find("query_keys")->as_array()) keys.push_back(k.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"uniqueid", "uuid", "appid"}));
  const std::string id = req.find("payload")->find("request_id")->as_string();

  answer("b", id, "200", R"("<root/>")");
  ASSERT_TRUE(spinUntil([&] {
    return log.has(QString::fromStdString("Dropped unsolicited or source-mismatched GameStream control response " + id +
                                          " from ") +
                   hostB);
  }));
  answer("a", id, "99", R"("x")");
  answer("a", id, "600", R"("x")");
  answer("a", id, "200", "\"" + std::string(65537, 'x') + "\"");
  ASSERT_TRUE(spinUntil([&] { return log.count("Dropped malformed GameStream control response") == 3; }));
  EXPECT_FALSE(first.done());
  answer("a", id, "200.7", R"("<root>a</root>")");
  ASSERT_TRUE(testing::settle(first));
  ASSERT_TRUE(first.get().ok()) << first.get().error();
  EXPECT_EQ(first.get()->fromId, hostA);
  EXPECT_EQ(first.get()->statusCode, 200);
  EXPECT_EQ(first.get()->body, "<root>a</root>");

  // The other host's answer never completes a call: it runs out of time.
  Future<base::Result<GameStreamControlResponse>> second = service->gameStreamControlRequest(hostA, "/launch", {}, 5s);
  const std::string id2 = nextRequest().find("payload")->find("request_id")->as_string();
  answer("b", id2, "200", R"("")");
  ASSERT_TRUE(spinUntil(
      [&] { return log.has(QString::fromStdString("source-mismatched GameStream control response " + id2)); }));
  clock.advance(4999);
  testing::drainEvents();
  EXPECT_FALSE(second.done());
  clock.advance(1);
  ASSERT_TRUE(testing::settle(second));
  EXPECT_EQ(testing::failureText(second), "GameStream control request timed out");
}

// The client session's set-up relayed through the relay to host a of the probe: another host's
// answer never completes /serverinfo (5 s, then "Failed to get server info"); the host's own
// answers carry the set-up to the launch, whose 15-byte session key fails and is cancelled.
TEST_F(GameStreamRelayTest, SessionSetUpTravelsThroughTheRelay) { relayedSetUp(); }

// The same through the relay on TLS, its certificate signed by a CA of the test's own: the
// probe trusts it through SSL_CERT_FILE, the app's Qt sockets through their default configuration.
class GameStreamTlsRelayTest : public GameStreamRelayTest {
 protected:
  void startRelay() override {
    ca = std::make_unique<testing::TrustedTestCa>();
    ASSERT_TRUE(ca->ok());
    relay = std::make_unique<TestRelay>(ca->files().cert, ca->files().key);
  }
  void TearDown() override {
    GameStreamRelayTest::TearDown();
    ca.reset();
  }

  std::unique_ptr<testing::TrustedTestCa> ca;
};

TEST_F(GameStreamTlsRelayTest, SessionSetUpTravelsThroughTheRelay) {
  ASSERT_TRUE(relay->url().startsWith("https://")) << relay->url().toStdString();
  relayedSetUp();
}

void GameStreamRelayTest::relayedSetUp() {
  NativeBridge bridge("/nonexistent");
  auto session = std::make_shared<GameStreamSessionNotifier>(
      "192.0.2.1", bridge, clock,
      [this](const QString& target, const QString& path, const GameStreamQuery& query,
             std::chrono::microseconds timeout) {
        return service->gameStreamControlRequest(target, path, query, timeout);
      });
  auto arm = [&] {
    EXPECT_TRUE(session
                    ->setAuthenticatedEndpoint(QString(64, 'c'), true,
                                               clock.currentDateTime().toMSecsSinceEpoch() + 100000, hostA, 47989,
                                               QString(43, 'T'), std::nullopt, service->clientId())
                    .ok());
    EXPECT_TRUE(session->configureVideoDecoder([](const GsVideoFrame&) {}, {"h264"}).ok());
  };
  arm();
  Future<bool> first = session->connect(20000, 20000, "auto", false, 60, 720, 1280);
  messages::Value req = nextRequest();
  EXPECT_EQ(req.find("on")->as_string(), "a");
  EXPECT_EQ(req.find("payload")->find("path")->as_string(), "/serverinfo");
  answer("b", req.find("payload")->find("request_id")->as_string(), "200", R"("<root/>")");
  clock.advance(5000);
  ASSERT_TRUE(testing::settle(first));
  EXPECT_FALSE(first.get());
  EXPECT_EQ(session->state().errorMessage, "Failed to get server info");

  arm();
  Future<bool> second = session->connect(20000, 20000, "auto", false, 60, 720, 1280);
  req = nextRequest();
  answer(
      "a", req.find("payload")->find("request_id")->as_string(), "200",
      R"("<root><hostname>gs-a</hostname><PairStatus>1</PairStatus><ServerCodecModeSupport>1</ServerCodecModeSupport></root>")");
  req = nextRequest();
  EXPECT_EQ(req.find("payload")->find("path")->as_string(), "/launch");
  const std::string shortKey = QByteArray(15, 'k').toBase64().toStdString();
  const std::string key = QByteArray(16, 'k').toBase64().toStdString();
  answer(
      "a", req.find("payload")->find("request_id")->as_string(), "200",
      "\"<root><sessionkey>" + shortKey + "</sessionkey><iv>" + key + "</iv><audiokey>" + key + "</audiokey></root>\"");
  req = nextRequest();
  EXPECT_EQ(req.find("payload")->find("path")->as_string(), "/cancel");
  answer("a", req.find("payload")->find("request_id")->as_string(), "200", R"("<root/>")");
  ASSERT_TRUE(testing::settle(second));
  EXPECT_FALSE(second.get());
  EXPECT_EQ(session->state().errorMessage, "Invalid session key length: 15");
  session->dispose();
}

TEST_F(GameStreamRelayTest, ALostConnectionFailsEveryPendingCall) {
  std::vector<Future<base::Result<GameStreamControlResponse>>> calls;
  for (const QString& host : {hostA, hostB, hostA})
    calls.push_back(service->gameStreamControlRequest(host, "/serverinfo", {}, 10s));
  nextRequest();
  relay->post("/test/ws/drop", R"({"client_id":")" + service->clientId().toStdString() + "\"}");
  ASSERT_TRUE(spinUntil([&] { return calls[0].done() && calls[1].done() && calls[2].done(); }));
  for (const auto& c : calls) EXPECT_EQ(testing::failureText(c), "Signaling connection closed during GameStream setup");
  EXPECT_EQ(service->correlator().pendingCount(), 0);
}

}  // namespace
}  // namespace app
