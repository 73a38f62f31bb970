#include "desktop_session_exit_dispatcher.h"

#include "clock.h"

namespace app {

void DesktopSessionExitDispatcher::registerExit(std::function<void()> exitAction, QObject* owner) {
  exit_ = std::move(exitAction);
  owner_ = owner;
  hasOwner_ = owner != nullptr;
}

void DesktopSessionExitDispatcher::unregisterExit(QObject* owner) {
  if (owner_ != owner) return;
  exit_ = nullptr;
  owner_ = nullptr;
  hasOwner_ = false;
}

bool DesktopSessionExitDispatcher::requestExit() {
  // An owner that went without unregistering holds no exit any more.
  if (!exit_ || (hasOwner_ && owner_.isNull())) return false;
  if (scheduled_ != 0) return true;
  scheduled_ = clock_.callLater(0, this, [this] {
    scheduled_ = 0;
    if (exit_) {
      auto action = exit_;
      action();
    }
  });
  return true;
}

}  // namespace app
