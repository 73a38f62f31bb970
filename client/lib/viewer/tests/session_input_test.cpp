#include "logging/setup.h"  // before Qt

#include <gtest/gtest.h>

#include "remote_session_service.h"
#include "viewer_context.h"
#include "viewer_fakes.h"

namespace app {
namespace {

using namespace app::testing;

// A connected session whose host announced its two input channels, recorded as they are sent.
class SessionInputTest : public ::testing::Test {
 protected:
  Clock clock;
  void SetUp() override {
    clock.pause();
    sig = std::make_shared<FakeSignaling>();
    peers = std::make_shared<FakePeerFactory>(&events);
    ctx = std::make_unique<ViewerContext>(clock);
    ctx->signaling = sig;
    ctx->peers = peers;
    ctx->settings = [] {
      ViewerSettings s;  // the app's defaults: no saved quality
      s.streamResolution = "Native";
      s.bitrate = 10000;
      return s;
    };
    session = std::make_shared<RemoteSessionNotifier>("host-1", *ctx);
    session->connect();
    drainMicrotasks();
    ASSERT_FALSE(peers->made.empty());
    reliable = peers->made[0]->announce("input-reliable");
    realtime = peers->made[0]->announce("input-realtime");
    reliable->open();
    realtime->open();
  }
  void TearDown() override {
    reliable->closing.resolve();
    realtime->closing.resolve();
    peers->releaseAll();
    session->dispose();
    drainMicrotasks();
    session.reset();
    drainMicrotasks();
    EXPECT_EQ(clock.pendingCount(), 0) << "a timer outlived the test";
  }
  static std::vector<std::string> texts(const std::vector<QString>& sent) {
    std::vector<std::string> out;
    for (const auto& t : sent) out.push_back(t.toStdString());
    return out;
  }
  std::vector<std::string> sentReliable() const { return texts(reliable->sent); }
  std::vector<std::string> sentRealtime() const { return texts(realtime->sent); }
  void fromHost(const QString& text) { reliable->onTextMessage(text); }

