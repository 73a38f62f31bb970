// QML's view of the settings and log services, as sign-in's (signin_qml.h): singletons that are
// the engine's app scope's own objects, handed over by their foreign declarations' create().
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

#include "app_scope.h"
#include "app_settings.h"
#include "core_services.h"
#include "log_service.h"

namespace app {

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
