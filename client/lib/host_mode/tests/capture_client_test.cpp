// The control-port client against a scripted control port (capture_server.py): the exact bytes
// it writes, how it reads replies that come split, merged, oversized or unasked, and how every
// failure reaches the callers as a CaptureResponse.
#include <QProcess>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app_test_support.h"
#include "messages/json.h"
#include "async_task.h"
#include "capture_service_client.h"
#include "clock.h"
#include "built_paths.h"

namespace app {
namespace {

using testing::pump;

// One run of capture_server.py with a scenario; its lines are read as they come.
class ScriptedPort {
 public:
  explicit ScriptedPort(const char* scenario) {
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QStringLiteral("/usr/bin/python3"),
                {QString::fromUtf8(CAPTURE_SERVER_SCRIPT), QString::fromUtf8(scenario)});
    if (proc_.waitForReadyRead(20000)) port_ = static_cast<quint16>(proc_.readLine().trimmed().toUInt());
  }
  ~ScriptedPort() {
    proc_.kill();
    proc_.waitForFinished();
  }
  quint16 port() const { return port_; }
  QStringList lines() {
    while (proc_.canReadLine()) lines_ << QString::fromUtf8(proc_.readLine()).trimmed();
    return lines_;
  }
  QStringList commands() {
    QStringList out;
    for (const auto& l : lines())
      if (l.startsWith(QStringLiteral("cmd "))) out << l.mid(4);
    return out;
  }
  // The server's last line, once the client has gone.
  bool ended(QString* extra) {
    bool ok = pump([&] {
      proc_.waitForReadyRead(1);
      return !lines().isEmpty() && lines().last().startsWith(QStringLiteral("extra "));
    });
    if (ok && extra) *extra = lines().last();
    return ok;
  }

