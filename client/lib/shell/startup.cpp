#include "startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickWindow>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>

#include "platform/net/sock_diag.h"
#include "app_module.h"
#include "app_root.h"
#include "clock.h"
#include "crash_service.h"
#include "desktop_window.h"
#include "app_log.h"
#include "log_service.h"
#include "native_bridge.h"
#include "preferences.h"
#include "router.h"

namespace app {
namespace {

const QString kMain = QStringLiteral("Main");
const QString kStartup = QStringLiteral("Startup");
constexpr std::int64_t kActivateConnectMs = 2000;

sockaddr_in ipv4(const QHostAddress& address, quint16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address.toIPv4Address());
  return a;
}

}  // namespace

// ---- Login entry ----

bool WindowsStartupService::readStartInTrayOnLogin(const Preferences& preferences) {
  auto value = readPreference(preferences, QStringLiteral("startInTrayOnLogin"));
  if (!value) return true;
  if (!value->canConvert<bool>()) {
    logs::warning(kStartup, QStringLiteral("Could not read tray startup preference; using default: not a boolean"));
    return true;
  }
  return value->toBool();
}

bool WindowsStartupService::shouldStartHidden(const QStringList& arguments, bool startInTray) {
  return startInTray && arguments.contains(QStringLiteral("--autostart"));
}

QString WindowsStartupService::entryPath() {
  QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return config + QStringLiteral("/autostart/velmora_remote.desktop");
}

QString WindowsStartupService::execArgument(const QString& argument) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool quote = argument.isEmpty();
  for (QChar c : argument) quote = quote || reserved.contains(c);
  QString quoted;
  if (quote) {
    quoted += QLatin1Char('"');
    for (QChar c : argument) {
      if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
        quoted += QLatin1Char('\\');
      quoted += c;
    }
    quoted += QLatin1Char('"');
  } else {
    quoted = argument;
  }
  // "%" starts a field code anywhere in Exec; then the file's own string escapes.
  QString out;
  for (QChar c : quoted) {
    if (c == QLatin1Char('%'))
      out += QStringLiteral("%%");
    else if (c == QLatin1Char('\\'))
      out += QStringLiteral("\\\\");
    else if (c == QLatin1Char('\n'))
      out += QStringLiteral("\\n");
    else if (c == QLatin1Char('\t'))
      out += QStringLiteral("\\t");
    else if (c == QLatin1Char('\r'))
      out += QStringLiteral("\\r");
    else
      out += c;
  }
  return out;
}

QString WindowsStartupService::entryText(const QString& program) {
  return QStringLiteral("[Desktop Entry]\nType=Application\nName=Velmora Remote\nExec=") + execArgument(program) +
         QStringLiteral(" --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
}

bool WindowsStartupService::ensureRegistered(const Preferences& preferences) {
  bool startInTray = readStartInTrayOnLogin(preferences);
  QString program = QCoreApplication::applicationFilePath();
  QString path = entryPath();
  // Written whole or not at all: a temporary file renamed over the entry.
  QString error;
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    error = QStringLiteral("cannot create ") + QFileInfo(path).absolutePath();
  } else {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entryText(program).toUtf8()) < 0 || !file.commit())
      error = file.errorString();
  }
  if (error.isEmpty()) {
    logs::info(kStartup, QStringLiteral("Login startup entry verified for ") + program + QStringLiteral(" (tray=") +
                             (startInTray ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")"));
  } else {
    logs::warning(kStartup, QStringLiteral("Could not verify login startup entry: ") + error);
  }
  return startInTray;
}

// ---- Single instance ----

SingleInstance::SingleInstance(quint16 port) : port_(port) {
  connect(&server_, &QTcpServer::newConnection, this, &SingleInstance::serve);
}

bool SingleInstance::checkSingleInstance() {
  if (server_.isListening()) return true;
  if (server_.listen(QHostAddress(QHostAddress::LocalHost), port_)) return true;
  // The port is shared by every user of the machine: only a listener of this user is an
  // instance to defer to. Another user's program there must not keep this one from starting.
  auto owner = platform::net::tcp_listener_owner(ipv4(QHostAddress(QHostAddress::LocalHost), port_));
  if (owner.ok() && *owner == getuid()) {
    logs::info(kMain, QStringLiteral("Port 27184 in use, another instance detected"));
    return false;
  }
  logs::warning(kMain, QStringLiteral("Port 27184 is held by ") +
                           (owner.ok() ? QStringLiteral("another user's program (uid ") + QString::number(*owner) + ")"
                                       : QStringLiteral("a program of unknown owner (") +
                                             QString::fromStdString(owner.error()) + ")") +
                           QStringLiteral("; starting without the single-instance check"));
  return true;
}

