// Lines for a developer's console (stdout, flushed at once), apart from the log files.
#pragma once

#include <QString>

#include <cstdio>

namespace app {

inline void debugPrint(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace app
