// QML's view of the sign-in, settings and log services: singletons that are the engine's app
// scope's own objects, registered through foreign declarations whose create() hands them over.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

#include "app_scope.h"
#include "app_settings.h"
#include "auth_service.h"
#include "core_services.h"
#include "log_service.h"

namespace app {

struct AuthNotifierQml {
  Q_GADGET
  QML_FOREIGN(app::AuthNotifier)
  QML_SINGLETON
  QML_NAMED_ELEMENT(AuthNotifier)

 public:
  static AuthNotifier* create(QQmlEngine* engine, QJSEngine*) {
    return qmlSingleton(AppScope::coreOf(engine).authNotifier());
  }
};

struct AuthServiceQml {
  Q_GADGET
  QML_FOREIGN(app::AuthService)
  QML_SINGLETON
  QML_NAMED_ELEMENT(AuthService)

 public:
  static AuthService* create(QQmlEngine* engine, QJSEngine*) {
    return qmlSingleton(AppScope::coreOf(engine).authService());
  }
};

struct SettingsNotifierQml {
  Q_GADGET
  QML_FOREIGN(app::SettingsNotifier)
  QML_SINGLETON
  QML_NAMED_ELEMENT(SettingsNotifier)

 public:
  static SettingsNotifier* create(QQmlEngine* engine, QJSEngine*) {
    return qmlSingleton(AppScope::coreOf(engine).settings());
  }
};

struct LogServiceQml {
  Q_GADGET
  QML_FOREIGN(app::LogService)
  QML_SINGLETON
  QML_NAMED_ELEMENT(LogService)

 public:
  static LogService* create(QQmlEngine* engine, QJSEngine*) { return qmlSingleton(AppScope::coreOf(engine).logs()); }
};

}  // namespace app
