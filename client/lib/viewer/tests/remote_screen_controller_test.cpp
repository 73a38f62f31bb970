#include "app_test_parts.h"
#include "logging/setup.h"  // before Qt

#include "remote_screen_controller.h"

#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextBoundaryFinder>

#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <limits>

#include "app_log.h"
#include "app_root.h"
#include "event_loop.h"
#include "app_settings.h"
#include "connection_manager.h"
#include "core_services.h"
#include "preferences.h"
#include "quality_settings_dialog.h"
#include "remote_cursor_view.h"
#include "method_channel.h"
#include "mobile_touch_gesture.h"
#include "remote_session_service.h"
#include "remote_text_input.h"
#include "router.h"
#include "viewer_context.h"
#include "test_support/temp_dir.h"
#include "gamestream_fakes.h"
#include "viewer_fakes.h"
#include "log_capture.h"

namespace app {
namespace {

using namespace app::testing;

// The screen's lines as the log file shows them, "[tag] text", while one lives.
class ScreenLogCapture {
 public:
  ScreenLogCapture() {
    lines().clear();
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext& c, const QString& m) {
      lines().push_back("[" + logs::tagOf(c.category) + "] " + m);
    });
  }
  ~ScreenLogCapture() { qInstallMessageHandler(previous_); }
  int count(const QString& text) const {
    int n = 0;
    for (const QString& l : lines()) n += l.contains(text) ? 1 : 0;
    return n;
  }
  bool has(const QString& text) const { return count(text) > 0; }

 private:
  static std::vector<QString>& lines() {
    static std::vector<QString> all;
    return all;
  }
  QtMessageHandler previous_;
};

// The screen's state over the app's session registry with scripted peers, and the runner's end of
// the keyboard-hook channel answering with the viewer's lock keys.
class RemoteScreenControllerTest : public ::testing::Test {
 protected:
  Clock clock;
  testing::TestRunnerContext runner{clock};
  void SetUp() override {
    clock.pause();
    sig = std::make_shared<FakeSignaling>();
    peers = std::make_shared<FakePeerFactory>(&events);
    auto ctx = std::make_unique<ViewerContext>(clock);
    ctx->signaling = sig;
    ctx->peers = peers;
    ctx->gameStream = route;
    // The settings the screen and the dialog read and write, kept in a folder of the test's.
    root = std::make_unique<AppRoot>(
        runner.context(), std::make_unique<Preferences>(QString::fromStdString(prefsDir.path.string()), false),
        std::move(ctx), testing::standInPortsOf);
    awake().setHandler(MethodChannel::End::runner, [this](const QString& m, const QVariant& a, MethodChannel::Reply r) {
      awakeCalls.push_back(m + (a.toBool() ? " true" : " false"));
      if (r) r(MethodReply::success());
    });
    session = root->viewer().sessions().session("host-1");
    hook().setHandler(MethodChannel::End::runner, [this](const QString& m, const QVariant& a, MethodChannel::Reply r) {
      calls.push_back(m + (m == "setActive" ? (a.toBool() ? " true" : " false") : ""));
      if (r) r(m == "getLockKeys" ? MethodReply::success(lockKeys) : MethodReply::success());
    });
    controller = std::make_unique<RemoteScreenController>(root->viewer());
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
    root.reset();
    drainMicrotasks();
    EXPECT_EQ(clock.pendingCount(), 0) << "a timer outlived the test";
  }
  // The root's channels, as the runner's plug-ins serve them.
  MethodChannel& hook() { return root->core().channels().keyboardHook; }
  MethodChannel& awake() { return root->core().channels().screenAwake; }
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
    clock.advance(ms);
    drainMicrotasks();
  }

  test_support::TempDir prefsDir;
  std::unique_ptr<AppRoot> root;
  std::vector<QString> awakeCalls;
  EventLog events;
  std::shared_ptr<FakeSignaling> sig;
  std::shared_ptr<FakePeerFactory> peers;
  std::shared_ptr<FakeGsRoute> route = std::make_shared<FakeGsRoute>(&events, clock);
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
  testing::LogCapture lines;  // debug lines too
  key(0x3A, 20, true);
  lockKeys = 2;
  key(0x3A, 20, false);
  ASSERT_EQ(reliable->sent.size(), 3u);
  EXPECT_EQ(reliable->sent[1], R"({"type":"key","keyCode":0,"scanCode":58,"vkCode":20,"pressed":true,"modifiers":0})");
  EXPECT_EQ(lines.count("Sending key event: pressed="), 2);
  EXPECT_EQ(lines.count("58"), 0) << "a line names the key: " << lines.lines().join("; ").toStdString();
  advance(119);
  EXPECT_EQ(locksSent(), 1);
  advance(1);
  EXPECT_EQ(locksSent(), 2);
  EXPECT_EQ(reliable->sent.back(), R"({"type":"lock","states":2,"mask":7})");

  // A new transport gets the state again at the next reading.
  emit session->transportReset();
  advance(500);
  EXPECT_EQ(locksSent(), 3);
  hook().invoke(MethodChannel::End::runner, "keyEvent", QVariantMap{{"scanCode", 30}, {"pressed", true}});
  hook().invoke(MethodChannel::End::runner, "mouseWheel", QVariantMap{});
  EXPECT_EQ(reliable->sent.size(), 5u);  // a call lacking vkCode and an unknown method send nothing
}

// A key event from the runner with a member missing or of the wrong type fails back to the
// runner, and nothing reaches the host on either route.
TEST_F(RemoteScreenControllerTest, AKeyEventWithAMemberOfTheWrongTypeFailsBackAndSendsNothing) {
  auto manager = root->viewer().sessions().connectionManager();
  const QVariantMap good{{"scanCode", 0x1E}, {"vkCode", 0x41}, {"pressed", true}};
  struct Case {
    const char* key;
    QVariant value;
  };
  const Case cases[] = {
      {"scanCode", QString("30")},
      {"scanCode", 30.0},
      {"scanCode", true},
      {"vkCode", QString("65")},
      {"vkCode", 65.0},
      {"vkCode", QVariant()},
      {"pressed", 1},
      {"pressed", QString("true")},
      {"pressed", 0.0},
      {"scanCode", QVariant::fromValue<qint64>(1LL << 40)},
  };
  auto run = [&](const char* name) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.key + "=" + c.value.toString().toStdString());
      QVariantMap call = good;
      call.insert(c.key, c.value);
      std::size_t before = reliable->sent.size();
      std::size_t gsBefore = route->current ? route->current->inputs.size() : 0;
      std::optional<bool> failed;
      hook().invoke(MethodChannel::End::runner, "keyEvent", call, [&](const MethodReply& r) { failed = !r.ok(); });
      drainMicrotasks();
      EXPECT_EQ(failed, true);
      EXPECT_EQ(reliable->sent.size(), before);
      if (route->current) EXPECT_EQ(route->current->inputs.size(), gsBefore);
    }
  };
  run("webrtc");
  manager->connect(lanGameStreamDevice(clock), ConnectionMode::gameStreamDirect);
  drainMicrotasks();
  ASSERT_TRUE(route->current && route->video);
  route->video->cb.frameDecoded(1);
  drainMicrotasks();
  run("gamestream");
  // The good one goes, to the committed route.
  key(0x1E, 0x41, true);
  ASSERT_FALSE(route->current->inputs.empty());
  EXPECT_EQ(route->current->inputs.back().first, GsInputType::keyDown);
}

