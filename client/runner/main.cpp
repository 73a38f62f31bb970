// velmora_remote: starts the Qt application, loads the app's root window and runs the event loop.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "services/app_module.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QStringList arguments = QCoreApplication::arguments().mid(1);
  bool autostart = arguments.contains(QStringLiteral("--autostart"));

  QQmlApplicationEngine engine;
  if (!app::loadRoot(engine, arguments)) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (window == nullptr) return 1;
  if (!autostart) window->show();
  return QApplication::exec();
}
