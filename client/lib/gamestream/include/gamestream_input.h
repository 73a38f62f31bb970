// The committed GameStream route's input: what the remote screen sends goes to the host as the
// session's input messages, and the pressed-input ledger keeps what the host still holds, so it is
// let go when the screen releases its input or the route ends. Pointer positions reach the host as
// fractions of the picture (0..65535). The connection manager holds one, attaches the session at
// the commit and detaches it when the route ends. Runs on the Qt loop.
#pragma once

#include <QSizeF>

#include <cstdint>
#include <memory>
#include <optional>

#include "async_task.h"
#include "gamestream_input_ledger.h"
#include "remote_input.h"

namespace app {

class Clock;
class GameStreamSession;

class GameStreamInput final : public RemoteInput, public std::enable_shared_from_this<GameStreamInput> {
 public:
  explicit GameStreamInput(Clock& clock);
  ~GameStreamInput() override;
  GameStreamInput(const GameStreamInput&) = delete;
  GameStreamInput& operator=(const GameStreamInput&) = delete;

  // The committed session and the size of its picture (empty when unknown).
  void attach(std::shared_ptr<GameStreamSession> session, QSizeF picture);
  void detach() { session_.reset(); }
  const std::shared_ptr<GameStreamSession>& session() const { return session_; }
  // The video view's size, which a position is placed in.
  void setViewSize(double width, double height) { viewSize_ = QSizeF(width, height); }

  // A position is sent only while the picture and the view have a size.
  void sendMouseMove(double viewX, double viewY) override;
  // The position is the move's: the screen sends it first.
  void sendMouseButton(int button, bool pressed, std::optional<QPointF> view = std::nullopt) override;
  void sendMouseScroll(double dx, double dy) override;
  void sendMouseDelta(double dx, double dy) override;
  // The scan code only: this route carries no virtual-key code.
  void sendRawKeyEvent(bool pressed, int scanCode, int vkCode) override;
  void sendTextInput(const QString& text) override;
  void sendGamepadEvent(int gamepadId, const QString& eventType, std::optional<int> axis, std::optional<int> button,
                        std::optional<bool> pressed, std::optional<double> value) override;
  bool sendLockKeyState(int states) override;

  // Everything held goes up through the attached session, once more 250 ms after a failed try
  // (only what nobody pressed or released meanwhile). Without a session the ledger is emptied
  // and the answer is false.
  bool releaseHeld();
  // The route's last release, through `session`, never retried: the route is ending.
  Future<bool> releaseForGood(std::shared_ptr<GameStreamSession> session);
  // The route ends with no session to release through.
  void forget() { ledger_.clear(); }
  // The pending retry, if any, is not run.
  void cancelRetry();
  const GameStreamPressedInputLedger& ledger() const { return ledger_; }

 private:
  // Chained behind the release before; the slot always holds the latest.
  Future<bool> queueRelease(std::shared_ptr<GameStreamSession> session, bool retainOnFailure, int retryBudget);
  Future<bool> releaseThrough(Future<bool> previous, std::shared_ptr<GameStreamSession> session, bool retainOnFailure,
                              int retryBudget);

  Clock& clock_;
  std::shared_ptr<GameStreamSession> session_;
  QSizeF picture_;
  QSizeF viewSize_;
  GameStreamPressedInputLedger ledger_;
  std::optional<Future<bool>> releaseInFlight_;
  std::uint64_t retryTimer_ = 0;
};

}  // namespace app
