// Where window close and tray exit find the open remote screen's own exit: the remote screen
// registers its exit action while it is shown, and a close runs that exit once.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>

namespace app {

class Clock;

class DesktopSessionExitDispatcher : public QObject {
  Q_OBJECT
 public:
  explicit DesktopSessionExitDispatcher(Clock& clock) : clock_(clock) {}
  void registerExit(std::function<void()> exitAction, QObject* owner);
  // Only the owner that registered removes its action.
  void unregisterExit(QObject* owner);
  // True when a remote screen is registered: its exit is then scheduled once on the event loop
  // (a request while one is scheduled only answers true). False when none is registered.
  bool requestExit();

 private:
  std::function<void()> exit_;
  QPointer<QObject> owner_;
  bool hasOwner_ = false;
  Clock& clock_;
  std::uint64_t scheduled_ = 0;
};

}  // namespace app
