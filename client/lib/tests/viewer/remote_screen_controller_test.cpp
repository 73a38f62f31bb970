#include "logging/setup.h"  // before Qt

#include "services/remote_screen_controller.h"

#include <gtest/gtest.h>

#include "services/app_context.h"
#include "services/remote_cursor_view.h"
#include "services/method_channel.h"
#include "services/remote_session_service.h"
#include "services/router.h"
#include "services/viewer_context.h"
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
    reliable->closing.resolve();
    peers->releaseAll();
    drainMicrotasks();
    session.reset();
    AppContext::instance().reset();
    drainMicrotasks();
    EXPECT_EQ(Clock::instance().pendingCount(), 0) << "a timer outlived the test";
    Clock::instance().resume();
  }
  static MethodChannel& hook() { return MethodChannel::named(QString::fromLatin1(kKeyboardHookChannel)); }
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
