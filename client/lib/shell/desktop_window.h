// The main window, the tray icon with its menu, and what closing means: a close with a tray hides
// the window (an open remote screen takes the close for its own exit); the tray's "Exit" ends the
// remote session, asks the local host service to stop and ends the process.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include <functional>
#include <memory>

#include "bounded_task.h"

class QMenu;
class QSystemTrayIcon;

namespace app {

class Clock;
class DesktopSessionExitDispatcher;
class Router;

class DesktopWindow : public QObject {
  Q_OBJECT
 public:
  DesktopWindow(Router& router, DesktopSessionExitDispatcher& sessionExits, Clock& clock);
  ~DesktopWindow() override;

  // Window settings, shown or hidden, close handling and the tray; called once at start-up.
  void initDesktopWindow(QQuickWindow* window, bool startHidden);
  void showAndFocusWindow();
  // showAndFocusWindow, then "/" unless the location is "/", "/login" or "/splash".
  void showWindowAndGoToDashboard();
  // Ends the remote session the current route shows, if any; never fails.
  Future<base::Status> disconnectRemoteSession();
  // The tray's "Exit": every step bounded, the process always ends with 0.
  Future<void> exitAppAndStopService();
  // The window's close event.
  void onWindowClose();

  bool trayReady() const { return trayReady_; }
  QQuickWindow* window() const { return window_; }

  // The viewer session's disconnect of one session id (the remote session and the connection
  // manager together); without one there is no session to end.
  void setRemoteSessionDisconnect(std::function<Future<base::Status>(const QString& sessionId)> disconnect);
  // How the process ends (tests replace it); by default the event loop's exit with the code.
  void setProcessExit(std::function<void(int)> exit);
  // The port of the local host's control server (tests use their own).
  void setControlPort(quint16 port) { controlPort_ = port; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  base::Status initSystemTray();
  Future<base::Status> hideThenDisconnect();
  // Connects to the local host's control port and sends ShutdownService.
  Future<base::Status> stopLocalHost();
  void endProcess(int code);
  Router& router_;
  DesktopSessionExitDispatcher& sessionExits_;
  Clock& clock_;
  QPointer<QQuickWindow> window_;
  bool trayReady_ = false;
  bool preventClose_ = false;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  std::function<Future<base::Status>(const QString&)> remoteDisconnect_;
  std::function<void(int)> exit_;
  quint16 controlPort_;
};

// The tray icon inside the app's resources.
inline constexpr const char* kTrayIconResource = ":/Velmora/Core/assets/app_icon.png";

}  // namespace app
