#include "logging/setup.h"  // before Qt

#include "services/remote_screen_controller.h"

#include <gtest/gtest.h>

#include "services/app_context.h"
#include "services/app_settings.h"
#include "services/preferences.h"
#include "services/quality_settings_dialog.h"
#include "services/remote_cursor_view.h"
#include "services/method_channel.h"
#include "services/remote_session_service.h"
#include "services/router.h"
#include "services/viewer_context.h"
#include "test_support/temp_dir.h"
#include "viewer_fakes.h"

namespace app {
namespace {

using namespace app::testing;

// The screen's state over the app's session registry with scripted peers, and the runner's end of
// the keyboard-hook channel answering with the viewer's lock keys.
class RemoteScreenControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppContext::instance().reset();
    Clock::instance().pause();
    // The settings the screen and the dialog read and write, kept in a folder of the test's.
    prefs = std::make_unique<Preferences>(QString::fromStdString(prefsDir.path.string()), false);
    AppContext::instance().put(std::make_unique<SettingsNotifier>(*prefs));
    awake().setHandler(MethodChannel::End::runner, [this](const QString& m, const QVariant& a, MethodChannel::Reply r) {
      awakeCalls.push_back(m + (a.toBool() ? " true" : " false"));
      if (r) r(MethodReply::success());
    });
    sig = std::make_shared<FakeSignaling>();
    peers = std::make_shared<FakePeerFactory>(&events);
    auto ctx = std::make_unique<ViewerContext>();
    ctx->signaling = sig;
    ctx->peers = peers;
    AppContext::instance().put(std::move(ctx));
    session = AppContext::instance().get<RemoteSessions>().session("host-1");
    hook().setHandler(MethodChannel::End::runner, [this](const QString& m, const QVariant& a, MethodChannel::Reply r) {
      calls.push_back(m + (m == "setActive" ? (a.toBool() ? " true" : " false") : ""));
      if (r) r(m == "getLockKeys" ? MethodReply::success(lockKeys) : MethodReply::success());
    });
    controller = std::make_unique<RemoteScreenController>();
    controller->setSessionId("host-1");
    controller->componentComplete();
    drainMicrotasks();
    ASSERT_FALSE(peers->made.empty());
    reliable = peers->made[0]->announce("input-reliable");
    reliable->open();
  }
  void TearDown() override {
    controller.reset();
    hook().setHandler(MethodChannel::End::runner, {});
    awake().setHandler(MethodChannel::End::runner, {});
    reliable->closing.resolve();
    peers->releaseAll();
    drainMicrotasks();
    session.reset();
    AppContext::instance().reset();
    drainMicrotasks();
    EXPECT_EQ(Clock::instance().pendingCount(), 0) << "a timer outlived the test";
    prefs.reset();
    Clock::instance().resume();
  }
  static MethodChannel& hook() { return MethodChannel::named(QString::fromLatin1(kKeyboardHookChannel)); }
  static MethodChannel& awake() { return MethodChannel::named(QString::fromLatin1(kScreenAwakeChannel)); }
  void key(int scan, int vk, bool pressed) {
    hook().invoke(MethodChannel::End::runner, "keyEvent",
                  QVariantMap{{"scanCode", scan}, {"vkCode", vk}, {"pressed", pressed}});
  }
  int locksSent() const {
    int n = 0;
    for (const auto& t : reliable->sent) n += t.contains("\"lock\"") ? 1 : 0;
    return n;
  }
  void advance(std::int64_t ms) {
    Clock::instance().advance(ms);
    drainMicrotasks();
  }

  test_support::TempDir prefsDir;
  std::unique_ptr<Preferences> prefs;
  std::vector<QString> awakeCalls;
  EventLog events;
  std::shared_ptr<FakeSignaling> sig;
  std::shared_ptr<FakePeerFactory> peers;
  std::shared_ptr<RemoteSessionNotifier> session;
  std::unique_ptr<RemoteScreenController> controller;
  std::shared_ptr<FakeChannel> reliable;
  std::vector<QString> calls;
  int lockKeys = 0;
};

