// The statuses of always-on availability, shared by the host mode that keeps it and the home
// screen that shows it.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace app {

enum class AlwaysOnStatus { disabled, connecting, online, inSession, error };
QString alwaysOnStatusName(AlwaysOnStatus s);

// AlwaysOnStatus as QML reads it: AlwaysOn.Online and so on.
class AlwaysOnStatusForQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AlwaysOn)
  QML_UNCREATABLE("Only the statuses of always-on availability.")

 public:
  enum Status {
    Disabled = static_cast<int>(AlwaysOnStatus::disabled),
    Connecting = static_cast<int>(AlwaysOnStatus::connecting),
    Online = static_cast<int>(AlwaysOnStatus::online),
    InSession = static_cast<int>(AlwaysOnStatus::inSession),
    Error = static_cast<int>(AlwaysOnStatus::error),
  };
  Q_ENUM(Status)
};

// The home screen's status line: the message while connecting or failed, when there is one.
QString alwaysOnStatusLine(AlwaysOnStatus s, const QString& message);

}  // namespace app
