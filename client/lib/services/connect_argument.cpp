#include "services/connect_argument.h"

#include <memory>

#include "services/app_context.h"
#include "services/connection_service.h"
#include "services/log_service.h"
#include "services/remote_session_service.h"
#include "services/router.h"

namespace app {

namespace {
void say(const QString& m) { LogService::instance().info(QStringLiteral("Connect"), m); }

QString valueAfter(const QStringList& args, const QString& name) {
  int i = args.indexOf(name);
  return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

Future<void> connectAndOpen(QString deviceId, QString pin) {
  auto& service = AppContext::instance().get<ConnectionService>();
  QString sessionId;
  try {
    auto connecting = service.directConnectToDevice(deviceId, pin, QStringLiteral("auto"));
    sessionId = co_await connecting;
  } catch (...) {
    say("Connection to " + deviceId + " failed: " + QString::fromStdString(errorText(std::current_exception())));
    co_return;
  }
  auto session = AppContext::instance().get<RemoteSessions>().session(sessionId);
  session->setReconnectInfo(deviceId, pin);
  say("Connected to " + deviceId + ", opening its remote screen");
  AppContext::instance().get<Router>().go("/remote/" + sessionId);
}
}  // namespace

void connectFromArguments(const QStringList& arguments) {
  QString deviceId = valueAfter(arguments, QStringLiteral("--connect"));
  if (deviceId.isEmpty()) return;
  QString pin = valueAfter(arguments, QStringLiteral("--pin"));
  auto& router = AppContext::instance().get<Router>();
  // Once: the first time the signed-in program reaches its home.
  auto done = std::make_shared<QMetaObject::Connection>();
  auto open = [done, deviceId, pin] {
    if (!*done || AppContext::instance().get<Router>().location() != QLatin1String("/")) return;
    QObject::disconnect(*done);
    *done = {};
    connectAndOpen(deviceId, pin);
  };
  *done = QObject::connect(&router, &Router::locationChanged, &router, open);
  open();
}

}  // namespace app
