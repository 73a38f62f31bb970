// Loaded into velmora_remote with LD_PRELOAD by the crash report test: once the root window is
// up, it makes the failures the program's crash hooks catch, in the order VELMORA_CRASH_PROBE
// names them (comma-separated):
//   qml        a test QML item whose Component.onCompleted throws a ReferenceError
//   event      an object whose event handler throws std::runtime_error
//   terminate  std::terminate()
// Each step prints "crash probe: <step>" on stderr before it runs.
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace {

class Thrower : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw std::runtime_error("crash probe: event handler failed");
    return QObject::event(e);
  }
};

QQmlEngine* rootEngine() {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    auto* quick = qobject_cast<QQuickWindow*>(w);
    if (quick && quick->isExposed())
      if (QQmlEngine* engine = qmlEngine(quick)) return engine;
  }
  return nullptr;
}

void run(QQmlEngine* engine) {
  const QStringList steps = qEnvironmentVariable("VELMORA_CRASH_PROBE").split(',');
  for (const QString& step : steps) {
    if (step.isEmpty()) continue;
    std::fprintf(stderr, "crash probe: %s\n", qPrintable(step));
    std::fflush(stderr);
    if (step == QLatin1String("qml")) {
      auto* component = new QQmlComponent(engine, engine);
      component->setData("import QtQuick\nItem {\n    Component.onCompleted: probe.missing()\n}\n",
                         QUrl(QStringLiteral("file:///velmora-crash-probe/Probe.qml")));
      if (QObject* item = component->create()) item->setParent(engine);
    } else if (step == QLatin1String("event")) {
      auto* thrower = new Thrower;
      thrower->setParent(QCoreApplication::instance());
      QCoreApplication::postEvent(thrower, new QEvent(QEvent::User));
    } else if (step == QLatin1String("terminate")) {
      std::terminate();
    }
  }
}

void watch() {
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setInterval(50);
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    QQmlEngine* engine = rootEngine();
    if (!engine) return;
    timer->stop();
    timer->deleteLater();
    run(engine);
  });
  timer->start();
}

// Runs inside the application object's constructor: the watch starts with the event loop.
void arm() { QMetaObject::invokeMethod(QCoreApplication::instance(), &watch, Qt::QueuedConnection); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(arm)
