// Small helpers of the app's service tests: waiting on the Qt event loop, files, the log file.
#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <functional>

#include "test_support/eventually.h"

namespace app::testing {

// Runs the event loop until `cond` holds (real time: network and keyring replies arrive on
// their own); says whether it held.
inline bool pump(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return test_support::eventually(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return cond();
      },
      limit, std::chrono::milliseconds(1));
}

inline QString readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace app::testing