void SingleInstance::serve() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    // The port is shared by every user of the machine: only this user's processes may raise
    // the window.
    auto owner = platform::net::tcp_socket_owner(ipv4(socket->peerAddress(), socket->peerPort()),
                                                 ipv4(socket->localAddress(), socket->localPort()));
    if (!owner.ok() || *owner != getuid()) {
      logs::warning(kMain, QStringLiteral("Ignored activation request from another user's process"));
    } else {
      logs::info(kMain, QStringLiteral("Received activation request from another instance"));
      emit activationRequested();
    }
    socket->close();
    socket->deleteLater();
  }
}

void SingleInstance::activateExistingInstance() {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port_);
  if (!socket.waitForConnected(static_cast<int>(kActivateConnectMs))) {
    logs::warning(kMain, QStringLiteral("Failed to activate existing instance: ") + socket.errorString());
    return;
  }
  socket.write("activate");
  socket.flush();
  socket.waitForBytesWritten(static_cast<int>(kActivateConnectMs));
  // Held open until the first instance closes it: the first checks who holds this socket, and a
  // socket already closed here would name nobody.
  socket.waitForDisconnected(static_cast<int>(kActivateConnectMs));
  socket.close();
  logs::info(kMain, QStringLiteral("Sent activation request to existing instance"));
}

// ---- Start-up ----

namespace {
// Qt reads only the system's certificate folders; the roots OpenSSL's SSL_CERT_FILE and
// SSL_CERT_DIR name, which the service's own TLS trusts, are trusted here too.
void trustEnvironmentRoots() {
  QList<QSslCertificate> roots;
  if (QString file = qEnvironmentVariable("SSL_CERT_FILE"); !file.isEmpty()) roots += QSslCertificate::fromPath(file);
  for (const QString& dir : qEnvironmentVariable("SSL_CERT_DIR").split(QLatin1Char(':'))) {
    if (!dir.isEmpty())
      roots +=
          QSslCertificate::fromPath(dir + QStringLiteral("/*"), QSsl::Pem, QSslCertificate::PatternSyntax::Wildcard);
  }
  if (roots.isEmpty()) return;
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificates(roots);
  QSslConfiguration::setDefaultConfiguration(config);
}
}  // namespace

std::optional<int> startApp(AppRoot& root, Application& application, QQmlApplicationEngine& engine,
                            const QStringList& arguments) {
  LogService& file = root.core().logs();
  file.initialize();
  LogService::receiveStructuredLogs();
  file.receiveQtMessages();
  trustEnvironmentRoots();
  logs::info(kMain, QStringLiteral("Application starting..."));
  CoreServices& core = root.core();
  bool startInTray = WindowsStartupService::ensureRegistered(core.preferences());

  auto& single = root.singleInstance();
  if (!single.checkSingleInstance()) {
    if (!arguments.contains(QStringLiteral("--autostart"))) {
      logs::info(kMain, QStringLiteral("Another instance is already running, activating it..."));
      single.activateExistingInstance();
    }
    return 0;
  }
  logs::info(kMain, QStringLiteral("Logging system initialized"));

  CrashService& crashes = core.crashes();
  application.reportCrashesTo(&crashes);
  installCrashHooks(engine, crashes);

  logs::info(kMain, QStringLiteral("Initializing native library..."));
  if (auto failed = core.nativeBridge().initialize()) {
    logs::error(kMain, QStringLiteral("Native library initialization failed: ") + *failed);
    crashes.reportError(*failed, std::nullopt, QStringLiteral("NativeBridge initialization"));
  } else {
    logs::info(kMain, QStringLiteral("Native library initialized successfully"));
  }

  root.viewer().useAppSettings();
  core.router().rebuild();
  root.attachTo(engine);
  if (!loadRoot(engine, arguments)) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (window == nullptr) return 1;
  auto& desktop = root.desktopWindow();
  QObject::connect(&single, &SingleInstance::activationRequested, &desktop,
                   [&desktop] { desktop.showWindowAndGoToDashboard(); });
  desktop.initDesktopWindow(window, WindowsStartupService::shouldStartHidden(arguments, startInTray));
  return std::nullopt;
}

}  // namespace app
