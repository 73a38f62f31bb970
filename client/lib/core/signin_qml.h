// QML's view of the sign-in, settings and log services: singletons that are the container's own
// objects. The services are default-constructible (the container makes them), so QML would make
// its own copies from a singleton declared on the class itself; a foreign declaration with a
// factory makes it take the container's.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

#include "app_context.h"
#include "app_settings.h"
#include "auth_service.h"
#include "log_service.h"

namespace app {

struct AuthNotifierQml {
  Q_GADGET
  QML_FOREIGN(app::AuthNotifier)
  QML_SINGLETON
  QML_NAMED_ELEMENT(AuthNotifier)

 public:
  static AuthNotifier* create(QQmlEngine*, QJSEngine*) { return AppContext::forQml<AuthNotifier>(); }
};

struct AuthServiceQml {
  Q_GADGET
  QML_FOREIGN(app::AuthService)
  QML_SINGLETON
  QML_NAMED_ELEMENT(AuthService)

 public:
  static AuthService* create(QQmlEngine*, QJSEngine*) { return AppContext::forQml<AuthService>(); }
};

struct SettingsNotifierQml {
  Q_GADGET
  QML_FOREIGN(app::SettingsNotifier)
  QML_SINGLETON
  QML_NAMED_ELEMENT(SettingsNotifier)

 public:
  static SettingsNotifier* create(QQmlEngine*, QJSEngine*) { return AppContext::forQml<SettingsNotifier>(); }
};

struct LogServiceQml {
  Q_GADGET
  QML_FOREIGN(app::LogService)
  QML_SINGLETON
  QML_NAMED_ELEMENT(LogService)

 public:
  static LogService* create(QQmlEngine*, QJSEngine*) {
    QQmlEngine::setObjectOwnership(&LogService::instance(), QQmlEngine::CppOwnership);
    return &LogService::instance();
  }
};

}  // namespace app
