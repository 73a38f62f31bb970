// Waiting in a test for what the Qt event loop brings: sockets, X events, queued calls.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace app_testing {

// Runs the event loop until pred holds; false when it has not after 10 s.
inline bool until(const std::function<bool()>& pred) {
  QElapsedTimer waited;
  waited.start();
  while (!pred()) {
    if (waited.elapsed() > 10'000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QThread::usleep(200);
  }
  return true;
}

}  // namespace app_testing