// A call from the runner's hook and whether its answer is an error.
struct HookCall {
  QString method;
  QVariantMap arguments;
  bool fails = false;
  std::string text() const {
    return method.toStdString() + " " +
           QJsonDocument(QJsonObject::fromVariantMap(arguments)).toJson(QJsonDocument::Compact).toStdString();
  }
};

// Keys named by Android key codes: translated through the fixed table, a tap pressed and
// released 45 ms later, the release skipped once the screen has gone.
// Whether the screen answered the call with an error (none: no answer came).
std::optional<bool> invokeHook(MethodChannel& hook, const HookCall& call) {
  std::optional<bool> failed;
  hook.invoke(MethodChannel::End::runner, call.method, call.arguments, [&](const MethodReply& r) { failed = !r.ok(); });
  drainMicrotasks();
  return failed;
}

TEST_F(RemoteScreenControllerTest, AndroidKeysAreTranslatedAndATapIsReleased45MsLater) {
  ScreenLogCapture logs;
  auto keySent = [](int scan, int vk, bool pressed) {
    return QString(R"({"type":"key","keyCode":0,"scanCode":%1,"vkCode":%2,"pressed":%3,"modifiers":0})")
        .arg(scan)
        .arg(vk)
        .arg(pressed ? "true" : "false")
        .toStdString();
  };
  auto keysSent = [&] {
    std::vector<std::string> out;
    for (const auto& t : reliable->sent)
      if (t.contains("\"key\"")) out.push_back(t.toStdString());
    reliable->sent.clear();
    return out;
  };
  struct Case {
    HookCall call;
    std::vector<std::string> now;
  };
  const Case cases[] = {
      {{"keyEvent", {{"androidKeyCode", 19}, {"pressed", true}}}, {keySent(0xE048, 0x26, true)}},
      {{"keyEvent", {{"androidKeyCode", 19}, {"pressed", false}}}, {keySent(0xE048, 0x26, false)}},
      {{"keyEvent", {{"androidKeyCode", 119}, {"pressed", true}}}, {}},  // not in the table
      {{"keyEvent", {{"androidKeyCode", 29}}, true}, {}},                // no pressed
      {{"keyTap", {{"androidKeyCode", 205}}}, {}},
      {{"keyTap", {}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.text());
    EXPECT_EQ(invokeHook(hook(), c.call), c.call.fails);
    EXPECT_EQ(keysSent(), c.now);
    advance(100);
    EXPECT_TRUE(keysSent().empty());
  }

  hook().invoke(MethodChannel::End::runner, "keyTap", QVariantMap{{"androidKeyCode", 66}});
  drainMicrotasks();
  EXPECT_EQ(keysSent(), (std::vector<std::string>{keySent(0x1C, 0x0D, true)}));
  key(0x1E, 0x41, true);  // other calls go on during the hold
  advance(44);
  EXPECT_EQ(keysSent(), (std::vector<std::string>{keySent(0x1E, 0x41, true)}));
  advance(1);
  EXPECT_EQ(keysSent(), (std::vector<std::string>{keySent(0x1C, 0x0D, false)}));
  EXPECT_TRUE(logs.has("[RemoteScreen] Forwarding Android keyboard tap 4"));  // the 4th of the count, every tap

  // Key events log the first three and every 100th of the count that taps share.
  for (int i = 0; i < 200; ++i)
    hook().invoke(MethodChannel::End::runner, "keyEvent", QVariantMap{{"androidKeyCode", 62}, {"pressed", i % 2 == 0}});
  // Counted so far: three key events and the tap before, then these as the 5th to the 204th.
  EXPECT_EQ(logs.count("Forwarding Android keyboard key "), 5);  // the first three, the 100th, the 200th
  EXPECT_TRUE(logs.has("[RemoteScreen] Forwarding Android keyboard key 1 pressed=true"));
  // No line names a key that was typed: neither the Android code nor the scan code.
  EXPECT_EQ(logs.count("keyCode="), 0);
  EXPECT_EQ(logs.count("scanCode="), 0);

  // A tap whose hold outlasts the screen sends no release.
  hook().invoke(MethodChannel::End::runner, "keyTap", QVariantMap{{"androidKeyCode", 66}});
  controller->disconnect();
  drainMicrotasks();
  reliable->sent.clear();
  advance(45);
  EXPECT_TRUE(keysSent().empty());
}

// The runner's mouse: sent at once, the GameStream route first; missing, non-numeric or
// non-finite values are ignored, except that a scroll without its two numbers fails.
TEST_F(RemoteScreenControllerTest, TheRunnersMouseCallsReachTheHostAndBadValuesAreRefused) {
  ScreenLogCapture logs;
  auto realtime = peers->made[0]->announce("input-realtime");
  realtime->open();
  controller->setViewSize(1000, 500);
  controller->setVideoSize(1000, 500);  // view points are the host's
  const double inf = std::numeric_limits<double>::infinity();
  auto webrtcSent = [&] {
    std::vector<std::string> out;
    for (auto* ch : {realtime.get(), reliable.get()})
      for (const auto& t : ch->sent)
        if (!t.contains("\"lock\"")) out.push_back(t.toStdString());
    realtime->sent.clear();
    reliable->sent.clear();
    return out;
  };
  struct Case {
    HookCall call;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {{"mouseMoveRelative", {{"deltaX", 2.5}, {"deltaY", -2.5}}},
       {R"({"type":"mouse","action":"move_relative","x":3,"y":-3})"}},
      {{"mouseMoveRelative", {{"deltaX", 4}, {"deltaY", 0}}},
       {R"({"type":"mouse","action":"move_relative","x":4,"y":0})"}},
      {{"mouseMoveRelative", {{"deltaX", inf}, {"deltaY", 1}}}, {}},
      {{"mouseMoveRelative", {{"deltaX", 1}}}, {}},
      {{"mouseMoveAbsolute", {{"x", 500}, {"y", 250.5}}},
       {R"({"type":"mouse","action":"move","x":500,"y":250,"screenWidth":1000,"screenHeight":500})"}},
      {{"mouseMoveAbsolute", {{"x", "500"}, {"y", 250}}}, {}},
      {{"mouseButton", {{"button", 3}, {"pressed", true}}}, {R"({"type":"mouse","action":"down","button":3})"}},
      {{"mouseButton", {{"button", 3}, {"pressed", false}}}, {R"({"type":"mouse","action":"up","button":3})"}},
      {{"mouseButton", {{"button", 5}, {"pressed", true}}}, {}},
      {{"mouseButton", {{"button", -1}, {"pressed", true}}}, {}},
      {{"mouseButton", {{"button", 0}}}, {}},
      {{"mouseScroll", {{"deltaX", 0}, {"deltaY", 120}}}, {R"({"type":"scroll","deltaX":0,"deltaY":120})"}},
      {{"mouseScroll", {{"deltaX", 0}, {"deltaY", inf}}}, {}},
      {{"mouseScroll", {{"deltaX", 0}}, true}, {}},
      {{"mouseScroll", {{"deltaX", 0}, {"deltaY", "1"}}, true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.text());
    advance(10);
    webrtcSent();
    EXPECT_EQ(invokeHook(hook(), c.call), c.call.fails);
    EXPECT_EQ(webrtcSent(), c.sent);
  }
  // Each change of the mode once, in order.
  EXPECT_EQ(logs.count("[RemoteScreen] Android mouse mode=relative-centre-capture"), 1);
  EXPECT_EQ(logs.count("[RemoteScreen] Android mouse mode=absolute"), 1);
  EXPECT_TRUE(logs.has("[RemoteScreen] Forwarding Android mouse scroll dx=0 dy=120"));
  for (int i = 0; i < 199; ++i)
    hook().invoke(MethodChannel::End::runner, "mouseScroll", QVariantMap{{"deltaX", 1}, {"deltaY", 0}});
  EXPECT_EQ(logs.count("Forwarding Android mouse scroll dx="), 5);  // the first three, the 100th, the 200th

  // With a GameStream connection the route takes them all and the WebRTC session gets none.
  auto manager = root->viewer().sessions().connectionManager();
  manager->connect(lanGameStreamDevice(clock), ConnectionMode::gameStreamDirect);
  drainMicrotasks();
  ASSERT_TRUE(route->current && route->video);
  route->video->cb.frameDecoded(1);
  drainMicrotasks();
  webrtcSent();
  route->current->inputs.clear();
  advance(10);
  hook().invoke(MethodChannel::End::runner, "mouseMoveRelative", QVariantMap{{"deltaX", 2}, {"deltaY", 3}});
  hook().invoke(MethodChannel::End::runner, "mouseMoveAbsolute", QVariantMap{{"x", 500}, {"y", 250}});
  hook().invoke(MethodChannel::End::runner, "mouseButton", QVariantMap{{"button", 1}, {"pressed", true}});
  hook().invoke(MethodChannel::End::runner, "mouseScroll", QVariantMap{{"deltaX", 0}, {"deltaY", 120}});
  hook().invoke(MethodChannel::End::runner, "keyTap", QVariantMap{{"androidKeyCode", 66}});
  advance(45);
  std::vector<GsInputType> types;
  for (const auto& [type, fields] : route->current->inputs) types.push_back(type);
  EXPECT_EQ(types,
            (std::vector<GsInputType>{GsInputType::mouseMove, GsInputType::mouseAbsolute, GsInputType::mouseButton,
                                      GsInputType::mouseScroll2D, GsInputType::keyDown, GsInputType::keyUp}));
  EXPECT_TRUE(webrtcSent().empty());
  EXPECT_EQ(logs.count("[RemoteScreen] Android mouse mode=relative-centre-capture"), 2);
}

// The view's touch state: a cancel resets it and never ends it; the one dispose ends it, and a
// cancel after it does nothing. Nothing on this platform adds pointers (touches reach the view as
// mouse pointers), so the state is always empty: what is shown is the order of the two calls.
TEST(MobileTouchGestures, ACancelNeverEndsTheStateAndNothingResetsItOnceDisposed) {
  MobileTouchGestureController touch;
  EXPECT_TRUE(touch.idle());
  EXPECT_FALSE(touch.disposed());
  touch.cancelAll();
  touch.cancelAll();
  EXPECT_TRUE(touch.idle());
  EXPECT_FALSE(touch.disposed());
  touch.dispose();
  EXPECT_TRUE(touch.disposed());
  touch.cancelAll();
  touch.dispose();
  EXPECT_TRUE(touch.disposed());
  EXPECT_TRUE(touch.idle());
}

TEST_F(RemoteScreenControllerTest, ExitGoesHomeFirstThenEndsTheHookAndTheSessionOnce) {
  controller->pointerPressed(10, 10, 1);
  QString before = root->core().router().location();
  controller->disconnect();
  controller->disconnect();
  drainMicrotasks();
  EXPECT_NE(root->core().router().location(), before);  // asked to go home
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

// A pointer event's wire form in short: "move 10 20", "down 0", "up 0" or "scroll".
QString pointerSend(const QString& json) {
  QJsonObject o = QJsonDocument::fromJson(json.toUtf8()).object();
  if (o["type"] == "scroll") return "scroll";
  QString action = o["action"].toString();
  if (action == "move") return QString("move %1 %2").arg(o["x"].toInt()).arg(o["y"].toInt());
  return action + " " + QString::number(o["button"].toInt());
}

TEST_F(RemoteScreenControllerTest, PointerMovesGoOutAtMostEvery8MsEndingWithTheNewest) {
  auto realtime = peers->made[0]->announce("input-realtime");
  realtime->open();
  controller->setViewSize(1000, 500);  // no picture size yet: view points are sent as they are
  enum class Op { move, press, wheel };
  struct Step {
    int at;
    Op op;
    int x;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;  // "<ms> <send>", the realtime channel's before the reliable one's
  };
  std::vector<Step> burst;
  for (int t = 0; t < 20; ++t) burst.push_back({t, Op::move, 100 + t});
  const Case cases[] = {
      {"a second move 3 ms on waits for the 8 ms mark",
       {{0, Op::move, 10}, {3, Op::move, 20}},
       {"0 move 10 1", "8 move 20 1"}},
      {"a third move in between replaces the held one",
       {{0, Op::move, 10}, {3, Op::move, 20}, {5, Op::move, 30}},
       {"0 move 10 1", "8 move 30 1"}},
      {"moves 8 ms apart all go at once",
       {{0, Op::move, 10}, {8, Op::move, 20}, {16, Op::move, 30}},
       {"0 move 10 1", "8 move 20 1", "16 move 30 1"}},
      {"a burst: one send per 8 ms, the last one the newest",
       burst,
       {"0 move 100 1", "8 move 107 1", "16 move 115 1", "24 move 119 1"}},
      {"a press sends the held move first, then its own",
       {{0, Op::move, 10}, {3, Op::move, 20}, {5, Op::press, 25}},
       {"0 move 10 1", "5 move 20 1", "5 move 25 1", "5 down 0"}},
      {"a wheel step sends the held move first",
       {{0, Op::move, 10}, {2, Op::move, 20}, {4, Op::wheel, 0}},
       {"0 move 10 1", "4 move 20 1", "4 scroll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advance(100);  // a quiet period before each case
    controller->pointerReleased(1, 1, 0);
    drainMicrotasks();
    realtime->sent.clear();
    reliable->sent.clear();
    const int timers = clock.pendingCount();
    std::vector<std::string> got;
    auto collect = [&](int t) {
      for (const auto& m : realtime->sent) got.push_back((QString::number(t) + " " + pointerSend(m)).toStdString());
      for (const auto& m : reliable->sent)
        if (!m.contains("\"lock\"")) got.push_back((QString::number(t) + " " + pointerSend(m)).toStdString());
      realtime->sent.clear();
      reliable->sent.clear();
    };
    for (int t = 0; t <= 30; ++t) {
      if (t > 0) advance(1);
      collect(t);
      for (const Step& st : c.steps) {
        if (st.at != t) continue;
        if (st.op == Op::move) controller->pointerMoved(st.x, 1);
        if (st.op == Op::press) controller->pointerPressed(st.x, 1, 1);
        if (st.op == Op::wheel) controller->wheel(0, 120);
        drainMicrotasks();
      }
      collect(t);
      ASSERT_LE(clock.pendingCount(), timers + 1) << "a second trailing timer at " << t;
    }
    EXPECT_EQ(got, c.want);
  }
}

// Moves take the GameStream route only once it is committed (its picture's size known); until
// then they go over WebRTC. Without a view size the route has nowhere to place a point and sends
// none, rather than the host's corner.
TEST_F(RemoteScreenControllerTest, AbsoluteMovesTakeTheGameStreamRouteOnlyOnceItIsCommitted) {
  auto realtime = peers->made[0]->announce("input-realtime");
  realtime->open();
  controller->setViewSize(1000, 500);
  auto manager = root->viewer().sessions().connectionManager();
  manager->connect(lanGameStreamDevice(clock), ConnectionMode::gameStreamDirect);
  drainMicrotasks();
  ASSERT_TRUE(route->current && route->video);
  ASSERT_EQ(manager->state().mode, ConnectionMode::gameStreamDirect);
  auto absolutes = [&] {
    std::vector<std::pair<int, int>> out;
    for (const auto& [type, fields] : route->current->inputs)
      if (type == GsInputType::mouseAbsolute) out.push_back({fields["x"].toInt(), fields["y"].toInt()});
    return out;
  };
  auto moveAfterAPause = [&](double x, double y) {
    advance(10);
    realtime->sent.clear();
    controller->pointerMoved(x, y);
    drainMicrotasks();
  };

  moveAfterAPause(500, 250);
  EXPECT_TRUE(absolutes().empty());
  ASSERT_EQ(realtime->sent.size(), 1u);
  EXPECT_EQ(pointerSend(realtime->sent[0]).toStdString(), "move 500 250");

  route->video->cb.frameDecoded(1);  // the commit: the picture's surface and size are known
  drainMicrotasks();
  ASSERT_TRUE(manager->state().videoSurface);
  const auto& surface = *manager->state().videoSurface;
  ASSERT_EQ(surface.width * 9, surface.height * 16) << "a 16:9 picture for the letterbox below";
  moveAfterAPause(500, 250);
  moveAfterAPause(10, 250);  // in the bar left of the picture: its left edge
  EXPECT_EQ(absolutes(), (std::vector<std::pair<int, int>>{{32768, 32768}, {0, 32768}}));
  EXPECT_TRUE(realtime->sent.empty());

  controller->setViewSize(0, 0);
  moveAfterAPause(12.7, 30.2);
  EXPECT_EQ(absolutes().size(), 2u);
  EXPECT_TRUE(realtime->sent.empty());
}
}  // namespace
}  // namespace app

namespace app {
namespace {

TEST_F(RemoteScreenControllerTest, TheHostCursorViewKeepsTheNewestShapeAcrossPositionUpdates) {
  RemoteCursorView view(root->viewer().sessions());
  view.setSessionId("host-1");
  auto shape = [](int w, int h, char blue) {
    QByteArray bgra;
    for (int i = 0; i < w * h; ++i) bgra.append(blue).append('\0').append('\0').append('\xff');
    return QString::fromLatin1(bgra.toBase64());
  };
  reliable->onTextMessage(
      QString(R"({"type":"cursor","shapeChanged":true,"shapeType":2,"width":2,"height":2,"shapeData":"%1"})")
          .arg(shape(2, 2, '\x10')));
  reliable->onTextMessage(
      QString(R"({"type":"cursor","shapeChanged":true,"shapeType":2,"width":3,"height":1,"hotspotX":1,)"
              R"("shapeData":"%1"})")
          .arg(shape(3, 1, '\x7f')));
  reliable->onTextMessage(R"({"type":"cursor","x":5,"y":6,"visible":false})");
  EXPECT_TRUE(view.hasImage());
  EXPECT_EQ(view.imageWidth(), 3);
  EXPECT_EQ(view.hotspotX(), 1);
  EXPECT_FALSE(view.cursorVisible());
  // A shape too short for its size leaves the image as it was.
  reliable->onTextMessage(
      R"({"type":"cursor","shapeChanged":true,"shapeType":2,"width":4,"height":4,"shapeData":"AAAA"})");
  EXPECT_EQ(view.imageWidth(), 3);
}

// The host's cursor has one view at a time: a newer view takes it over and keeps it when an older
// one goes or moves to another session. The session's signals reach every listener: the quality
// dialog opening or closing leaves another listener of the host's modes connected.
TEST_F(RemoteScreenControllerTest, TheCursorHasOneViewAndTheSessionsSignalsReachEveryListener) {
  const QString cursor =
      R"({"type":"cursor","visible":true,"shapeChanged":true,"shapeType":2,"width":1,"height":1,"shapeData":"EAAA/w=="})";
  auto older = std::make_unique<RemoteCursorView>(root->viewer().sessions());
  older->setSessionId("host-1");
  RemoteCursorView newer(root->viewer().sessions());
  newer.setSessionId("host-1");
  older->setSessionId("host-2");
  older.reset();
  reliable->onTextMessage(cursor);
  EXPECT_TRUE(newer.hasImage());
  newer.setSessionId("host-2");
  EXPECT_FALSE(session->cursorSinkSet());

  int modes = 0;
  QObject other;
  QObject::connect(session.get(), &RemoteSessionNotifier::displayModesChanged, &other, [&] { ++modes; });
  const QString answer = R"({"type":"display_modes","modes":[{"width":1920,"height":1080}]})";
  QualitySettingsDialogState dialog(root->viewer());
  dialog.setSessionId("host-1");
  dialog.open();
  reliable->onTextMessage(answer);
  EXPECT_EQ(dialog.displayModes().toList().size(), 1);
  dialog.close();
  reliable->onTextMessage(answer);
  EXPECT_EQ(modes, 2);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The input messages a channel carried from index `from` on, one short line each: "text ab",
// "key 0E+" / "key 0E-", "connected 0", "button 0 b3=1", "axis 1 a4=0.5"; lock messages left out.
std::vector<std::string> described(const std::vector<QString>& sent, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < sent.size(); ++i) {
    QJsonObject m = QJsonDocument::fromJson(sent[i].toUtf8()).object();
    QString type = m.value("type").toString();
    if (type == "text") {
      out.push_back(("text " + m.value("text").toString()).toStdString());
    } else if (type == "key") {
      out.push_back(("key " + QString::number(m.value("scanCode").toInt(), 16).rightJustified(2, '0').toUpper() +
                     (m.value("pressed").toBool() ? "+" : "-"))
                        .toStdString());
    } else if (type == "gamepad") {
      QString line = m.value("eventType").toString() + " " + QString::number(m.value("gamepadId").toInt());
      if (m.contains("button"))
        line += QString(" b%1=%2").arg(m.value("button").toInt()).arg(m.value("pressed").toBool() ? 1 : 0);
      if (m.contains("axis"))
        line += QString(" a%1=%2").arg(m.value("axis").toInt()).arg(m.value("value").toDouble(), 0, 'g', 3);
      out.push_back(line.toStdString());
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

// The hidden field's changes as the text field hands them over: each step is the field's whole
// text (anchor, text and composition) and whether a composition is open.
TEST_F(RemoteScreenControllerTest, TheTextFieldsChangesReachTheHostAsBackspacesAndText) {
  RemoteTextInputState state({[this](RemoteEditingKey k) { controller->sendKeyTap(k); },
                              [this](const QString& t) { controller->sendText(t); }});
  const QString a = kImeAnchor;
  const QString ni = QString::fromUtf8("\xEB\x8B\x88");  // 니
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  struct Step {
    QString field;
    bool composing;
    Lines sent;
    bool reseed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"typing a", {{a + "a", false, {"text a"}, true}}},
      {"Backspace on the anchor", {{"", false, {"key 0E+", "key 0E-"}, true}}},
      {"n, ni, commit",
       {{a + "n", true, {"text n"}, false},
        {a + "ni", true, {"text i"}, false},
        {a + ni, false, {"key 0E+", "key 0E-", "key 0E+", "key 0E-", "text " + ni.toStdString()}, true}}},
      {"ab then aX then aXc",
       {{a + "ab", true, {"text ab"}, false},
        {a + "aX", true, {"key 0E+", "key 0E-", "text X"}, false},
        {a + "aXc", true, {"text c"}, false},
        {a + "aXc", false, {}, true}}},
      {"a joined emoji costs one Backspace",
       {{a + family, true, {"text " + family.toStdString()}, false},
        {a + "x", false, {"key 0E+", "key 0E-", "text x"}, true}}},
      {"a deleted composition leaves the field",
       {{a + "n", true, {"text n"}, false}, {a, false, {"key 0E+", "key 0E-"}, false}}},
  };
  for (const Case& c : cases) {
    for (const Step& step : c.steps) {
      std::size_t before = reliable->sent.size();
      bool reseed = state.changed(step.field, step.composing);
      EXPECT_EQ(described(reliable->sent, before), step.sent) << c.name;
      EXPECT_EQ(reseed, step.reseed) << c.name;
      if (reseed) state.reseeded();
    }
    EXPECT_EQ(state.lastRemoteText(), "") << c.name;
  }
  // Submitting sends Enter, also at the anchor.
  std::size_t before = reliable->sent.size();
  state.submitted();
  EXPECT_EQ(described(reliable->sent, before), (Lines{"key 1C+", "key 1C-"}));
  // After the exit nothing more is sent.
  controller->disconnect();
  before = reliable->sent.size();
  state.changed(a + "z", false);
  state.submitted();
  EXPECT_EQ(reliable->sent.size(), before);
}

// A pad of SDL's own (a virtual joystick) forwarded by the screen: SDL's buttons, hat, sticks and
// triggers in the host's pad model on the two input channels; the lowest free pad number for a
// new pad; an unplugged pad and, when the screen goes, every pad unplugged at the host.
TEST_F(RemoteScreenControllerTest, APadsInputReachesTheHostInThePadModelAndLeavesWithTheScreen) {
  auto realtime = peers->made[0]->announce("input-realtime");
  realtime->open();
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();  // outlives the screen's
  struct Pad {
    int device = -1;
    SDL_Joystick* joystick = nullptr;
  };
  auto attach = [](const char* name) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = name;
    Pad pad;
    pad.device = SDL_JoystickAttachVirtualEx(&desc);
    if (pad.device >= 0) pad.joystick = SDL_JoystickOpen(pad.device);
    // A pad's state before the screen opened it is its starting point, not input: wait for it.
    SDL_JoystickID instance = SDL_JoystickInstanceID(pad.joystick);
    EXPECT_TRUE(app_testing::until([&] { return SDL_GameControllerFromInstanceID(instance) != nullptr; })) << name;
    return pad;
  };
  auto detach = [](Pad& pad) {
    SDL_JoystickID instance = SDL_JoystickInstanceID(pad.joystick);
    SDL_JoystickClose(pad.joystick);
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == instance) SDL_JoystickDetachVirtual(i);
    }
  };
  std::size_t reliableSeen = 0, realtimeSeen = 0;
  // What the host got on each channel since the last look, once `n` messages in all arrived.
  auto next = [&](std::size_t n) {
    EXPECT_TRUE(app_testing::until([&] {
      return described(reliable->sent, reliableSeen).size() + described(realtime->sent, realtimeSeen).size() >= n;
    }));
    std::pair<Lines, Lines> got{described(reliable->sent, reliableSeen), described(realtime->sent, realtimeSeen)};
    reliableSeen = reliable->sent.size();
    realtimeSeen = realtime->sent.size();
    return got;
  };
  auto button = [](Pad& p, SDL_GameControllerButton b, bool down) {
    SDL_JoystickSetVirtualButton(p.joystick, b, down);
  };
  auto axis = [](Pad& p, SDL_GameControllerAxis a, Sint16 v) { SDL_JoystickSetVirtualAxis(p.joystick, a, v); };

  Pad first = attach("first pad");
  ASSERT_GE(first.device, 0) << SDL_GetError();
  button(first, SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(next(2).first, (Lines{"connected 0", "button 0 b0=1"}));

  struct ButtonCase {
    SDL_GameControllerButton sdl;
    int xusb;
  };
  const ButtonCase buttons[] = {
      {SDL_CONTROLLER_BUTTON_B, 1},
      {SDL_CONTROLLER_BUTTON_X, 2},
      {SDL_CONTROLLER_BUTTON_Y, 3},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 4},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 5},
      {SDL_CONTROLLER_BUTTON_BACK, 6},
      {SDL_CONTROLLER_BUTTON_START, 7},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, 8},
      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 9},
      {SDL_CONTROLLER_BUTTON_GUIDE, 14},
  };
  for (const ButtonCase& c : buttons) {
    button(first, c.sdl, true);
    EXPECT_EQ(next(1).first, (Lines{"button 0 b" + std::to_string(c.xusb) + "=1"})) << c.sdl;
    button(first, c.sdl, false);
    EXPECT_EQ(next(1).first, (Lines{"button 0 b" + std::to_string(c.xusb) + "=0"})) << c.sdl;
  }
  // The D-pad travels as the hat's angle and comes back as the four buttons.
  button(first, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  EXPECT_EQ(next(1).first, (Lines{"button 0 b10=1"}));
  button(first, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  EXPECT_EQ(next(1).first, (Lines{"button 0 b13=1"}));
  button(first, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  EXPECT_EQ(next(1).first, (Lines{"button 0 b10=0"}));
  button(first, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false);
  EXPECT_EQ(next(1).first, (Lines{"button 0 b13=0"}));
  button(first, SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  EXPECT_EQ(next(1).first, (Lines{"button 0 b12=1"}));

  // Sticks and triggers go on the realtime channel; SDL's y grows downwards, the pad's upwards.
  struct AxisCase {
    SDL_GameControllerAxis sdl;
    Sint16 value;
    Lines sent;
  };
  const AxisCase axes[] = {
      {SDL_CONTROLLER_AXIS_LEFTX, 32767, {"axis 0 a0=1"}},
      {SDL_CONTROLLER_AXIS_LEFTX, -32768, {"axis 0 a0=-1"}},
      {SDL_CONTROLLER_AXIS_LEFTY, 32767, {"axis 0 a1=-1"}},
      {SDL_CONTROLLER_AXIS_RIGHTX, -32768, {"axis 0 a2=-1"}},
      {SDL_CONTROLLER_AXIS_RIGHTY, -32768, {"axis 0 a3=1"}},
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767, {"axis 0 a4=1", "axis 0 a5=0"}},
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768, {"axis 0 a4=0", "axis 0 a5=0"}},  // a virtual axis' floor
      {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, {"axis 0 a4=0", "axis 0 a5=1"}},
  };
  for (const AxisCase& c : axes) {
    axis(first, c.sdl, c.value);
    auto [onReliable, onRealtime] = next(c.sent.size());
    EXPECT_TRUE(onReliable.empty()) << c.sdl;
    EXPECT_EQ(onRealtime, c.sent) << c.sdl << " " << c.value;
  }

  // A second pad takes number 1; the first unplugged lets go of what it held and is unplugged at
  // the host, and the pad that comes next takes its free number.
  Pad second = attach("second pad");
  button(second, SDL_CONTROLLER_BUTTON_X, true);
  EXPECT_EQ(next(2).first, (Lines{"connected 1", "button 1 b2=1"}));
  detach(first);
  EXPECT_EQ(next(3).first, (Lines{"button 0 b0=0", "button 0 b12=0", "disconnected 0"}));
  Pad third = attach("third pad");
  button(third, SDL_CONTROLLER_BUTTON_Y, true);
  EXPECT_EQ(next(2).first, (Lines{"connected 0", "button 0 b3=1"}));

  // The screen goes: both pads are unplugged at the host, and later input sends nothing.
  controller.reset();
  EXPECT_EQ(next(2).first, (Lines{"disconnected 1", "disconnected 0"}));
  button(second, SDL_CONTROLLER_BUTTON_A, true);
  SDL_JoystickUpdate();
  QCoreApplication::processEvents();
  EXPECT_TRUE(described(reliable->sent, reliableSeen).empty());
  detach(second);
  detach(third);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The real remote screen page in a window over the app's services, its peers scripted: what an
// input method writes into the page reaches the host's input channel.
class RemoteScreenPageTest : public ::testing::Test {
 protected:
  Clock clock;
  testing::TestRunnerContext runner{clock};
  void SetUp() override {
    clock.pause();
    auto ctx = std::make_unique<ViewerContext>(clock);
    ctx->signaling = sig;
    ctx->peers = peers;
    root = std::make_unique<AppRoot>(runner.context(), nullptr, std::move(ctx), testing::standInPortsOf);
    session = root->viewer().sessions().session("host-1");
    hook().setHandler(MethodChannel::End::runner, [](const QString& m, const QVariant&, MethodChannel::Reply r) {
      if (r) r(m == "getLockKeys" ? MethodReply::success(0) : MethodReply::success());
    });
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    engine = std::make_unique<QQmlApplicationEngine>();
    root->attachTo(*engine);
    engine->addImportPath("qrc:/");
    engine->loadData(R"(
      import QtQuick
      import Velmora.App
      Window {
        width: 800; height: 450; visible: true
        RemoteScreen { anchors.fill: parent; sessionId: "host-1" }
      })",
                     QUrl("qrc:/Velmora/App/screens/remote_page_harness.qml"));
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(app_testing::until([&] { return window->isExposed(); }));
    drainMicrotasks();
    ASSERT_FALSE(peers->made.empty());
    reliable = peers->made[0]->announce("input-reliable");
    reliable->open();
  }
  void TearDown() override {
    engine.reset();
    drainMicrotasks();
    hook().setHandler(MethodChannel::End::runner, {});
    if (reliable) reliable->closing.resolve();
    peers->releaseAll();
    drainMicrotasks();
    session.reset();
    root.reset();
    drainMicrotasks();
  }
  MethodChannel& hook() { return root->core().channels().keyboardHook; }
  // One input-method event on the item with the focus: the composition and what it commits.
  void ime(const QString& preedit, const QString& commit = {}) {
    QList<QInputMethodEvent::Attribute> attributes;
    attributes << QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, preedit.size(), 1, QVariant());
    QInputMethodEvent event(preedit, attributes);
    if (!commit.isEmpty()) event.setCommitString(commit);
    QCoreApplication::sendEvent(window->activeFocusItem(), &event);
    QCoreApplication::sendPostedEvents();
  }
  void key(Qt::Key k) {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
    QCoreApplication::sendEvent(window->activeFocusItem(), &press);
    QCoreApplication::sendEvent(window->activeFocusItem(), &release);
    QCoreApplication::sendPostedEvents();
  }
  // What the host shows for the text messages and Backspace taps it got.
  QString hostText() const {
    QString shown;
    for (const QString& t : reliable->sent) {
      QJsonObject m = QJsonDocument::fromJson(t.toUtf8()).object();
      if (m.value("type") == "text") shown += m.value("text").toString();
      if (m.value("type") == "key" && m.value("scanCode").toInt() == 0x0E && m.value("pressed").toBool()) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, shown);
        finder.toEnd();
        shown.truncate(finder.toPreviousBoundary());
      }
    }
    return shown;
  }

  std::shared_ptr<FakeSignaling> sig = std::make_shared<FakeSignaling>();
  EventLog events;
  std::shared_ptr<FakePeerFactory> peers = std::make_shared<FakePeerFactory>(&events);
  std::shared_ptr<RemoteSessionNotifier> session;
  std::unique_ptr<AppRoot> root;
  std::unique_ptr<QQmlApplicationEngine> engine;
  QQuickWindow* window = nullptr;
  std::shared_ptr<FakeChannel> reliable;
};

