#include "logging/setup.h"  // before Qt

#include "connection_manager.h"

#include <gtest/gtest.h>

#include <map>

#include "viewer_world.h"

namespace app {
namespace {

using namespace app::testing;

class ManagerTest : public ViewerWorldTest {
 protected:
  DeviceInfo lan() { return lanGameStreamDevice(clock); }
  DeviceInfo publicRoute() {
    DeviceInfo d = lan();
    d.hostAddress = "203.0.113.7";
    return d;
  }
  std::vector<QString> fallbackReasons() const {
    std::vector<QString> out;
    for (const auto& m : sig->ofType("StartWebRtcFallback")) {
      QJsonObject p = m["payload"].toObject();
      EXPECT_EQ(p["target_id"].toString(), "host-1");
      EXPECT_EQ(p["codec"].toString(), "h264");
      out.push_back(p["reason"].toString());
    }
    return out;
  }
  void commit() {
    manager->connect(lan(), ConnectionMode::gameStreamDirect);
    drainMicrotasks();
    ASSERT_TRUE(route->video);
    route->video->cb.frameDecoded(1);
    drainMicrotasks();
    ASSERT_EQ(manager->state().phase, ConnectionPhase::gameStreamConnected);
  }
  FakeGsSession& gs() { return *route->current; }
  // The input route the screen of this host's viewer session is handed.
  RemoteInput& inputOf(const QString& id) {
    auto& s = sessions[id];
    if (!s) s = std::make_shared<RemoteSessionNotifier>(id, *ctx);
    return manager->input(*s);
  }
  bool onGameStream(const QString& id) { return &inputOf(id) != &sessions[id]->input(); }
};

TEST_F(ManagerTest, LanRouteWaits8SecondsForTheFirstFrameWithKeyFrameRequestsAfter2And5) {
  std::int64_t t0 = now();
  manager->connect(lan(), ConnectionMode::gameStreamDirect);
  drainMicrotasks();
  EXPECT_EQ(manager->state().phase, ConnectionPhase::gameStreamConnecting);
  EXPECT_TRUE(manager->managesSession("host-1"));
  EXPECT_FALSE(manager->managesSession("host-2"));
  advance(7999);
  EXPECT_TRUE(fallbackReasons().empty());
  ASSERT_EQ(gs().idrs.size(), 2u);
  EXPECT_EQ(gs().idrs[0].first - t0, 2250);
  EXPECT_EQ(gs().idrs[0].second, "startup video has no decoded frame after 2 seconds");
  EXPECT_EQ(gs().idrs[1].first - t0, 5250);
  EXPECT_EQ(gs().idrs[1].second, "startup video still has no decoded frame after bounded recovery");
  advance(1);
  EXPECT_EQ(fallbackReasons(), std::vector<QString>{"GameStream produced no decoded video within 8 seconds"});
  EXPECT_EQ(manager->state().mode, ConnectionMode::webrtcP2P);
  EXPECT_EQ(manager->state().phase, ConnectionPhase::webRtcFallbackConnecting);
  EXPECT_EQ(gs().disconnects, 1);
  advance(10000);
  EXPECT_EQ(gs().idrs.size(), 2u);
}

TEST_F(ManagerTest, PublicAndStunRoutesWait4Seconds) {
  for (bool stun : {false, true}) {
    SCOPED_TRACE(stun ? "stun" : "public");
    DeviceInfo d = stun ? lan() : publicRoute();
    d.usesStunP2P = stun;
    std::int64_t t0 = now();
    manager->connect(d, ConnectionMode::gameStreamDirect);
    drainMicrotasks();
    EXPECT_EQ(manager->state().gameStreamUsesStunP2P, stun);
    advance(3999);
    EXPECT_EQ(fallbackReasons().size(), stun ? 1u : 0u);
    advance(1);
    EXPECT_EQ(fallbackReasons().back(), "GameStream produced no decoded video within 4 seconds");
    ASSERT_FALSE(gs().idrs.empty());
    EXPECT_EQ(gs().idrs.back().first - t0, 2250);
    manager->disconnect();
    drainMicrotasks();
    route->current.reset();
  }
}

TEST_F(ManagerTest, EveryPreCommitFailureFallsBackOnceWithItsReason) {
  struct Case {
    const char* want;
    std::function<void(DeviceInfo&, FakeGsRoute&)> setup;
    std::function<void(FakeGsRoute&)> afterLaunch;
  } cases[] = {
      {"No signaling-authorized GameStream identity", [](DeviceInfo& d, FakeGsRoute&) { d.viewerClientId = ""; },
       nullptr},
      {"No authenticated GameStream capability", [](DeviceInfo& d, FakeGsRoute&) { d.launchToken.reset(); }, nullptr},
      {"Native GameStream decoder initialization failed", [](DeviceInfo&, FakeGsRoute& r) { r.videoInitOk = false; },
       nullptr},
      {"GameStream launch failed: host is busy",
       [](DeviceInfo&, FakeGsRoute& r) {
         r.session("x");
         r.current->launchOk = false;
         r.current->launchError = " host is busy ";
       },
       nullptr},
      {"GameStream launch failed",
       [](DeviceInfo&, FakeGsRoute& r) {
         r.session("x");
         r.current->launchOk = false;
         r.current->launchError = "  ";
       },
       nullptr},
      {"Native GameStream decoder failed before first frame: device lost", [](DeviceInfo&, FakeGsRoute&) {},
       [](FakeGsRoute& r) { r.video->cb.failed(QString("device lost")); }},
      {"Native GameStream decoder failed before first frame: Native video decoder failed",
       [](DeviceInfo&, FakeGsRoute&) {}, [](FakeGsRoute& r) { r.video->cb.failed(std::nullopt); }},
      {"GameStream did not publish its negotiated video codec",
       [](DeviceInfo&, FakeGsRoute& r) {
         r.session("x");
         r.current->publishCodec = false;
       },
       [](FakeGsRoute& r) { r.video->cb.frameDecoded(1); }},
      {"GameStream connection error",
       [](DeviceInfo&, FakeGsRoute& r) {
         r.session("x");
         r.current->refuseEndpoint = true;
       },
       nullptr},
      {"GameStream connection error", [](DeviceInfo& d, FakeGsRoute&) { d.hostAddress.reset(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    sig->sent.clear();
    route->current.reset();
    route->video.reset();
    route->videoInitOk = true;
    DeviceInfo d = lan();
    c.setup(d, *route);
    manager->connect(d, ConnectionMode::gameStreamDirect);
    drainMicrotasks();
    if (c.afterLaunch) {
      c.afterLaunch(*route);
      drainMicrotasks();
    }
    EXPECT_EQ(fallbackReasons(), std::vector<QString>{c.want});
    EXPECT_EQ(manager->state().mode, ConnectionMode::webrtcP2P);
    EXPECT_FALSE(manager->state().isConnected);
    manager->disconnect();
    drainMicrotasks();
  }
}

TEST_F(ManagerTest, CommitThenTwoDecoderFailuresScheduleOneFallbackWithTheReasonCut) {
  commit();
  const ConnectionState& s = manager->state();
  EXPECT_TRUE(s.isConnected);
  ASSERT_TRUE(s.gameStreamMedia);
  EXPECT_EQ(s.gameStreamMedia->label(), "H264 / FFmpeg (SW)");
  EXPECT_EQ(s.gameStreamVideoDimensions, std::make_pair(1920, 1080));
  EXPECT_EQ(sig->count("StartDataTransport"), 1);  // the companion carries clipboard and files
  route->audio->cb.firstPacketPlayed();
  EXPECT_FALSE(sessions.at("host-1")->remoteAudioEnabled());

  QString reason;
  for (int i = 0; i < 30; ++i) reason += "decoder\nlost  ";
  reason = reason.left(300);
  route->video->cb.failed(reason);
  route->video->cb.failed(QString("second failure"));
  advance(1);
  auto reasons = fallbackReasons();
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].size(), 240);
  EXPECT_TRUE(reasons[0].endsWith(QChar(0x2026)));
  EXPECT_FALSE(reasons[0].contains('\n'));
  EXPECT_EQ(reasons[0], gameStreamFallbackReasonForWire(reason));
  EXPECT_EQ(reasons[0].left(239), QString(reason).replace(QRegularExpression("\\s+"), " ").left(239));
  EXPECT_TRUE(sessions.at("host-1")->remoteAudioEnabled());
  EXPECT_EQ(manager->state().phase, ConnectionPhase::webRtcFallbackConnecting);
  EXPECT_EQ(gs().disconnects, 1);
}

// A host names its encoder once its capture runs, after the launch's server information: it is
// asked again after the first picture, a second apart, at most three times; a host that names
// none by then is said to name none, and one that named it at the launch is not asked.
TEST_F(ManagerTest, TheHostsEncoderIsAskedForAgainAfterTheFirstPicture) {
  struct Case {
    const char* name;
    QString atLaunch;
    std::vector<std::optional<QString>> answers;
    QString encoder;
    bool unreported;
    int asks;
  } cases[] = {
      {"named at once", "", {QString(" libx264 ")}, "libx264", false, 1},
      {"named on the third ask", "", {QString(), std::nullopt, QString("h264_vaapi")}, "h264_vaapi", false, 3},
      {"never named", "", {QString()}, "", true, 3},
      {"named at the launch", "x264", {}, "x264", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route->current.reset();
    route->session("x");
    route->current->encoderAtLaunch = c.atLaunch;
    route->current->encoderAnswers = c.answers;
    commit();
    advance(999);
    EXPECT_LE(gs().encoderAsked, std::min(c.asks, 1));
    advance(5000);
    ASSERT_TRUE(manager->state().gameStreamMedia);
    EXPECT_EQ(manager->state().gameStreamMedia->encoderName, c.encoder);
    EXPECT_EQ(manager->state().gameStreamMedia->encoderUnreported, c.unreported);
    EXPECT_EQ(gs().encoderAsked, c.asks);
    manager->disconnect();
    drainMicrotasks();
  }
}

// The fallback after a failed GameStream session keeps the viewer session's 30 s connect limit:
// a host that never answers WebRTC fails the connection with its reason; one that connects in
// time is left alone.
TEST_F(ManagerTest, WebRtcFallbackFailsWithItsReasonAtTheConnectLimit) {
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "connects" : "silent");
    commit();
    route->video->cb.failed(QString("device lost"));
    advance(1);
    ASSERT_EQ(manager->state().phase, ConnectionPhase::webRtcFallbackConnecting);
    if (answers) {
      ASSERT_FALSE(peers->made.empty());
      peers->made.back()->onConnectionState(rtc::PeerConnectionState::Connected);
      drainMicrotasks();
    }
    advance(29998);
    EXPECT_EQ(manager->state().phase, ConnectionPhase::webRtcFallbackConnecting);
    EXPECT_FALSE(manager->failureFor("host-1"));
    advance(2);
    if (answers) {
      EXPECT_EQ(manager->state().phase, ConnectionPhase::webRtcFallbackConnecting);
      EXPECT_EQ(sessions.at("host-1")->state().status, SessionStatus::connected);
    } else {
      EXPECT_EQ(manager->state().phase, ConnectionPhase::failed);
      const QString want = "WebRTC fallback did not connect within 30 seconds after GameStream failed: device lost";
      EXPECT_EQ(manager->failureFor("host-1"), want);
      EXPECT_FALSE(manager->failureFor("host-2"));
      drainMicrotasks();
      EXPECT_NE(sessions.at("host-1")->state().status, SessionStatus::connecting);
    }
    manager->disconnect();
    drainMicrotasks();
    route->current.reset();
    for (auto& [id, session] : sessions) session->dispose();
    drainMicrotasks();
    sessions.clear();
  }
}

TEST_F(ManagerTest, FallbackReasonWireForm) {
  EXPECT_EQ(gameStreamFallbackReasonForWire(" \n\t "), "GameStream unavailable");
  EXPECT_EQ(gameStreamFallbackReasonForWire("a\r\n\tb  c "), "a b c");
  QString exact(240, u'x');
  EXPECT_EQ(gameStreamFallbackReasonForWire(exact), exact);
  EXPECT_EQ(gameStreamFallbackReasonForWire(exact + "y"), QString(239, u'x') + QChar(0x2026));
}

TEST_F(ManagerTest, CommittedStallRequestsAKeyFrameThenFallsBackUnlessControlIsAlive) {
  commit();
  std::int64_t t0 = now();
  auto session = route->current;
  advance(3000);
  ASSERT_EQ(session->idrs.size(), 1u);
  EXPECT_EQ(session->idrs[0].second, "decoded video liveness timeout");
  EXPECT_EQ(session->idrs[0].first - t0, 3000);
  // Control traffic keeps a static picture.
  for (int i = 0; i < 4; ++i) {
    session->onControlLiveness();
    advance(1000);
  }
  EXPECT_TRUE(fallbackReasons().empty());
  advance(3000);
  EXPECT_EQ(fallbackReasons(), std::vector<QString>{"GameStream video stalled after bounded IDR recovery"});
}

TEST_F(ManagerTest, FailedReleaseRestoresAndRetriesOnceAfter250Ms) {
  commit();
  auto session = route->current;
  RemoteInput& input = inputOf("host-1");
  input.sendRawKeyEvent(true, 30, 0);
  input.sendRawKeyEvent(true, 17, 0);
  input.sendMouseButton(0, true);
  session->releaseResults = {false, false};
  std::int64_t t0 = now();
  EXPECT_TRUE(manager->releaseGameStreamInput());
  drainMicrotasks();
  ASSERT_EQ(session->releases.size(), 1u);
  EXPECT_EQ(session->releases[0].keys, (std::vector<int>{17, 30}));
  EXPECT_EQ(session->releases[0].mouse, (std::vector<int>{0}));
  EXPECT_EQ(manager->ledger().pressedKeys().size(), 2u);
  advance(250);
  ASSERT_EQ(session->releases.size(), 2u);
  EXPECT_EQ(session->releases[1].at - t0, 250);
  advance(2000);
  EXPECT_EQ(session->releases.size(), 2u);
  EXPECT_EQ(manager->ledger().pressedKeys().size(), 2u);
  EXPECT_EQ(manager->ledger().pressedMouseButtons().size(), 1u);

  // A key the user lets go of while a release is under way is not put back.
  session->holdNextRelease = true;
  manager->releaseGameStreamInput();
  drainMicrotasks();
  input.sendRawKeyEvent(false, 30, 0);
  session->heldRelease->resolve(false);
  drainMicrotasks();
  EXPECT_EQ(manager->ledger().pressedKeys().count(30), 0u);
  EXPECT_EQ(manager->ledger().pressedKeys().count(17), 1u);

  // A pad that went away leaves nothing to release.
  input.sendGamepadEvent(2, "button", std::nullopt, 0, true, std::nullopt);
  EXPECT_EQ(manager->ledger().pressedGamepadButtons().size(), 1u);
  input.sendGamepadEvent(2, "disconnected", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(manager->ledger().pressedGamepadButtons().empty());
}

TEST_F(ManagerTest, DisconnectReleasesHeldKeysBeforeTheSessionGoesAndNeverRetries) {
  commit();
  auto session = route->current;
  inputOf("host-1").sendRawKeyEvent(true, 44, 0);
  session->releaseResults = {false};
  Future<void> d1 = manager->disconnect();
  Future<void> d2 = manager->disconnect();
  EXPECT_TRUE(d1.sameAs(d2));
  drainMicrotasks();
  EXPECT_GE(events.indexOf("key up 44"), 0);
  EXPECT_LT(events.indexOf("key up 44"), events.indexOf("gamestream disconnect"));
  advance(1000);
  EXPECT_EQ(session->releases.size(), 1u);
  EXPECT_EQ(manager->state().mode, ConnectionMode::unknown);
  EXPECT_EQ(manager->state().phase, ConnectionPhase::idle);
  EXPECT_FALSE(manager->state().videoSurface);
  EXPECT_EQ(route->audio->disposed, 1);
  EXPECT_EQ(route->video->disposed, 1);
  EXPECT_FALSE(manager->releaseGameStreamInput());  // no route: the ledger is cleared instead
}

// The screen is handed the GameStream route only once it is committed to the screen's host;
// before, and for any other host, the session's own input.
TEST_F(ManagerTest, InputTakesTheGameStreamRouteOnlyOnceCommittedToThatHost) {
  EXPECT_FALSE(onGameStream("host-1"));
  EXPECT_FALSE(manager->releaseGameStreamInput());
  manager->connect(lan(), ConnectionMode::gameStreamDirect);
  drainMicrotasks();
  auto session = route->current;
  EXPECT_FALSE(onGameStream("host-1"));  // still connecting
  inputOf("host-1").sendRawKeyEvent(true, 30, 0);
  EXPECT_TRUE(session->inputs.empty());
  route->video->cb.frameDecoded(1);
  drainMicrotasks();
  EXPECT_FALSE(onGameStream("host-2"));
  ASSERT_TRUE(onGameStream("host-1"));
  RemoteInput& input = inputOf("host-1");
  EXPECT_TRUE(manager->ledger().pressedKeys().empty());
  EXPECT_TRUE(input.sendLockKeyState(5));
  EXPECT_EQ(session->inputs.back().second["states"].toInt(), 5);
  EXPECT_EQ(session->inputs.back().second["mask"].toInt(), 7);
  // Positions are fractions of the picture the view shows, letterboxed.
  const auto& surface = *manager->state().videoSurface;
  manager->setViewSize(surface.width, surface.height * 2);
  input.sendMouseMove(surface.width * 1.2, -10);
  EXPECT_EQ(session->inputs.back().first, GsInputType::mouseAbsolute);
  EXPECT_EQ(session->inputs.back().second["x"].toInt(), 65535);
  EXPECT_EQ(session->inputs.back().second["y"].toInt(), 0);
  input.sendMouseMove(surface.width / 2.0, surface.height);
  EXPECT_EQ(session->inputs.back().second["x"].toInt(), 32768);
  EXPECT_EQ(session->inputs.back().second["y"].toInt(), 32768);
  std::size_t sent = session->inputs.size();
  manager->setViewSize(0, 0);  // nowhere to place a point
  input.sendMouseMove(10, 10);
  EXPECT_EQ(session->inputs.size(), sent);
  input.sendRawKeyEvent(true, 0xE04B, 0x25);
  EXPECT_EQ(session->inputs.back().first, GsInputType::keyDown);
  EXPECT_EQ(session->inputs.back().second, (QVariantMap{{"keyCode", 0xE04B}, {"modifiers", 0}}));
  EXPECT_EQ(manager->ledger().pressedKeys().count(0xE04B), 1u);
  EXPECT_TRUE(manager->setGameStreamQuality(250000, 500, 1080));
  EXPECT_EQ(session->quality, std::make_tuple(200000, 240, 1080));
  EXPECT_EQ(manager->requestedFrameRate(), 240);
  EXPECT_EQ(route->video->frameRate, 240);
  EXPECT_FALSE(manager->setGameStreamHostDisplayResolution(0, 720));
  EXPECT_TRUE(manager->setGameStreamHostDisplayResolution(1280, 720));
  EXPECT_EQ(manager->state().gameStreamCurrentDisplay, (GsHostDisplayMode{1280, 720, 0}));
  // What the session does not take is not held either.
  session->acceptInput = false;
  input.sendRawKeyEvent(true, 31, 0);
  EXPECT_EQ(manager->ledger().pressedKeys().count(31), 0u);
  EXPECT_FALSE(input.sendLockKeyState(2));
}

TEST_F(ManagerTest, SettingsAreClampedForTheLaunch) {
  settings.streamResolution = "2K";
  settings.streamFps = 0;
  settings.bitrate = 300000;
  manager->connect(lan(), ConnectionMode::gameStreamDirect);
  drainMicrotasks();
  EXPECT_EQ(route->current->launched, std::make_tuple(200000, 1, 1080, 1920));
  EXPECT_EQ(route->current->endpointPort, 47989);
}

// "Native" is the host's own desktop, asked for before the decoder is made for it; a preset is
// not asked; a host that names no size gets the session's initial 1920 x 1080.
TEST_F(ManagerTest, NativeLaunchesAtTheHostsOwnDesktopSize) {
  struct Case {
    const char* preset;
    std::optional<std::pair<int, int>> own;
    int width, height;
    int asked;
  } cases[] = {
      {"Native", std::make_pair(1280, 720), 1280, 720, 1},
      {"Native", std::make_pair(2560, 1440), 2560, 1440, 1},
      {"Native", std::nullopt, 1920, 1080, 1},
      {"720p", std::make_pair(2560, 1440), 1280, 720, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + std::to_string(c.width));
    route->current.reset();
    route->session("x");
    route->current->desktopSize = c.own;
    settings.streamResolution = c.preset;
    manager->connect(lan(), ConnectionMode::gameStreamDirect);
    drainMicrotasks();
    EXPECT_EQ(route->current->desktopSizeAsked, c.asked);
    auto [bitrate, fps, height, width] = route->current->launched;
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(c.width, c.height));
    ASSERT_TRUE(route->video && route->video->surface());
    EXPECT_EQ(std::make_pair(route->video->surface()->width, route->video->surface()->height),
              std::make_pair(c.width, c.height));
    manager->disconnect();
    drainMicrotasks();
  }
}

TEST_F(ManagerTest, HostGoneOnlyForTheTargetOnTheGameStreamRoute) {
  commit();
  auto session = route->current;
  manager->handleHostDisconnected("host-2");
  drainMicrotasks();
  EXPECT_EQ(session->disconnects, 0);
  manager->handleHostDisconnected("host-1");
  drainMicrotasks();
  EXPECT_EQ(session->disconnects, 1);
  EXPECT_EQ(manager->state().phase, ConnectionPhase::idle);
}

}  // namespace
}  // namespace app
