// The client's start-up: log file, login entry, single instance on 127.0.0.1:27184, log
// forwarding, crash capture, native library, root window and tray, over the runner's root.
#pragma once

#include <QObject>
#include <QQmlApplicationEngine>
#include <QStringList>
#include <QTcpServer>

#include <optional>

namespace app {

class AppRoot;
class Application;
class Preferences;

// The login start-up entry: an XDG autostart file that starts this program with "--autostart".
class WindowsStartupService {
 public:
  // Writes the entry for the running program; returns readStartInTrayOnLogin().
  static bool ensureRegistered(const Preferences& preferences);
  // The preference "startInTrayOnLogin"; true when absent or unreadable.
  static bool readStartInTrayOnLogin(const Preferences& preferences);
  // True only when startInTray and the arguments hold "--autostart".
  static bool shouldStartHidden(const QStringList& arguments, bool startInTray);

  // $XDG_CONFIG_HOME/autostart/velmora_remote.desktop (~/.config when unset).
  static QString entryPath();
  // The entry's text for `program`: Exec quoted and escaped as Desktop Entry files want it.
  static QString entryText(const QString& program);
  // One Exec argument: quoted when it holds a reserved character, with "%" doubled and the
  // string escapes of the file applied over the quoting.
  static QString execArgument(const QString& argument);
};

// The single-instance port, held for the life of the process.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  static constexpr quint16 kPort = 27184;
  explicit SingleInstance(quint16 port = kPort);
  // False only when a listener of this user holds the port (an instance runs); true when the
  // port is now ours, or held by another user's program (logged as a warning).
  bool checkSingleInstance();
  // Asks the running instance to come to the front.
  void activateExistingInstance();

 signals:
  // A connection from this user's process: show the window and go home.
  void activationRequested();

 private:
  void serve();
  quint16 port_;
  QTcpServer server_;
};

// The start-up sequence over the runner's root and engine; nullopt to run the event loop, else
// the exit code to end with now. The application's uncaught errors go to the root's crash service.
std::optional<int> startApp(AppRoot& root, Application& application, QQmlApplicationEngine& engine,
                            const QStringList& arguments);

}  // namespace app