// Ctrl+Alt+Del, pressed on the toolbar, says that it went, or that it could not.
TEST_F(RemoteScreenPageTest, CtrlAltDelSaysWhetherItWasSent) {
  auto* button = window->findChild<QObject*>("ctrlAltDelButton");
  auto* shown = window->findChild<QObject*>("messageBarText");
  ASSERT_TRUE(button && shown);
  QMetaObject::invokeMethod(button, "clicked");
  drainMicrotasks();
  EXPECT_EQ(reliable->sent.back(), R"({"type":"sas"})");
  EXPECT_EQ(shown->property("text").toString(), "Ctrl+Alt+Del sent to the host");

  (void)reliable->close();
  reliable.reset();
  QMetaObject::invokeMethod(button, "clicked");
  drainMicrotasks();
  auto* snack = window->findChild<QObject*>("snackText");
  ASSERT_NE(snack, nullptr);
  EXPECT_EQ(snack->property("text").toString(), "Could not send Ctrl+Alt+Del to the host");
}

// Restart, confirmed, says the same.
TEST_F(RemoteScreenPageTest, RestartSaysWhetherItWasSent) {
  auto* confirm = window->findChild<QObject*>("restartConfirm");
  auto* shown = window->findChild<QObject*>("messageBarText");
  ASSERT_TRUE(confirm && shown);
  QMetaObject::invokeMethod(confirm, "clicked");
  drainMicrotasks();
  EXPECT_EQ(reliable->sent.back(), R"({"type":"restart"})");
  EXPECT_EQ(shown->property("text").toString(), "Restart request sent to the host");

  (void)reliable->close();
  reliable.reset();
  QMetaObject::invokeMethod(confirm, "clicked");
  drainMicrotasks();
  auto* snack = window->findChild<QObject*>("snackText");
  ASSERT_NE(snack, nullptr);
  EXPECT_EQ(snack->property("text").toString(), "Could not send the restart request to the host");
}

