// The viewer session against a scripted host at the development relay: aiortc plays the host
// (relay_host.py), the viewer is the app's signaling service and session over our WebRTC stack,
// and the relay's test hooks put forged frames on the viewer's socket.
#include "logging/setup.h"  // before Qt

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app_test_relay.h"
#include "client_ports.h"
#include "remote_session_service.h"
#include "session_peer.h"
#include "session_signaling.h"
#include "signaling_service.h"
#include "viewer_context.h"
#include "messages/app_signaling.h"
#include "test_support/dev_relay.h"
#include "test_support/eventually.h"
#include "test_support/peer_process.h"
#include "viewer_fakes.h"

namespace app {
namespace {

using namespace app::testing;

// What the aiortc host said, line by line.
struct HostLines {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;
  bool has(const std::string& kind, const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& [k, t] : lines) {
      if (k == kind && t == text) return true;
    }
    return false;
  }
  int count(const std::string& kind, const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [k, t] : lines) n += k == kind && t == text;
    return n;
  }
  std::string first(const std::string& kind) {
    std::lock_guard lock(mu);
    for (const auto& [k, t] : lines) {
      if (k == kind) return t;
    }
    return {};
  }
};

bool spin(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return test_support::eventually(
      [&] {
        drainMicrotasks();
        return cond();
      },
      limit, std::chrono::milliseconds(5));
}

// On ws and on wss (the host script trusts the test CA through SSL_CERT_FILE).
class RelayHostTest : public ::testing::TestWithParam<RelayTransport> {
 protected:
  void SetUp() override {
    relay = startTestRelay(GetParam(), ca);
    ASSERT_TRUE(relay && relay->ok()) << (relay ? relay->error() : "no test CA");
    std::string script =
        std::string(std::getenv("VELMORA_SOURCE_DIR")) + "/client/lib/viewer/tests/peers/relay_host.py";
    // http:// becomes ws://, https:// wss://.
    std::string ws = "ws" + relay->url().toStdString().substr(4);
    host = std::make_unique<test_support::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", script, ws + "/ws?token=" + relay->token().toStdString()},
        [this](const std::string& kind, const std::string& text) {
          std::lock_guard lock(said.mu);
          said.lines.emplace_back(kind, text);
        });
    ASSERT_TRUE(spin([&] { return !said.first("registered").empty(); }, std::chrono::seconds(60)));

    ports = std::make_unique<TestPorts>(relay->url(), relay->token());
    ports->preferences->setValue("device_id", "viewer-key");
    service = std::make_unique<SignalingService>(ports->ports, clock);
    QObject::connect(
        service.get(), &SignalingService::messageReceived, service.get(), [this](const messages::Value& m) {
          const messages::Value* type = m.find("type");
          const messages::Value* p = m.find("payload");
          const messages::Value* h = p ? p->find("host_client_id") : nullptr;
          if (type && type->is_string() && type->as_string() == "DirectConnectResult" && h && h->is_string())
            hostId = QString::fromStdString(h->as_string());
        });
    ctx.signaling = makeSignalingServiceSession(*service);
    ctx.settings = [] {
      ViewerSettings s;
      s.connectionMode = "webrtc";
      return s;
    };
    auto up = ctx.signaling->connect();
    ASSERT_TRUE(spin([&] { return up.done(); }));
    EXPECT_TRUE(ctx.signaling->registerViewer("relay-test-viewer").ok());
    ASSERT_TRUE(spin([&] { return ctx.signaling->clientId().has_value(); }));
    // As the connect flow asks: the relay pairs the two and tells the host.
    EXPECT_TRUE(
        ctx.signaling->send(signaling::app::direct_connect_request(said.first("registered"), "", "auto", false)).ok());
    ASSERT_TRUE(spin([&] { return !hostId.isEmpty() && !said.first("viewer").empty(); }));
    // The remote screen's session, listening before the host says anything.
    session = std::make_shared<RemoteSessionNotifier>(hostId, ctx);
    session->connect();
    ASSERT_TRUE(spin([&] { return session->mainPeer() != nullptr; }));
  }
  void TearDown() override {
    if (session) {
      auto down = session->disconnect();
      spin([&] { return down.done(); });
      session->dispose();
      drainMicrotasks();
    }
    host.reset();
    session.reset();
    service.reset();
    relay.reset();
    ca.reset();
  }
  // A frame put on the viewer's socket as the relay would send it.
  void forge(const QJsonObject& frame) {
    QJsonObject body{{"client_id", *ctx.signaling->clientId()},
                     {"text", QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact))}};
    relay->post("/test/ws/send", QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
  }
  void connectMain(int junkCandidates) {
    host->send("offer_main", std::to_string(junkCandidates));
    ASSERT_TRUE(spin([&] {
      return session->state().status == SessionStatus::connected && said.has("state", "main connected");
    })) << "status "
        << static_cast<int>(session->state().status);
  }

  std::unique_ptr<TrustedTestCa> ca;
  std::unique_ptr<TestRelay> relay;
  HostLines said;
  std::unique_ptr<test_support::PeerProcess> host;
  std::unique_ptr<TestPorts> ports;
  std::unique_ptr<SignalingService> service;
  Clock clock;
  ViewerContext ctx{clock};
  QString hostId;
  std::shared_ptr<RemoteSessionNotifier> session;
};

