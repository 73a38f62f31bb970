// The log lines of a test: the app's lines (at every level, debug included) and the structured
// logger's records, as "Tag: message" in the order they came, from the moment a capture is made
// till it goes. One capture at a time.
#pragma once

#include <QString>
#include <QStringList>

namespace app::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  int count(const QString& part) const;
  bool has(const QString& part) const { return count(part) > 0; }
  QStringList lines() const;
  void clear();
};

}  // namespace app::testing