TEST_F(RemoteScreenPageTest, HangulComposedInTheHiddenFieldReachesTheHostAsText) {
  QQuickItem* field = window->activeFocusItem();
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->objectName(), "remoteTextField");  // the page's focus, out of sight
  EXPECT_EQ(field->property("text").toString(), kImeAnchor);

  // 니나 typed in a Hangul input method: ㄴ, 니, 닌, then ㅏ moves ㄴ on to the next syllable.
  const QString n = QString::fromUtf8("\xE3\x84\xB4"), ni = QString::fromUtf8("\xEB\x8B\x88"),
                nin = QString::fromUtf8("\xEB\x8B\x8C"), na = QString::fromUtf8("\xEB\x82\x98");
  ime(n);
  EXPECT_EQ(described(reliable->sent), (Lines{"text " + n.toStdString()}));
  ime(ni);
  ime(nin);
  EXPECT_EQ(hostText(), nin);  // the composition is mirrored while it is composed
  ime(na, ni);
  EXPECT_EQ(hostText(), ni + na);
  std::size_t before = reliable->sent.size();
  ime({}, na);  // committed: nothing changes at the host, the field is back at its anchor
  EXPECT_EQ(reliable->sent.size(), before);
  EXPECT_EQ(field->property("text").toString(), kImeAnchor);
  EXPECT_EQ(hostText(), ni + na);
  EXPECT_EQ(described(reliable->sent),
            (Lines{"text " + n.toStdString(), "key 0E+", "key 0E-", "text " + ni.toStdString(), "key 0E+", "key 0E-",
                   "text " + nin.toStdString(), "key 0E+", "key 0E-", "text " + (ni + na).toStdString()}));

  // Backspace at the anchor and the done key reach the host as taps; the field keeps the focus.
  before = reliable->sent.size();
  key(Qt::Key_Backspace);
  key(Qt::Key_Return);
  EXPECT_EQ(described(reliable->sent, before), (Lines{"key 0E+", "key 0E-", "key 1C+", "key 1C-"}));
  EXPECT_EQ(field->property("text").toString(), kImeAnchor);
  EXPECT_EQ(window->activeFocusItem(), field);
}