// 256 junk candidates and then the host's own, all before its offer (whose SDP carries none),
// while the host never learns the viewer's: the session connects only if it kept the newest
// 256 and applied them once the offer was set.
TEST_P(RelayHostTest, CandidatesBeforeTheOfferAreAppliedAfterItAndThe257thDropsTheFirst) {
  ServiceLogCapture logs;
  connectMain(256);
  EXPECT_TRUE(logs.has("Flushing 256 buffered ICE candidate(s)"));
  EXPECT_TRUE(logs.has("Buffered ICE candidate (remote description not set yet)"));
}

TEST_P(RelayHostTest, ASecondFileOfferIsIgnoredWhileTheFileChannelIsOpenAndReplacesItOnceClosed) {
  ServiceLogCapture logs;
  connectMain(0);
  host->send("offer_file", "");
  ASSERT_TRUE(spin([&] {
    return session->fileChannel() && session->fileChannel()->label() == "file-bulk" && session->fileChannel()->isOpen();
  }));
  auto first = session->filePeer();
  // The channel can open before the test has read the host's line about the answer.
  spin([&] { return said.count("answer", "file") >= 1; });
  EXPECT_EQ(said.count("answer", "file"), 1);

  host->send("offer_file", "");
  ASSERT_TRUE(spin([&] { return logs.has("Ignoring duplicate file-transport offer"); }));
  EXPECT_EQ(session->filePeer(), first);

  host->send("close_file", "");
  ASSERT_TRUE(spin([&] { return !session->fileChannel()->isOpen(); }));
  host->send("offer_file", "");
  ASSERT_TRUE(spin([&] { return session->filePeer() != first && session->fileChannel()->isOpen(); }));
  spin([&] { return said.count("answer", "file") >= 2; });
  EXPECT_EQ(said.count("answer", "file"), 2);
  EXPECT_EQ(session->state().status, SessionStatus::connected);
}

TEST_P(RelayHostTest, HostileOffersEndInTheErrorStateWithTheCheckText) {
  connectMain(0);
  // The host makes each SDP (nul, media33, size 262,145, line of 16,385); the viewer names the bound.
  struct Case {
    const char* kind;
    const char* text;
  } cases[] = {
      {"nul", "Remote SDP contains a NUL byte"},
      {"media33", "Remote SDP has too many media sections"},
      {"size", "Remote SDP size is outside the safe limit"},
      {"line", "Remote SDP line is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    host->send("hostile", c.kind);
    QString want = QString("Failed to establish connection: ") + c.text;
    EXPECT_TRUE(spin([&] {
      return session->state().status == SessionStatus::error && session->state().errorMessage == want;
    })) << session->state().errorMessage.value_or("(none)").toStdString();
  }
}

// Frames the relay never sends: a sender field the viewer's host does not have.
TEST_P(RelayHostTest, ForgedSendersAreDropped) {
  ServiceLogCapture logs;
  forge(message("SdpOffer", QJsonObject{{"sdp", offerSdp()}, {"from_id", "forged-host"}}));
  forge(message("IceCandidate", QJsonObject{{"candidate", "candidate:1 1 udp 1 192.0.2.1 9 typ host"},
                                            {"sdp_mid", "0"},
                                            {"from_id", "forged-host"}}));
  forge(message("PeerDisconnected", QJsonObject{{"peer_id", "forged-host"}}));
  ASSERT_TRUE(spin([&] { return logs.has("Ignoring disconnect from stale/non-session peer forged-host"); }));
  EXPECT_TRUE(logs.has("Dropped main offer from stale/non-session peer forged-host"));
  EXPECT_TRUE(logs.has("Dropped main ICE candidate from stale/non-session peer forged-host"));
  EXPECT_EQ(session->pendingMainCandidates(), 0u);
  // The real host still gets through.
  connectMain(0);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayHostTest, ::testing::Values(RelayTransport::ws, RelayTransport::wss),
                         [](const auto& info) { return transportName(info.param); });

}  // namespace
}  // namespace app