  EventLog events;
  std::shared_ptr<FakeSignaling> sig;
  std::shared_ptr<FakePeerFactory> peers;
  std::unique_ptr<ViewerContext> ctx;
  std::shared_ptr<RemoteSessionNotifier> session;
  std::shared_ptr<FakeChannel> reliable, realtime;
};

TEST_F(SessionInputTest, ViewPointsMapOntoTheFittedPictureAndClampIntoIt) {
  struct Case {
    double viewW, viewH, viewX, viewY;
    int x, y;
  };
  // 1000x500 shows 1920x1080 as 888.89x500 at 55.56; 800x800 as 800x450 at 175 from the top.
  for (const Case& c :
       {Case{1000, 500, 55, 250, 0, 540}, Case{1000, 500, 944.44, 0, 1919, 0}, Case{1000, 500, 2000, 900, 1919, 1079},
        Case{800, 800, 400, 100, 960, 0}, Case{800, 800, 0, 625, 0, 1079}, Case{800, 800, 799.9, 400, 1919, 540}}) {
    session->input().setViewSize(c.viewW, c.viewH);
    session->input().setRemoteVideoSize(1920, 1080);
    EXPECT_EQ(session->input().scaleX(c.viewX), c.x) << c.viewW << "x" << c.viewH << " at " << c.viewX;
    EXPECT_EQ(session->input().scaleY(c.viewY), c.y) << c.viewW << "x" << c.viewH << " at " << c.viewY;
  }
  EXPECT_DOUBLE_EQ(session->input().cursorScale(), 800.0 / 1920.0);
  session->input().setRemoteVideoSize(0, 0);
  EXPECT_DOUBLE_EQ(session->input().cursorScale(), 1.0);
}

TEST_F(SessionInputTest, MovesGoRealtimeDeduplicatedAndCoalescedEverythingElseReliableInOrder) {
  ServiceLogCapture logs;
  // Before the picture's size is known the view point itself is sent, the screen sizes null.
  session->input().setViewSize(1000, 500);
  session->input().sendMouseMove(12.7, 30.2);
  drainMicrotasks();
  ASSERT_EQ(sentRealtime().size(), 1u);
  EXPECT_EQ(sentRealtime()[0],
            R"({"type":"mouse","action":"move","x":12,"y":30,"screenWidth":null,"screenHeight":null})");

  session->input().setRemoteVideoSize(1920, 1080);
  session->input().sendMouseMove(500, 250);
  session->input().sendMouseMove(500.2, 250.1);  // the same remote pixel: nothing
  session->input().sendMouseMove(600, 250);      // waits behind the send in flight...
  session->input().sendMouseMove(700, 250);      // ...and is replaced by this one
  drainMicrotasks();
  ASSERT_EQ(sentRealtime().size(), 3u);
  EXPECT_EQ(sentRealtime()[1],
            R"({"type":"mouse","action":"move","x":960,"y":540,"screenWidth":1920,"screenHeight":1080})");
  EXPECT_EQ(sentRealtime()[2],
            R"({"type":"mouse","action":"move","x":1392,"y":540,"screenWidth":1920,"screenHeight":1080})");

  session->input().sendMouseButton(0, true, QPointF(500, 250));
  session->input().sendMouseButton(0, false);
  session->input().sendMouseScroll(-83.9, 83.9);
  session->input().sendRawKeyEvent(true, 0xE048, 0x26);
  session->input().sendTextInput("");
  session->input().sendTextInput("비밀 text");
  EXPECT_TRUE(session->input().sendLockKeyState(2));
  session->input().sendMouseDelta(2.5, -2.5);
  drainMicrotasks();
  std::vector<std::string> want = {
      R"({"type":"mouse","action":"down","button":0,"x":960,"y":540,"screenWidth":1920,"screenHeight":1080})",
      R"({"type":"mouse","action":"up","button":0})",
      R"({"type":"scroll","deltaX":-83,"deltaY":83})",
      R"({"type":"key","keyCode":0,"scanCode":57416,"vkCode":38,"pressed":true,"modifiers":0})",
      R"({"type":"text","text":"비밀 text"})",
      R"({"type":"lock","states":2,"mask":7})"};
  EXPECT_EQ(sentReliable(), want);
  EXPECT_EQ(sentRealtime().back(), R"({"type":"mouse","action":"move_relative","x":3,"y":-3})");
  EXPECT_TRUE(logs.has("Sending text input: 7"));
  EXPECT_FALSE(logs.has("비밀"));  // typed text never reaches the log

  // A closed channel drops the event; only a lost press says so.
  reliable->close();
  session->input().sendMouseButton(1, true, QPointF(1, 1));
  session->input().sendRawKeyEvent(false, 30, 65);
  EXPECT_FALSE(session->input().sendLockKeyState(1));
  EXPECT_EQ(sentReliable().size(), want.size());
  EXPECT_TRUE(logs.has("Input channel not open: "));
}

TEST_F(SessionInputTest, HostMessagesAreDispatchedAndBadOnesDropped) {
  ServiceLogCapture logs;
  std::vector<CursorData> cursors;
  QObject screen;
  session->setCursorSink(&screen, [&](const CursorData& c) { cursors.push_back(c); });
  std::vector<QString> others;
  QObject::connect(session.get(), &RemoteSessionNotifier::inputChannelMessage,
                   [&](const QString& t) { others.push_back(t); });
  std::vector<HostDisplayMode> modes;
  std::optional<QSize> current;
  QObject::connect(session.get(), &RemoteSessionNotifier::displayModesChanged,
                   [&](const std::vector<HostDisplayMode>& m, std::optional<QSize> c) {
                     modes = m;
                     current = c;
                   });

  fromHost(R"({"type":"cursor","visible":true,"shapeChanged":true,"shapeType":1,"width":2,"height":4,"hotspotX":1,)"
           R"("x":10.9,"y":20,"shapeData":"AAEC"})");
  fromHost(R"({"type":"cursor","y":25})");
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0].shapeData, QByteArray("\x00\x01\x02", 3));
  EXPECT_EQ(cursors[0].x, 10);
  EXPECT_TRUE(logs.has("Received cursor shape: 2x4, type=1, 3 bytes"));
  // Without a new shape: type, size and hot spot stay, the bytes do not come again, x stays.
  EXPECT_EQ(cursors[1].shapeType, 1);
  EXPECT_EQ(cursors[1].width, 2);
  EXPECT_EQ(cursors[1].hotspotX, 1);
  EXPECT_FALSE(cursors[1].shapeData.has_value());
  EXPECT_EQ(cursors[1].x, 10);
  EXPECT_EQ(cursors[1].y, 25);

  fromHost(R"({"type":"host_stats","encodeTimeMs":3.5,"encoderName":"libx264","captureFps":60})");
  fromHost(R"({"type":"host_stats","encodeTimeMs":4})");
  EXPECT_EQ(session->input().hostStats().encoderName, "libx264");
  EXPECT_EQ(session->input().hostStats().encodeTimeMs, 4);
  EXPECT_EQ(session->input().hostStats().captureFps, 0);

