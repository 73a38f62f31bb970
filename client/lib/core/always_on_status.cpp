#include "always_on_status.h"

namespace app {

QString alwaysOnStatusName(AlwaysOnStatus s) {
  switch (s) {
    case AlwaysOnStatus::disabled: return QStringLiteral("disabled");
    case AlwaysOnStatus::connecting: return QStringLiteral("connecting");
    case AlwaysOnStatus::online: return QStringLiteral("online");
    case AlwaysOnStatus::inSession: return QStringLiteral("inSession");
    case AlwaysOnStatus::error: return QStringLiteral("error");
  }
  return {};
}

QString alwaysOnStatusLine(AlwaysOnStatus s, const QString& message) {
  switch (s) {
    case AlwaysOnStatus::disabled: return QStringLiteral("Offline mode");
    case AlwaysOnStatus::connecting: return message.isEmpty() ? QStringLiteral("Connecting...") : message;
    case AlwaysOnStatus::online: return QStringLiteral("Available for connections");
    case AlwaysOnStatus::inSession: return QStringLiteral("In session");
    case AlwaysOnStatus::error: return message.isEmpty() ? QStringLiteral("Connection error") : message;
  }
  return {};
}

}  // namespace app