TEST_F(RemoteScreenControllerTest, TheDisplayStaysAwakeWhileTheScreenShowsAndTheSettingAsks) {
  // On from the start, whatever the connection does meanwhile.
  EXPECT_EQ(awakeCalls, std::vector<QString>{"setEnabled true"});
  auto& settings = root->core().settings();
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
    ActiveMediaDetails d =
        ActiveMediaDetails::fromLabels(QString::fromUtf8(r.codec), r.encoder, QString::fromUtf8(r.transport));
    EXPECT_EQ(d.encoding, QString::fromUtf8(r.encoding)) << r.codec;
    EXPECT_EQ(d.decoding, QString::fromUtf8(r.decoding)) << r.codec;
    EXPECT_EQ(d.transport, QString::fromUtf8(r.route)) << r.codec;
  }
  EXPECT_EQ(
      qualityAppliedMessage("720p", 15000, 120, true, true),
      QString::fromUtf8(
          "Quality settings applied: 720p, 15 Mbps, 120 FPS (resolution on next reconnect) · codec on next connect"));
}

TEST_F(RemoteScreenControllerTest, TheQualityDialogShowsTheHostsModesAndSendsWhatIsApplied) {
  auto& settings = root->core().settings();
  settings.setStreamQuality(8000, 30, "1080p");
  QualitySettingsDialogState dialog(root->viewer());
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
  EXPECT_EQ(dialog.applySettings(),
            QString::fromUtf8("Quality settings applied: 720p, 15 Mbps, 120 FPS · codec on next connect"));
  EXPECT_EQ(reliable->sent.back(), R"({"type":"quality","width":1280,"height":720,"bitrate":15000,"fps":120})");
  EXPECT_FALSE(session->adaptiveQuality());
  EXPECT_EQ(settings.state().streamResolution, "720p");
  EXPECT_EQ(settings.state().bitrate, 15000);
  EXPECT_EQ(settings.state().streamFps, 120);
  EXPECT_EQ(settings.state().preferredCodec, "h265");
  // Closed: later answers no longer reach it.
  EXPECT_FALSE(session->listened(&RemoteSessionNotifier::displayModesChanged));

  // "Native" asks for no size (width null, height 0); the codec unchanged adds no note.
  dialog.open();
  dialog.setProperty("selectedResolution", "Native");
  EXPECT_EQ(dialog.applySettings(), "Quality settings applied: Native, 15 Mbps, 120 FPS");
  EXPECT_EQ(reliable->sent.back(), R"({"type":"quality","width":null,"height":0,"bitrate":15000,"fps":120})");
}