TEST_F(RemoteScreenControllerTest, HookKeysGoToTheHostAndLockKeysFollowTheViewer) {
  EXPECT_EQ(calls.front(), "setActive true");
  // The first reading found no channel open, so the state waits for the next one.
  advance(500);
  ASSERT_EQ(locksSent(), 1);
  EXPECT_EQ(reliable->sent.back(), R"({"type":"lock","states":0,"mask":7})");
  advance(500);
  EXPECT_EQ(locksSent(), 1);  // unchanged: not sent again

  // Caps Lock: the key itself, then 120 ms after its release the toggled state.
  key(0x3A, 20, true);
  lockKeys = 2;
  key(0x3A, 20, false);
  ASSERT_EQ(reliable->sent.size(), 3u);
  EXPECT_EQ(reliable->sent[1], R"({"type":"key","scanCode":58,"vkCode":20,"pressed":true})");
  advance(119);
  EXPECT_EQ(locksSent(), 1);
  advance(1);
  EXPECT_EQ(locksSent(), 2);
  EXPECT_EQ(reliable->sent.back(), R"({"type":"lock","states":2,"mask":7})");

  // A new transport gets the state again at the next reading.
  session->onTransportReset();
  advance(500);
  EXPECT_EQ(locksSent(), 3);
  hook().invoke(MethodChannel::End::runner, "keyEvent", QVariantMap{{"scanCode", 30}, {"pressed", true}});
  hook().invoke(MethodChannel::End::runner, "mouseWheel", QVariantMap{});
  EXPECT_EQ(reliable->sent.size(), 5u);  // a call lacking vkCode and an unknown method send nothing
}

