// QML's view of the sign-in services: singletons that are the engine's app scope's own objects,
// registered through foreign declarations whose create() hands them over.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

#include "app_scope.h"
#include "auth_service.h"
#include "sign_in_services.h"

namespace app {

struct AuthNotifierQml {
  Q_GADGET
  QML_FOREIGN(app::AuthNotifier)
  QML_SINGLETON
  QML_NAMED_ELEMENT(AuthNotifier)

 public:
  static AuthNotifier* create(QQmlEngine* engine, QJSEngine*) {
    return qmlSingleton(AppScope::part(engine, &AppScope::signIn).authNotifier());
  }
};

struct AuthServiceQml {
  Q_GADGET
  QML_FOREIGN(app::AuthService)
  QML_SINGLETON
  QML_NAMED_ELEMENT(AuthService)

 public:
  static AuthService* create(QQmlEngine* engine, QJSEngine*) {
    return qmlSingleton(AppScope::part(engine, &AppScope::signIn).authService());
  }
};

}  // namespace app