// On the GameStream route without dynamic resolution: the dialog says the resolution applies at
// the next connection, the host's encoder shows once the host names it after the first picture
// (an open dialog follows), and Apply sends the bitrate and frame rate to the host at once.
TEST_F(RemoteScreenControllerTest, OnTheGameStreamRouteTheDialogSaysWhatWaitsAndNamesTheEncoderOnceKnown) {
  auto manager = root->viewer().sessions().connectionManager();
  route->session("x");
  route->current->encoderAtLaunch = "";
  route->current->encoderAnswers = {QString("libx264")};
  route->current->adaptiveResolution = false;
  manager->connect(lanGameStreamDevice(clock), ConnectionMode::gameStreamDirect);
  drainMicrotasks();
  ASSERT_TRUE(route->video);
  QualitySettingsDialogState dialog(root->viewer());
  dialog.setSessionId("host-1");
  dialog.open();
  int shown = 0;
  QObject::connect(&dialog, &QualitySettingsDialogState::viewChanged, [&] { ++shown; });
  route->video->cb.frameDecoded(1);
  drainMicrotasks();
  ASSERT_EQ(manager->state().mode, ConnectionMode::gameStreamDirect);
  EXPECT_TRUE(dialog.resolutionOnNextConnect());
  EXPECT_EQ(dialog.mediaEncoding(), "H264 · libx264 (SW)");
  EXPECT_GT(shown, 0);

  dialog.setProperty("selectedResolution", "720p");
  dialog.setProperty("bitrate", 15000.0);
  dialog.setProperty("fps", 30);
  EXPECT_EQ(dialog.applySettings().toStdString(),
            "Quality settings applied: 720p, 15 Mbps, 30 FPS (resolution on next reconnect)");
  EXPECT_EQ(route->current->quality, std::make_tuple(15000, 30, 720));
  manager->disconnect();
  drainMicrotasks();
}

TEST_F(RemoteScreenControllerTest, AHostThatNeverAnswersLeavesNoModesAfterFiveSeconds) {
  QualitySettingsDialogState dialog(root->viewer());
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

namespace app {
namespace {

// A WebRTC fallback whose host never answers: after the connect limit the screen shows the
// connection's failure with its reason instead of connecting on.
TEST_F(RemoteScreenControllerTest, AFallbackThatNeverConnectsShowsWhyAtTheConnectLimit) {
  auto manager = root->viewer().sessions().connectionManager();
  DeviceInfo d;
  d.hostAddress = "192.168.1.20";
  d.targetId = "host-1";
  manager->connect(d, ConnectionMode::gameStreamDirect);  // no GameStream client here: it falls back
  drainMicrotasks();
  ASSERT_EQ(sig->count("StartWebRtcFallback"), 1);
  advance(29999);
  EXPECT_EQ(controller->status(), RemoteScreenController::Connecting);
  advance(1);
  EXPECT_EQ(controller->status(), RemoteScreenController::Error);
  EXPECT_EQ(controller->errorMessage().toStdString(),
            "WebRTC fallback did not connect within 30 seconds after GameStream failed: No signaling-authorized "
            "GameStream identity");
}

}  // namespace
}  // namespace app
