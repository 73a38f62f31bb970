#include "remote_screen_controller.h"

#include <QQmlEngine>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

#include "app_scope.h"
#include "app_settings.h"
#include "clock.h"
#include "connection_manager.h"
#include "desktop_session_exit_dispatcher.h"
#include "gamepad_service.h"
#include "app_log.h"
#include "method_channel.h"
#include "remote_keyboard_layout.h"
#include "remote_session_service.h"
#include "remote_text_input.h"
#include "remote_input.h"
#include "router.h"
#include "runner_calls.h"
#include "screen_awake_service.h"
#include "viewer_services.h"

namespace app {

namespace {
constexpr std::int64_t kLockKeyPollMs = 500;
constexpr std::int64_t kLockKeyRecheckMs = 120;
constexpr std::int64_t kAbsoluteMoveIntervalMs = 8;
constexpr std::int64_t kKeyTapHoldMs = 45;
constexpr int kVkCapsLock = 20, kVkNumLock = 144, kVkScrollLock = 145;

// The runner's keyboard-hook channel, the app's end.
MethodChannel& keyboardChannel(ViewerServices& viewer) { return viewer.core().channels().keyboardHook; }
void screenLog(const QString& m) { logs::info(QStringLiteral("RemoteScreen"), m); }
}  // namespace

RemoteScreenController::RemoteScreenController(QObject* parent) : QObject(parent) {}

RemoteScreenController::RemoteScreenController(ViewerServices& viewer, QObject* parent)
    : QObject(parent), viewer_(&viewer) {}

void RemoteScreenController::classBegin() {
  if (viewer_ != nullptr) return;
  viewer_ = &AppScope::part(qmlEngine(this), &AppScope::viewer);
}

RemoteScreenController::~RemoteScreenController() {
  gate_.close();
  touchGestures_.dispose();
  if (!started_) return;
  bool exited = disconnecting_;
  viewer_->clock().cancel(lockTimer_);
  viewer_->clock().cancel(lockRecheck_);
  cancelTrailingMove();
  viewer_->sessionExits().unregisterExit(this);
  disconnecting_ = true;
  releaseHeldInput();
  releaseScreenAwake();
  setHookActive(false);
  keyboardChannel(*viewer_).setHandler(MethodChannel::End::app, {});
  // The host unplugs the pads it made for this screen.
  stopGamepadForwarding();
  if (manager_) manager_->disconnect();
  if (!exited && session_) session_->disconnect();
}

void RemoteScreenController::setSessionId(const QString& id) {
  if (id == sessionId_) return;
  sessionId_ = id;
  emit sessionIdChanged();
}

void RemoteScreenController::componentComplete() { start(); }

void RemoteScreenController::start() {
  if (started_ || sessionId_.isEmpty()) return;
  started_ = true;
  auto& sessions = viewer_->sessions();
  session_ = sessions.find(sessionId_);
  manager_ = sessions.connectionManager();
  viewer_->sessionExits().registerExit([this] { disconnect(); }, this);
  keyboardChannel(*viewer_).setHandler(
      MethodChannel::End::app,
      [this, life = gate_.ticket()](const QString& m, const QVariant& a, MethodChannel::Reply reply) {
        MethodReply answer = life.current() ? handleKeyboardCall(m, a) : MethodReply::success();
        if (reply) reply(answer);
      });
  setHookActive(true);
  armLockKeyTimer();
  QObject::connect(&viewer_->core().settings(), &SettingsNotifier::settingsChanged, this,
                   &RemoteScreenController::syncScreenAwake);
  syncScreenAwake();
  if (!session_) {
    screenLog("No session for " + sessionId_);
    emit stateChanged();
    return;
  }
  QObject::connect(session_.get(), &RemoteSessionNotifier::stateChanged, this, [this] {
    if (session_ && session_->state().status == SessionStatus::reconnecting && manager_) {
      manager_->handleHostDisconnected(sessionId_);
    }
    syncScreenAwake();
    emit stateChanged();
  });
  if (manager_)
    QObject::connect(manager_.get(), &ConnectionManagerNotifier::stateChanged, this,
                     &RemoteScreenController::stateChanged);
  // The new transport gets the lock keys again.
  QObject::connect(session_.get(), &RemoteSessionNotifier::transportReset, this,
                   gate_.bind([this] { lastLockKeyState_.reset(); }));
  QObject::connect(session_.get(), &RemoteSessionNotifier::remoteStreamReady, this,
                   [](const RemoteMediaStream& stream) {
                     screenLog(QString("Received remote stream with %1 tracks").arg(stream.tracks.size()));
                   });
  if (manager_ && manager_->managesSession(sessionId_)) {
    screenLog("GameStream owns initial transport; deferring WebRTC until explicit fallback");
  } else {
    session_->connect();
  }
  startGamepadForwarding();
  syncLockKeys();
  emit stateChanged();
}

void RemoteScreenController::startGamepadForwarding() {
  gamepads_ = std::make_unique<GamepadService>();
  // Also while the exit runs: the pads' "disconnected" at the stop must reach the host.
  gamepads_->startForwarding([this](int pad, const QString& type, std::optional<int> axis, std::optional<int> button,
                                    std::optional<bool> pressed, std::optional<double> value) {
    if (session_) input().sendGamepadEvent(pad, type, axis, button, pressed, value);
  });
}

static_assert(RemoteScreenController::Connecting == static_cast<int>(SessionStatus::connecting) &&
              RemoteScreenController::Connected == static_cast<int>(SessionStatus::connected) &&
              RemoteScreenController::Reconnecting == static_cast<int>(SessionStatus::reconnecting) &&
              RemoteScreenController::Disconnected == static_cast<int>(SessionStatus::disconnected) &&
              RemoteScreenController::Error == static_cast<int>(SessionStatus::error));

RemoteScreenController::Status RemoteScreenController::status() const {
  if (!session_) return Error;
  // A GameStream connection carries the picture while the WebRTC session stays deferred.
  if (manager_) {
    const ConnectionState& m = manager_->state();
    if (manager_->failureFor(sessionId_)) return Error;
    if (m.mode == ConnectionMode::gameStreamDirect && m.isConnected) return Connected;
    if (m.phase == ConnectionPhase::gameStreamConnecting && session_->state().status == SessionStatus::disconnected) {
      return Connecting;
    }
  }
  return static_cast<Status>(session_->state().status);
}

QString RemoteScreenController::errorMessage() const {
  if (!session_) return QStringLiteral("Session not found");
  if (manager_)
    if (auto failure = manager_->failureFor(sessionId_)) return *failure;
  return session_->state().errorMessage.value_or(QString());
}

bool RemoteScreenController::canRetry() const {
  return session_ && session_->state().status == SessionStatus::error &&
         session_->state().errorMessage.value_or(QString()).contains(QLatin1String("Reconnection failed"));
}

QString RemoteScreenController::encoderName() const {
  if (manager_ && manager_->state().gameStreamMedia && !manager_->state().gameStreamMedia->encoderName.isEmpty()) {
    return manager_->state().gameStreamMedia->encoderName;
  }
  return session_ ? session_->state().stats.encoder : QString();
}

QString RemoteScreenController::routeLabel() const {
  if (!manager_) return QStringLiteral("Detecting...");
  switch (manager_->state().mode) {
    case ConnectionMode::gameStreamDirect:
      return manager_->state().gameStreamUsesStunP2P ? QStringLiteral("GameStream · STUN P2P")
                                                     : QStringLiteral("GameStream · direct UDP");
    case ConnectionMode::webrtcP2P: return QStringLiteral("WebRTC · STUN P2P");
    case ConnectionMode::unknown: break;
  }
  return QStringLiteral("Detecting...");
}

// A GameStream connection has no WebRTC stats: its picture's size and the decoder come from the manager.
QString RemoteScreenController::resolution() const {
  if (manager_ && manager_->state().gameStreamMedia && manager_->state().gameStreamVideoDimensions) {
    auto [w, h] = *manager_->state().gameStreamVideoDimensions;
    return QString::number(w) + "x" + QString::number(h);
  }
  return session_ ? session_->state().stats.resolution : QString();
}

QString RemoteScreenController::codecLabel() const {
  if (manager_ && manager_->state().gameStreamMedia) return manager_->state().gameStreamMedia->label();
  return session_ ? session_->state().stats.codec : QString();
}

RemoteInput& RemoteScreenController::input() { return manager_ ? manager_->input(*session_) : session_->input(); }

// Either route may carry the next point: both know the view.
void RemoteScreenController::setViewSize(double width, double height) {
  if (session_) session_->input().setViewSize(width, height);
  if (manager_) manager_->setViewSize(width, height);
}

void RemoteScreenController::setVideoSize(double width, double height) {
  if (session_) session_->input().setRemoteVideoSize(width, height);
}

void RemoteScreenController::pointerMoved(double x, double y) {
  if (!session_ || disconnecting_) return;
  const std::int64_t now = viewer_->clock().nowMs();
  if (lastAbsoluteMoveAtMs_ && now - *lastAbsoluteMoveAtMs_ < kAbsoluteMoveIntervalMs) {
    pendingAbsolutePosition_ = QPointF(x, y);
    scheduleTrailingMove();
    return;
  }
  cancelTrailingMove();
  pendingAbsolutePosition_.reset();
  lastAbsoluteMoveAtMs_ = now;
  sendAbsoluteMousePosition(QPointF(x, y));
}

void RemoteScreenController::scheduleTrailingMove() {
  if (trailingMoveTimer_ != 0) return;
  const std::int64_t since = viewer_->clock().nowMs() - *lastAbsoluteMoveAtMs_;
  const std::int64_t wait = std::max<std::int64_t>(0, kAbsoluteMoveIntervalMs - since);
  trailingMoveTimer_ = viewer_->clock().callLater(wait, this, [this] {
    trailingMoveTimer_ = 0;
    if (session_ && !disconnecting_) settleMovement();
  });
}

void RemoteScreenController::cancelTrailingMove() {
  if (trailingMoveTimer_ == 0) return;
  viewer_->clock().cancel(trailingMoveTimer_);
  trailingMoveTimer_ = 0;
}

void RemoteScreenController::settleMovement() {
  cancelTrailingMove();
  if (!pendingAbsolutePosition_) return;
  QPointF p = *pendingAbsolutePosition_;
  pendingAbsolutePosition_.reset();
  lastAbsoluteMoveAtMs_ = viewer_->clock().nowMs();
  sendAbsoluteMousePosition(p);
}

void RemoteScreenController::sendAbsoluteMousePosition(QPointF point) { input().sendMouseMove(point.x(), point.y()); }

void RemoteScreenController::pointerButton(QPointF point, int button, bool pressed) {
  RemoteInput& to = input();
  to.sendMouseMove(point.x(), point.y());
  to.sendMouseButton(button, pressed, point);
}

void RemoteScreenController::pointerPressed(double x, double y, int buttons) {
  if (!session_ || disconnecting_) return;
  settleMovement();
  pointerButton(QPointF(x, y), buttons_.press(buttons), true);
}

void RemoteScreenController::pointerReleased(double x, double y, int buttons) {
  if (!session_ || disconnecting_) return;
  settleMovement();
  pointerButton(QPointF(x, y), buttons_.release(buttons), false);
}

void RemoteScreenController::wheel(double angleDx, double angleDy) {
  if (!session_ || disconnecting_) return;
  settleMovement();
  // The host reads hundredths of a notch, positive down; Qt gives 120 a notch, positive up.
  double dx = -angleDx * 100.0 / 120.0;
  double dy = -angleDy * 100.0 / 120.0;
  input().sendMouseScroll(dx, dy);
}

void RemoteScreenController::retry() {
  if (canRetry()) session_->retryReconnect();
}

// Nothing shows on the viewer's side otherwise: the press is answered here.
void RemoteScreenController::sendCtrlAltDel() {
  if (!session_) return;
  if (session_->sendCtrlAltDel())
    emit notice("Ctrl+Alt+Del sent to the host");
  else
    emit errorNotice("Could not send Ctrl+Alt+Del to the host");
}

void RemoteScreenController::sendRestart() {
  if (!session_) return;
  if (session_->sendRestart())
    emit notice("Restart request sent to the host");
  else
    emit errorNotice("Could not send the restart request to the host");
}

void RemoteScreenController::sendRawKey(bool pressed, int scanCode, int vkCode) {
  if (session_) input().sendRawKeyEvent(pressed, scanCode, vkCode);
}

void RemoteScreenController::stopGamepadForwarding() {
  if (!gamepads_) return;
  gamepads_->stopForwarding();
  gamepads_.reset();
}

void RemoteScreenController::sendText(const QString& text) {
  if (!session_ || disconnecting_ || text.isEmpty()) return;
  input().sendTextInput(text);
}

void RemoteScreenController::sendKeyTap(RemoteEditingKey key) {
  if (!session_ || disconnecting_) return;
  for (const RemoteKeyRecord& r : remoteKeyTap(key)) sendRawKey(r.pressed, r.scanCode, r.vkCode);
}

namespace {
// A present argument of a numeric type (a bool or a text is none).
std::optional<double> numberArg(const QVariantMap& a, const char* key) {
  auto it = a.constFind(QLatin1String(key));
  if (it == a.constEnd()) return std::nullopt;
  switch (it->metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: return it->toDouble();
    default: return std::nullopt;
  }
}
std::optional<int> intArg(const QVariantMap& a, const char* key) {
  auto v = numberArg(a, key);
  if (!v || !std::isfinite(*v) || *v != std::trunc(*v)) return std::nullopt;
  return static_cast<int>(std::clamp(*v, -1e9, 1e9));
}
std::optional<bool> boolArg(const QVariantMap& a, const char* key) {
  auto it = a.constFind(QLatin1String(key));
  if (it == a.constEnd() || it->metaType().id() != QMetaType::Bool) return std::nullopt;
  return it->toBool();
}
// The first three and every 100th of a running count.
bool logsCount(int n) { return n <= 3 || n % 100 == 0; }
MethodReply missingArgument(const QString& method) {
  return MethodReply::error(QStringLiteral("bad-arguments"), method + QStringLiteral(" needs its arguments"));
}
}  // namespace

MethodReply RemoteScreenController::handleKeyboardCall(const QString& method, const QVariant& argument) {
  if (!started_ || disconnecting_) return MethodReply::success();
  QVariantMap a = argument.toMap();
  if (method == QLatin1String(kKeyEventMethod)) {
    if (a.contains("androidKeyCode")) return handleAndroidKey(a);
    auto key = decodeKeyEvent(argument);
    if (!key) return key.refusal;  // nothing is sent
    sendRawKey(key->pressed, key->scanCode, key->vkCode);
    const int vk = key->vkCode;
    if (!key->pressed && (vk == kVkCapsLock || vk == kVkNumLock || vk == kVkScrollLock)) {
      viewer_->clock().cancel(lockRecheck_);
      lockRecheck_ = viewer_->clock().callLater(kLockKeyRecheckMs, this, [this] {
        lockRecheck_ = 0;
        syncLockKeys();
      });
    }
  } else if (method == QLatin1String("keyTap")) {
    handleAndroidKeyTap(a);
  } else if (method == QLatin1String("mouseMoveAbsolute")) {
    auto x = numberArg(a, "x"), y = numberArg(a, "y");
    if (x && y && std::isfinite(*x) && std::isfinite(*y) && session_) handleNativeAbsoluteMouse(QPointF(*x, *y));
  } else if (method == QLatin1String("mouseMoveRelative")) {
    auto dx = numberArg(a, "deltaX"), dy = numberArg(a, "deltaY");
    if (dx && dy && std::isfinite(*dx) && std::isfinite(*dy)) {
      setNativeMouseRelative(true);
      if (session_) input().sendMouseDelta(*dx, *dy);
    }
  } else if (method == QLatin1String("mouseButton")) {
    auto button = intArg(a, "button");
    auto pressed = boolArg(a, "pressed");
    if (button && pressed && *button >= 0 && *button < 5) {
      if (session_) input().sendMouseButton(*button, *pressed);
    }
  } else if (method == QLatin1String("mouseScroll")) {
    auto dx = numberArg(a, "deltaX"), dy = numberArg(a, "deltaY");
    if (!dx || !dy) return missingArgument(method);
    if (std::isfinite(*dx) && std::isfinite(*dy)) {
      if (logsCount(++mouseScrollLogCount_))
        screenLog(QString("Forwarding Android mouse scroll dx=%1 dy=%2").arg(*dx).arg(*dy));
      if (session_) input().sendMouseScroll(*dx, *dy);
    }
  }
  return MethodReply::success();
}

MethodReply RemoteScreenController::handleAndroidKey(const QVariantMap& a) {
  auto code = intArg(a, "androidKeyCode");
  auto key = code ? androidKeyCodeToWindows(*code) : std::nullopt;
  if (!key) return MethodReply::success();
  // Counted, never named: which key was typed stays out of the log.
  if (logsCount(++androidKeyLogCount_))
    screenLog(QString("Forwarding Android keyboard key %1 pressed=%2")
                  .arg(androidKeyLogCount_)
                  .arg(a.value("pressed").toString()));
  auto pressed = boolArg(a, "pressed");
  if (!pressed) return missingArgument(QStringLiteral("keyEvent"));
  sendRawKey(*pressed, key->scanCode, key->vkCode);
  return MethodReply::success();
}

void RemoteScreenController::handleAndroidKeyTap(const QVariantMap& a) {
  auto code = intArg(a, "androidKeyCode");
  auto key = code ? androidKeyCodeToWindows(*code) : std::nullopt;
  if (!key) return;
  screenLog(QString("Forwarding Android keyboard tap %1").arg(++androidKeyLogCount_));
  sendRawKey(true, key->scanCode, key->vkCode);
  // The release only while the screen is still up; other calls go on meanwhile.
  viewer_->clock().callLater(kKeyTapHoldMs, this, [this, key = *key] {
    if (started_ && !disconnecting_) sendRawKey(false, key.scanCode, key.vkCode);
  });
}

void RemoteScreenController::handleNativeAbsoluteMouse(QPointF point) {
  setNativeMouseRelative(false);
  pendingAbsolutePosition_.reset();
  cancelTrailingMove();
  lastAbsoluteMoveAtMs_ = viewer_->clock().nowMs();
  sendAbsoluteMousePosition(point);
}

void RemoteScreenController::setNativeMouseRelative(bool relative) {
  if (nativeMouseRelative_ == relative) return;
  nativeMouseRelative_ = relative;
  screenLog(QStringLiteral("Android mouse mode=") +
            (relative ? QStringLiteral("relative-centre-capture") : QStringLiteral("absolute")));
}

void RemoteScreenController::setHookActive(bool active) {
  keyboardChannel(*viewer_).invoke(
      MethodChannel::End::app, QStringLiteral("setActive"), active, [active](const MethodReply& r) {
        if (r.kind == MethodReply::Kind::error) {
          screenLog(
              QString("Failed to %1 native keyboard hook: %2").arg(active ? "activate" : "deactivate", r.message));
        }
      });
}

void RemoteScreenController::armLockKeyTimer() {
  lockTimer_ = viewer_->clock().callLater(kLockKeyPollMs, this, [this] {
    syncLockKeys();
    armLockKeyTimer();
  });
}

void RemoteScreenController::syncLockKeys() {
  if (disconnecting_) return;
  keyboardChannel(*viewer_).invoke(MethodChannel::End::app, QStringLiteral("getLockKeys"), {},
                                   gate_.bind([this](const MethodReply& r) {
                                     if (disconnecting_ || !r.ok()) return;
                                     int bits = r.value.toInt();
                                     if (lastLockKeyState_ == bits) return;
                                     bool taken = session_ && input().sendLockKeyState(bits);
                                     if (taken) lastLockKeyState_ = bits;
                                   }));
}

void RemoteScreenController::releaseHeldInput() {
  if (manager_) manager_->releaseGameStreamInput();
  touchGestures_.cancelAll();
  if (session_ && buttons_.buttons() != 0) {
    int held = buttons_.buttons();
    for (int bit : {1, 2, 4}) {
      if (held & bit) session_->input().sendMouseButton(remoteButtonOf(bit), false);
    }
    buttons_.release(0);
  }
}

void RemoteScreenController::syncScreenAwake() {
  if (!started_) return;
  bool enabled = viewer_->core().settings().state().keepScreenAwakeWhileConnected && !disconnecting_;
  if (screenAwakeEnabled_ == enabled) return;
  screenAwakeEnabled_ = enabled;
  viewer_->screenAwake().setEnabled(enabled);
}

void RemoteScreenController::releaseScreenAwake() {
  screenAwakeEnabled_ = false;
  viewer_->screenAwake().setEnabled(false);
}

void RemoteScreenController::disconnect() {
  if (disconnecting_ || !started_) return;
  disconnecting_ = true;
  cancelTrailingMove();
  pendingAbsolutePosition_.reset();
  releaseHeldInput();
  stopGamepadForwarding();
  releaseScreenAwake();
  // Home first; the hook and the session end detached.
  auto session = session_;
  viewer_->core().router().go(QStringLiteral("/"));
  setHookActive(false);
  if (session) session->disconnect();
}

}  // namespace app