 private:
  QProcess proc_;
  quint16 port_ = 0;
  QStringList lines_;
};

bool connectTo(CaptureServiceClient& client) {
  Future<bool> c = client.connect();
  return pump([&] { return c.done(); }) && c.get();
}

template <class T>
T settle(const Future<T>& f) {
  EXPECT_TRUE(pump([&] { return f.done(); }));
  return f.get();
}

TEST(ControlPortClient, WritesTheExactCommandsAndReadsTheirReplies) {
  Clock clock;
  ScriptedPort server("exact");
  ASSERT_NE(server.port(), 0);
  CaptureServiceClient client(clock, server.port());

  // Nothing leaves while disconnected.
  CaptureResponse early = settle(client.getWebRtcStatus());
  EXPECT_FALSE(early.success);
  EXPECT_EQ(early.message, QStringLiteral("Not connected"));
  EXPECT_TRUE(settle(client.listViewers()).empty());

  Future<bool> a = client.connect();
  Future<bool> b = client.connect();
  EXPECT_TRUE(a.sameAs(b));
  ASSERT_TRUE(settle(a));
  EXPECT_TRUE(settle(client.connect()));  // already connected: at once

  std::vector<ViewerInfo> viewers = settle(client.listViewers());
  EXPECT_EQ(viewers, (std::vector<ViewerInfo>{{"v1", "", false, 12}, {"v2", "Desk", true, 3725}}));
  CaptureResponse on =
      settle(client.startAlwaysOn(QStringLiteral("t"), QStringLiteral("D"), std::nullopt, QStringLiteral("wss://s")));
  EXPECT_TRUE(on.success);
  EXPECT_EQ(on.connected, true);
  EXPECT_EQ(on.deviceId, QStringLiteral("dev-1"));

  CaptureResponse refused = settle(client.setWebRtcCodec(QStringLiteral("vp9")));
  EXPECT_EQ(refused.message, QStringLiteral("Unsupported WebRTC fallback codec"));
  EXPECT_TRUE(settle(client.setWebRtcCodec(QStringLiteral("auto"))).success);
  EXPECT_TRUE(settle(client.setWebRtcCodec(QStringLiteral("av1"))).success);
  Future<void> kicked = client.kickViewer(QStringLiteral("v2"));
  EXPECT_TRUE(pump([&] { return kicked.done(); }));
  EXPECT_TRUE(settle(client.stopAlwaysOn()).success);

  ASSERT_TRUE(pump([&] { return server.commands().size() >= 6; }));  // its output may trail its replies
  EXPECT_EQ(
      server.commands(),
      (QStringList{
          R"("ListViewers")",
          R"({"StartAlwaysOn":{"signaling_url":"wss://s","access_token":"t","refresh_token":null,"device_name":"D"}})",
          R"({"SetWebRtcCodec":{"codec":"auto"}})", R"({"SetWebRtcCodec":{"codec":"av1"}})",
          R"({"KickViewer":{"viewer_id":"v2"}})", R"("StopAlwaysOn")"}));

  Future<void> gone = client.disconnectFromService();
  EXPECT_TRUE(gone.done());
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(settle(client.stopWebRtc()).message, QStringLiteral("Not connected"));
  QString extra;
  ASSERT_TRUE(server.ended(&extra));
  EXPECT_EQ(extra, QStringLiteral("extra 0"));  // two connects, one socket
  EXPECT_EQ(server.commands().size(), 6);       // nothing written after the disconnect
}

// Two requests at once (one in flight, one queued) against each way of answering.
TEST(ControlPortClient, RepliesSplitMergedOversizedAndFrames) {
  Clock clock;
  const QString status = QStringLiteral("123456789");
  struct Case {
    const char* scenario;
    QString first;  // the code of a good reply, else the failure text
    QString second;
    bool connectedAfter;
  } cases[] = {
      {"split", status, status, true},
      {"merged", status, QStringLiteral("second"), true},  // the unasked "Pong" between them is dropped
      {"len0", QStringLiteral("Invalid IPC message length: 0"), QStringLiteral("Invalid IPC message length: 0"), false},
      {"len262145", QStringLiteral("Invalid IPC message length: 262145"),
       QStringLiteral("Invalid IPC message length: 262145"), false},
      {"frame_uncaptured",
       QStringLiteral("Rejected unsolicited or invalid IPC frame (4x2, stride=16, dataLength=32, capturing=false)"),
       QStringLiteral("Rejected unsolicited or invalid IPC frame (4x2, stride=16, dataLength=32, capturing=false)"),
       false},
      {"frame_captured", QStringLiteral("capture 4x2"), status, true},  // the frame's bytes are skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScriptedPort server(c.scenario);
    CaptureServiceClient client(clock, server.port());
    ASSERT_TRUE(connectTo(client));
    Future<CaptureResponse> one = client.getWebRtcStatus();
    Future<CaptureResponse> two = client.getWebRtcStatus();
    auto seen = [](const CaptureResponse& r) {
      if (r.connectionCode) return *r.connectionCode;
      if (r.width && r.success) return QStringLiteral("capture %1x%2").arg(*r.width).arg(r.height.value_or(0));
      return r.message.value_or(QStringLiteral("(none)"));
    };
    EXPECT_EQ(seen(settle(one)), c.first);
    EXPECT_EQ(seen(settle(two)), c.second);
    EXPECT_EQ(client.isConnected(), c.connectedAfter);
  }
}

TEST(ControlPortClient, SilenceTimesOutEveryPendingRequestAndAFullQueueRefusesAtOnce) {
  Clock clock;
  ScriptedPort server("silent");
  CaptureServiceClient client(clock, server.port());
  ASSERT_TRUE(connectTo(client));
  clock.pause();
  std::vector<Future<CaptureResponse>> waiting;
  for (int i = 0; i < 33; ++i) waiting.push_back(client.getWebRtcStatus());  // 1 in flight, 32 queued
  Future<CaptureResponse> full = client.getWebRtcStatus();
  EXPECT_TRUE(full.done());
  EXPECT_EQ(full.get().message, QStringLiteral("Capture service request queue is full"));
  ASSERT_TRUE(pump([&] { return server.commands().size() == 1; }));  // the one in flight has left
  clock.advance(4999);
  drainMicrotasks();
  for (auto& w : waiting) EXPECT_FALSE(w.done());
  clock.advance(1);
  drainMicrotasks();
  for (auto& w : waiting) {
    ASSERT_TRUE(w.done());
    EXPECT_EQ(w.get().message, QStringLiteral("Capture service response timed out; IPC connection reset"));
  }
  EXPECT_FALSE(client.isConnected());
  clock.resume();
  QString extra;
  ASSERT_TRUE(server.ended(&extra));
  EXPECT_EQ(server.commands().size(), 1);  // only the one in flight was written

  // ShutdownService is not answered either: it ends after 2 s all the same.
  ScriptedPort quiet("silent");
  CaptureServiceClient closing(clock, quiet.port());
  ASSERT_TRUE(connectTo(closing));
  clock.pause();
  Future<void> shutdown = closing.shutdownService();
  clock.advance(1999);
  drainMicrotasks();
  EXPECT_FALSE(shutdown.done());
  clock.advance(1);
  drainMicrotasks();
  EXPECT_TRUE(shutdown.done());
  clock.resume();
}

TEST(ControlPortClient, HostErrorsAreFailedRepliesAndAnEmptyViewerList) {
  Clock clock;
  ScriptedPort server("error");
  CaptureServiceClient client(clock, server.port());
  ASSERT_TRUE(connectTo(client));
  EXPECT_TRUE(settle(client.listViewers()).empty());
  CaptureResponse r = settle(client.startWebRtc(std::nullopt, QStringLiteral("D"), QStringLiteral("ws://127.0.0.1:1")));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, QStringLiteral("boom"));
  ASSERT_TRUE(pump([&] { return server.commands().size() >= 2; }));
  EXPECT_EQ(server.commands().value(1),
            R"({"StartWebRtc":{"signaling_url":"ws://127.0.0.1:1","access_token":null,"device_name":"D"}})");
  EXPECT_TRUE(client.isConnected());
}

TEST(ControlPortClient, AListenerOfAnotherUserReceivesNothing) {
  Clock clock;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as uid 65534";
  ScriptedPort server("nobody");
  ASSERT_NE(server.port(), 0);
  CaptureServiceClient client(clock, server.port());
  EXPECT_FALSE(connectTo(client));
  EXPECT_FALSE(client.isConnected());
  QString extra;
  ASSERT_TRUE(server.ended(&extra));
  EXPECT_TRUE(server.commands().isEmpty());
}

TEST(ControlPortClient, DecodesEachReplyKindAndRefusesWrongTypes) {
  Clock clock;
  CaptureServiceClient client(clock, 1);
  struct Case {
    const char* body;
    std::function<void(const CaptureResponse&)> check;
  } cases[] = {
      {R"({"GameStreamStarted":{"local_ip":null,"port":48989,"certificate_sha256":"ab","addresses":["10.0.0.1",7],"udp_candidates":{"video":["v"],"audio":[]}}})",
       [](const CaptureResponse& r) {
         EXPECT_TRUE(r.success);
         EXPECT_EQ(r.running, true);
         EXPECT_EQ(r.port, 48989);
         EXPECT_EQ(r.addresses, QStringList{"10.0.0.1"});
         EXPECT_EQ(r.videoCandidates, QStringList{"v"});
         EXPECT_FALSE(r.controlCandidates.has_value());
       }},
      {R"({"GameStreamClientAuthorized":{"client_id":"c","host_id":"h","launch_token":"l","expires_at_ms":5}})",
       [](const CaptureResponse& r) {
         EXPECT_EQ(r.deviceId, QStringLiteral("c"));
         EXPECT_EQ(r.hostId, QStringLiteral("h"));
         EXPECT_EQ(r.expiresAtMs, 5);
       }},
      {R"({"GameStreamControlResult":{"status_code":200.9,"body":"ok"}})",
       [](const CaptureResponse& r) { EXPECT_EQ(r.statusCode, 200); }},
      {R"({"Viewers":{}})", [](const CaptureResponse& r) { EXPECT_EQ(r.viewers->size(), 0u); }},
      {R"({"Unknown":{"x":1}})", [](const CaptureResponse& r) { EXPECT_TRUE(r.success); }},
      {R"("Anything")", [](const CaptureResponse& r) { EXPECT_TRUE(r.success); }},
      {R"({"WebRtcStatus":{"connected":"yes"}})",
       [](const CaptureResponse& r) {
         EXPECT_FALSE(r.success);
         EXPECT_TRUE(r.message->startsWith(QStringLiteral("Failed to decode response: "))) << r.message->toStdString();
       }},
      {"{\"Error\":{\"message\":\"\xff\"}}",
       [](const CaptureResponse& r) {
         EXPECT_TRUE(r.message->startsWith(QStringLiteral("Failed to decode response: ")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    c.check(client.decodeResponse(QByteArray(c.body)));
  }
  EXPECT_FALSE(client.isCapturing());
  client.decodeResponse(R"({"CaptureStarted":{"width":1,"height":1}})");
  EXPECT_TRUE(client.isCapturing());
  client.decodeResponse(R"("CaptureStopped")");
  EXPECT_FALSE(client.isCapturing());
}

}  // namespace
}  // namespace app
