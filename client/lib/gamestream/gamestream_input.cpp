#include "gamestream_input.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <vector>

#include "clock.h"
#include "gamestream_session.h"
#include "remote_view_transform.h"

namespace app {

namespace {
constexpr std::int64_t kReleaseRetryMs = 250;
}  // namespace

GameStreamInput::GameStreamInput(Clock& clock) : clock_(clock) {}

GameStreamInput::~GameStreamInput() { cancelRetry(); }

void GameStreamInput::attach(std::shared_ptr<GameStreamSession> session, QSizeF picture) {
  session_ = std::move(session);
  picture_ = picture;
}

void GameStreamInput::sendMouseMove(double viewX, double viewY) {
  // Until the picture and the view have a size there is nowhere to put the point.
  if (!session_ || picture_.isEmpty()) return;
  auto unit = RemoteViewTransform::identity().toRemoteNormalized(QPointF(viewX, viewY), picture_, viewSize_);
  if (!unit) return;
  auto scale = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0)); };
  session_->sendInput(GsInputType::mouseAbsolute, {{"x", scale(unit->x())}, {"y", scale(unit->y())}});
}

void GameStreamInput::sendMouseButton(int button, bool pressed, std::optional<QPointF>) {
  if (session_ && session_->sendInput(GsInputType::mouseButton, {{"button", button}, {"pressed", pressed}}))
    ledger_.recordMouseButton(button, pressed);
}

void GameStreamInput::sendMouseScroll(double dx, double dy) {
  if (session_) session_->sendInput(GsInputType::mouseScroll2D, {{"dx", dx}, {"dy", dy}});
}

void GameStreamInput::sendMouseDelta(double dx, double dy) {
  if (session_) session_->sendInput(GsInputType::mouseMove, {{"dx", dx}, {"dy", dy}});
}

void GameStreamInput::sendRawKeyEvent(bool pressed, int scanCode, int) {
  if (session_ && session_->sendInput(pressed ? GsInputType::keyDown : GsInputType::keyUp,
                                      {{"keyCode", scanCode}, {"modifiers", 0}}))
    ledger_.recordKey(scanCode, pressed);
}

void GameStreamInput::sendTextInput(const QString& text) {
  if (session_ && !text.isEmpty()) session_->sendInput(GsInputType::text, {{"text", text}});
}

void GameStreamInput::sendGamepadEvent(int gamepadId, const QString& eventType, std::optional<int> axis,
                                       std::optional<int> button, std::optional<bool> pressed,
                                       std::optional<double> value) {
  if (!session_) return;
  QVariantMap fields{{"gamepadId", gamepadId}, {"eventType", eventType}};
  if (button) fields["button"] = *button;
  if (pressed) fields["pressed"] = *pressed;
  if (axis) fields["axis"] = *axis;
  if (value) fields["value"] = *value;
  if (!session_->sendInput(GsInputType::gamepadState, fields)) return;
  if (eventType == "button" && button && pressed)
    ledger_.recordGamepadButton(gamepadId, *button, *pressed);
  else if (eventType == "disconnected")
    ledger_.recordGamepadDisconnect(gamepadId);
}

bool GameStreamInput::sendLockKeyState(int states) {
  return session_ && session_->sendInput(GsInputType::lockKeys, {{"states", states}, {"mask", 7}});
}

// ---- release ----

bool GameStreamInput::releaseHeld() {
  if (!session_) {
    ledger_.clear();
    return false;
  }
  queueRelease(session_, true, 1);
  return true;
}

Future<bool> GameStreamInput::releaseForGood(std::shared_ptr<GameStreamSession> session) {
  return queueRelease(std::move(session), false, 0);
}

void GameStreamInput::cancelRetry() {
  if (retryTimer_ != 0) clock_.cancel(retryTimer_);
  retryTimer_ = 0;
}

Future<bool> GameStreamInput::queueRelease(std::shared_ptr<GameStreamSession> session, bool retainOnFailure,
                                           int retryBudget) {
  Future<bool> previous = releaseInFlight_ ? *releaseInFlight_ : completedFuture(true);
  releaseInFlight_.reset();
  return singleFlight(*this, &GameStreamInput::releaseInFlight_,
                      [&] { return releaseThrough(previous, std::move(session), retainOnFailure, retryBudget); });
}

Future<bool> GameStreamInput::releaseThrough(Future<bool> previous, std::shared_ptr<GameStreamSession> session,
                                             bool retainOnFailure, int retryBudget) {
  auto self = shared_from_this();
  auto before = settled(previous);
  co_await before;
  GameStreamPressedInputSnapshot snapshot = ledger_.take();
  std::vector<int> mouse, keys;
  std::vector<std::pair<int, int>> pads;
  for (const auto& [b, v] : snapshot.mouseButtons) mouse.push_back(b);
  for (const auto& [k, v] : snapshot.keys) keys.push_back(k);
  for (const auto& [p, v] : snapshot.gamepadButtons) pads.push_back(p);
  auto releasing = session->releaseInput(pads, mouse, keys);
  // A failed release counts as one not done: the keys stay held for the retry below.
  const bool ok = co_await releasing;
  if (!ok && retainOnFailure) {
    ledger_.restoreIfUnchanged(snapshot);
    if (retryBudget > 0) {
      cancelRetry();
      std::weak_ptr<GameStreamInput> weak = weak_from_this();
      std::weak_ptr<GameStreamSession> ws = session;
      // Only while that session is still the route's; the destructor drops the timer.
      retryTimer_ = clock_.callLater(kReleaseRetryMs, nullptr, [weak, ws, retryBudget] {
        auto input = weak.lock();
        if (!input) return;
        input->retryTimer_ = 0;
        auto gs = ws.lock();
        if (gs && input->session_ == gs) input->queueRelease(gs, true, retryBudget - 1);
      });
    }
  }
  co_return ok;
}

}  // namespace app