TEST_F(RemoteScreenControllerTest, ExitGoesHomeFirstThenEndsTheHookAndTheSessionOnce) {
  controller->pointerPressed(10, 10, 1);
  QString before = AppContext::instance().get<Router>().location();
  controller->disconnect();
  controller->disconnect();
  drainMicrotasks();
  EXPECT_NE(AppContext::instance().get<Router>().location(), before);  // asked to go home
  EXPECT_EQ(calls.back(), "setActive false");
  EXPECT_EQ(sig->count("Disconnect"), 1);
  // The held button was let go before the session ended.
  int ups = 0;
  for (const auto& t : reliable->sent) ups += t.contains("\"up\"") ? 1 : 0;
  EXPECT_EQ(ups, 1);
  // Disposal after the exit does not disconnect again.
  controller.reset();
  drainMicrotasks();
  EXPECT_EQ(sig->count("Disconnect"), 1);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST_F(RemoteScreenControllerTest, TheHostCursorViewKeepsTheNewestShapeAcrossPositionUpdates) {
  RemoteCursorView view;
  view.setSessionId("host-1");
  auto shape = [](int w, int h, char blue) {
    QByteArray bgra;
    for (int i = 0; i < w * h; ++i) bgra.append(blue).append('\0').append('\0').append('\xff');
    return QString::fromLatin1(bgra.toBase64());
  };
  reliable->onTextMessage(QString(R"({"type":"cursor","shapeChanged":true,"shapeType":2,"width":2,"height":2,"shapeData":"%1"})")
                              .arg(shape(2, 2, '\x10')));
  reliable->onTextMessage(QString(R"({"type":"cursor","shapeChanged":true,"shapeType":2,"width":3,"height":1,"hotspotX":1,)"
                                  R"("shapeData":"%1"})")
                              .arg(shape(3, 1, '\x7f')));
  reliable->onTextMessage(R"({"type":"cursor","x":5,"y":6,"visible":false})");
  EXPECT_TRUE(view.hasImage());
  EXPECT_EQ(view.imageWidth(), 3);
  EXPECT_EQ(view.hotspotX(), 1);
  EXPECT_FALSE(view.cursorVisible());
  // A shape too short for its size leaves the image as it was.
  reliable->onTextMessage(R"({"type":"cursor","shapeChanged":true,"shapeType":2,"width":4,"height":4,"shapeData":"AAAA"})");
  EXPECT_EQ(view.imageWidth(), 3);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST_F(RemoteScreenControllerTest, TheDisplayStaysAwakeWhileTheScreenShowsAndTheSettingAsks) {
  // On from the start, whatever the connection does meanwhile.
  EXPECT_EQ(awakeCalls, std::vector<QString>{"setEnabled true"});
  auto& settings = AppContext::instance().get<SettingsNotifier>();
  settings.setKeepScreenAwakeWhileConnected(false);
  drainMicrotasks();
  settings.setKeepScreenAwakeWhileConnected(true);
  drainMicrotasks();
  EXPECT_EQ(awakeCalls, (std::vector<QString>{"setEnabled true", "setEnabled false", "setEnabled true"}));
  // The exit lets go once; the disposal after it sends nothing new.
  controller->disconnect();
  drainMicrotasks();
  controller.reset();
  drainMicrotasks();
  EXPECT_EQ(awakeCalls.back(), "setEnabled false");
  EXPECT_EQ(awakeCalls.size(), 4u);
}

TEST(QualityDialogRules, PresetsFollowTheCurrentHeightAndLabelsGiveTheMediaPath) {
  auto enabled = [](std::optional<int> height) {
    QStringList on;
    for (const auto& p : resolutionPresets())
      if (resolutionPresetEnabled(p, height)) on << p.label;
    return on.join(' ');
  };
  EXPECT_EQ(enabled(1080), "Native 1080p 720p 480p");
  EXPECT_EQ(enabled(heightOfResolutionLabel("2560x1440")), "Native 1440p 1080p 720p 480p");
  EXPECT_EQ(enabled(heightOfResolutionLabel("unknown")), "Native 4K 1440p 1080p 720p 480p");
  EXPECT_EQ(heightOfResolutionLabel("1280 x 720"), 720);
  EXPECT_EQ(heightOfResolutionLabel("1x2x3"), std::nullopt);

  struct Row {
    const char *codec, *encoder, *transport, *encoding, *decoding, *route;
  };
  const Row rows[] = {
      {"H.265 · NVDEC", "NVIDIA NVENC HEVC", "WebRTC · STUN P2P", "H265 · NVIDIA NVENC HEVC (HW)", "H265 · NVDEC",
       "WebRTC · STUN P2P"},
      {"H264 · FFmpeg h264 (SW)", "libx264", "", "H264 · libx264 (SW)", "H264 · FFmpeg h264 (SW)", "Detecting..."},
      {"hevc", "h264_vaapi", "", "H265 · h264_vaapi", "H265 · detecting local decoder...", "Detecting..."},
      {"", " ", "GameStream · direct UDP", "Unknown codec · detecting host encoder...",
       "Unknown codec · detecting local decoder...", "GameStream · direct UDP"},
      {"AV1 / dav1d", "SVT-AV1", "", "AV1 · SVT-AV1 (SW)", "AV1 · dav1d", "Detecting..."},
      {"MJPEG thing", "Hardware encoder", "", "Unknown codec · Hardware encoder (HW)", "Unknown codec · MJPEG thing",
       "Detecting..."},
  };
  for (const Row& r : rows) {
    ActiveMediaDetails d = ActiveMediaDetails::fromLabels(QString::fromUtf8(r.codec), r.encoder, QString::fromUtf8(r.transport));
    EXPECT_EQ(d.encoding, QString::fromUtf8(r.encoding)) << r.codec;
    EXPECT_EQ(d.decoding, QString::fromUtf8(r.decoding)) << r.codec;
    EXPECT_EQ(d.transport, QString::fromUtf8(r.route)) << r.codec;
  }
  EXPECT_EQ(qualityAppliedMessage("720p", 15000, 120, true, true),
            QString::fromUtf8("Quality settings applied: 720p, 15 Mbps, 120 FPS (resolution on next reconnect) · codec on next connect"));
}

TEST_F(RemoteScreenControllerTest, TheQualityDialogShowsTheHostsModesAndSendsWhatIsApplied) {
  auto& settings = AppContext::instance().get<SettingsNotifier>();
  settings.setStreamQuality(8000, 30, "1080p");
  QualitySettingsDialogState dialog;
  dialog.setSessionId("host-1");
  dialog.setProperty("resolutionLabel", "2560x1440");
  dialog.open();
  EXPECT_EQ(dialog.property("selectedResolution").toString(), "1080p");
  EXPECT_EQ(dialog.property("bitrate").toDouble(), 8000);
  EXPECT_EQ(dialog.property("fps").toInt(), 30);
  EXPECT_EQ(reliable->sent.back(), R"({"type":"list_display_modes"})");
  EXPECT_TRUE(dialog.displayModes().isNull());  // loading
  EXPECT_EQ(dialog.currentText(), "Current: 2560x1440");
  EXPECT_TRUE(dialog.presets()[2].toMap().value("enabled").toBool());  // 1440p by the label

  // The host's answer: its modes, and its current display decides the presets.
  reliable->onTextMessage(R"({"type":"display_modes","modes":[{"width":1920,"height":1080,"refresh":60},)"
                          R"({"width":1280,"height":720,"refresh":0}],"current":{"width":1920,"height":1080}})");
  QVariantList modes = dialog.displayModes().toList();
  ASSERT_EQ(modes.size(), 2);
  EXPECT_EQ(modes[0].toMap().value("label").toString(), "1920 x 1080");
  EXPECT_EQ(modes[0].toMap().value("refreshText").toString(), "60 Hz");
  EXPECT_TRUE(modes[0].toMap().value("current").toBool());
  EXPECT_EQ(modes[1].toMap().value("refreshText").toString(), " ");
  QStringList enabled;
  for (const QVariant& p : dialog.presets())
    if (p.toMap().value("enabled").toBool()) enabled << p.toMap().value("label").toString();
  EXPECT_EQ(enabled.join(' '), "Native 1080p 720p 480p");

  // A display mode is asked for at once and highlighted before the host answers.
  EXPECT_EQ(dialog.applyDisplayResolution(1280, 720), "Changing host display to 1280 x 720...");
  EXPECT_EQ(reliable->sent.back(), R"({"type":"set_display_resolution","width":1280,"height":720})");
  EXPECT_TRUE(dialog.displayModes().toList()[1].toMap().value("current").toBool());

  // Apply: saved, automatic quality off, the request on the reliable channel, the bar's text.
  dialog.setProperty("selectedResolution", "720p");
  dialog.setProperty("bitrate", 15000.0);
  dialog.setProperty("fps", 120);
  dialog.setProperty("selectedCodec", "h265");
  EXPECT_EQ(dialog.applySettings(), QString::fromUtf8("Quality settings applied: 720p, 15 Mbps, 120 FPS · codec on next connect"));
  EXPECT_EQ(reliable->sent.back(), R"({"type":"quality","width":1280,"height":720,"bitrate":15000,"fps":120})");
  EXPECT_FALSE(session->adaptiveQuality());
  EXPECT_EQ(settings.state().streamResolution, "720p");
  EXPECT_EQ(settings.state().bitrate, 15000);
  EXPECT_EQ(settings.state().streamFps, 120);
  EXPECT_EQ(settings.state().preferredCodec, "h265");
  // Closed: later answers no longer reach it.
  EXPECT_EQ(session->onDisplayModes, nullptr);

  // "Native" asks for no size (the message format leaves an absent width out); the codec
  // unchanged adds no note.
  dialog.open();
  dialog.setProperty("selectedResolution", "Native");
  EXPECT_EQ(dialog.applySettings(), "Quality settings applied: Native, 15 Mbps, 120 FPS");
  EXPECT_EQ(reliable->sent.back(), R"({"type":"quality","height":0,"bitrate":15000,"fps":120})");
}

TEST_F(RemoteScreenControllerTest, AHostThatNeverAnswersLeavesNoModesAfterFiveSeconds) {
  QualitySettingsDialogState dialog;
  dialog.setSessionId("host-1");
  dialog.open();
  advance(4999);
  EXPECT_TRUE(dialog.displayModes().isNull());
  advance(1);
  ASSERT_FALSE(dialog.displayModes().isNull());
  EXPECT_TRUE(dialog.displayModes().toList().isEmpty());
  dialog.close();
}

}  // namespace
}  // namespace app