  fromHost(R"({"type":"display_modes","modes":[{"width":1920,"height":1080,"refresh":59.9},7,{"width":0,"height":5}],)"
           R"("current":{"width":1920,"height":1080}})");
  EXPECT_EQ(modes, (std::vector<HostDisplayMode>{{1920, 1080, 59}}));
  EXPECT_EQ(current, QSize(1920, 1080));
  EXPECT_TRUE(logs.has("Received 1 host display modes, current=1920x1080"));

  fromHost(R"({"type":"display_change_result","ok":true,"width":1280.7,"height":720})");
  EXPECT_TRUE(logs.has("Host display change result: 1280x720 ok=true"));

  fromHost(R"({"type":"clipboard","text":"x"})");  // the clipboard exchange's
  fromHost(R"({"type":"other"})");
  EXPECT_TRUE(others.empty());

  fromHost(QString(R"({"type":"clipboard","image_chunk":")") + QString(61440, 'a') + "\"}");
  EXPECT_TRUE(logs.has("Dropping oversized clipboard image chunk frame"));
  fromHost(QString(8388609, ' '));
  EXPECT_TRUE(logs.has("Dropping oversized input-channel message"));
  fromHost("{not json");
  fromHost(R"({"type":"cursor","shapeChanged":true,"shapeData":"%%%"})");
  EXPECT_EQ(logs.count("Failed to handle input channel message: "), 2);
  EXPECT_TRUE(others.empty());
  EXPECT_EQ(cursors.size(), 2u);
}

// The screen's cursor callback goes with the disconnect: a shape still arriving on the closing
// channel must not reach the screen that is being left.
TEST_F(SessionInputTest, ACursorAfterTheDisconnectReachesNoScreen) {
  int cursors = 0;
  QObject screen;
  session->setCursorSink(&screen, [&](const CursorData&) { ++cursors; });
  const QString cursor = R"({"type":"cursor","visible":true,"x":1,"y":2})";
  fromHost(cursor);
  EXPECT_EQ(cursors, 1);
  auto stillDelivering = reliable->onTextMessage;  // a message already on its way
  session->disconnect();
  stillDelivering(cursor);
  drainMicrotasks();
  EXPECT_EQ(cursors, 1);
  EXPECT_FALSE(session->cursorSinkSet());
}

}  // namespace
}  // namespace app

namespace app {
namespace {

using namespace app::testing;

// The input part alone, its realtime channel replaced while a move waits behind the one in flight:
// the waiting move never reaches the old channel, later moves take the new one, and once the
// channels are detached nothing is sent at all.
TEST(RemoteSessionInputAlone, AReplacedChannelGetsNothingMoreAndDetachedOnesNothingAtAll) {
  EventLog events;
  auto reliable = std::make_shared<FakeChannel>("input-reliable", &events);
  auto first = std::make_shared<FakeChannel>("input-realtime", &events);
  auto second = std::make_shared<FakeChannel>("input-realtime", &events);
  for (auto* c : {reliable.get(), first.get(), second.get()}) c->open();
  RemoteSessionInput input;
  input.attachReliable(reliable);
  input.attachRealtime(first);
  input.sendMouseMove(10, 10);
  input.sendMouseMove(20, 20);  // waits behind the first
  input.attachRealtime(second);
  input.sendMouseMove(30, 30);
  drainMicrotasks();
  ASSERT_EQ(first->sent.size(), 1u);
  EXPECT_TRUE(first->sent[0].contains(R"("x":10)"));
  ASSERT_EQ(second->sent.size(), 1u);
  EXPECT_TRUE(second->sent[0].contains(R"("x":30)"));

  input.detachChannels();
  input.sendMouseMove(40, 40);
  input.sendMouseButton(0, true);
  EXPECT_FALSE(input.sendLockKeyState(1));
  drainMicrotasks();
  EXPECT_EQ(first->sent.size() + second->sent.size(), 2u);
  EXPECT_TRUE(reliable->sent.empty());
}

TEST(SessionCodecLabel, ClassesTheDecoderAndCutsItsName) {
  struct Case {
    const char* codec;
    const char* decoder;
    const char* label;
  };
  for (const Case& c :
       {Case{"h264", "", "H264"}, Case{"h264", "ExternalDecoder", "H264 · ExternalDecoder (HW)"},
        Case{"H265", "FFmpeg hevc", "H265 · FFmpeg hevc (SW)"}, Case{"av1", "VAAPI av1", "AV1 · VAAPI av1 (HW)"},
        Case{"h264", "ABCDEFGHIJKLMNOPQRSTUVWXY", "H264 · ABCDEFGHIJKLMNOPQRST"},
        Case{"vp8", "mystery", "VP8 · mystery"}}) {
    EXPECT_EQ(RemoteSessionNotifier::composeCodecLabel(QString::fromUtf8(c.codec), QString::fromUtf8(c.decoder))
                  .toStdString(),
              c.label);
  }
}

TEST_F(SessionInputTest, QualityStepsDownAfterFiveDegradedAndUpAfterTenGoodSamplesNeverToPresetFive) {
  auto quality = [&] {
    std::vector<std::string> out;
    for (const auto& t : sentReliable()) {
      if (t.find("\"quality\"") != std::string::npos) out.push_back(t);
    }
    return out;
  };
  for (int i = 0; i < 4; ++i) session->adjustQualityBasedOnStats(0, 0, 3.0);
  session->adjustQualityBasedOnStats(60, 10, 0);  // neutral: the run starts again
  for (int i = 0; i < 4; ++i) session->adjustQualityBasedOnStats(120, 0, 0);
  EXPECT_TRUE(quality().empty());
  session->adjustQualityBasedOnStats(0, 60, 0);
  ASSERT_EQ(quality().size(), 1u);
  EXPECT_EQ(quality()[0], R"({"type":"quality","width":null,"height":0,"bitrate":15000,"fps":60})");
  EXPECT_EQ(session->qualityPreset(), 3);
  for (int i = 0; i < 25; ++i) session->adjustQualityBasedOnStats(10, 5, 0.1);
  ASSERT_EQ(quality().size(), 2u);
  EXPECT_EQ(quality()[1], R"({"type":"quality","width":null,"height":0,"bitrate":20000,"fps":60})");
  EXPECT_EQ(session->qualityPreset(), 4);
}

TEST_F(SessionInputTest, TheSampleGivesTheTextsAndTheFrameSizeAndKeepsItWhenAReportLacksIt) {
  auto& peer = *peers->made[0];
  auto video = [](std::int64_t w, std::int64_t h, std::int64_t received) {
    rtc::Stats s;
    s.type = "inbound-rtp";
    s.values = {{"kind", std::string("video")},
                {"packetsReceived", received},
                {"packetsLost", std::int64_t{0}},
                {"decoderImplementation", std::string("FFmpeg")}};
    if (w > 0) s.values["frameWidth"] = w;
    if (h > 0) s.values["frameHeight"] = h;
    return s;
  };
  rtc::Stats codec;
  codec.type = "codec";
  codec.values = {{"mimeType", std::string("video/H264")}};
  peer.stats.stats = {video(1280, 720, 100), codec};
  session->input().setViewSize(1280, 720);
  peer.onConnectionState(rtc::PeerConnectionState::Connected);
  drainMicrotasks();
  clock.advance(1000);
  drainMicrotasks();
  EXPECT_EQ(session->state().stats.resolution, "1280x720");
  EXPECT_EQ(session->state().stats.codec.toStdString(), "H264 · FFmpeg (SW)");
  EXPECT_EQ(session->input().scaleX(1279.5), 1279);
  peer.stats.stats = {video(0, 0, 200), codec};
  clock.advance(1000);
  drainMicrotasks();
  EXPECT_EQ(session->state().stats.resolution, "");
  EXPECT_EQ(session->input().scaleX(1279.5), 1279);  // the last known size stays
}

TEST_F(SessionInputTest, ANewReliableChannelSendsPresetFourThenTheSavedQualityAndTurnsAutomaticOff) {
  // The defaults (Native, 10,000 kbps, 60 fps) left it on.
  EXPECT_TRUE(session->adaptiveQuality());
  ctx->settings = [] {
    ViewerSettings s;
    s.streamResolution = "1080p";
    s.bitrate = 8000;
    s.streamFps = 30;
    return s;
  };
  auto fresh = std::make_shared<FakeChannel>("input-reliable", &events);
  fresh->open();
  peers->made[0]->onDataChannel(fresh);
  EXPECT_EQ(texts(fresh->sent),
            (std::vector<std::string>{R"({"type":"quality","width":null,"height":0,"bitrate":20000,"fps":60})",
                                      R"({"type":"quality","width":1920,"height":1080,"bitrate":8000,"fps":30})"}));
  EXPECT_FALSE(session->adaptiveQuality());
  // Once off it stays off: the next channel gets only the saved quality.
  auto next = std::make_shared<FakeChannel>("input-reliable", &events);
  next->open();
  peers->made[0]->onDataChannel(next);
  EXPECT_EQ(texts(next->sent),
            (std::vector<std::string>{R"({"type":"quality","width":1920,"height":1080,"bitrate":8000,"fps":30})"}));
  fresh->closing.resolve();
  next->closing.resolve();
}

}  // namespace
}  // namespace app
