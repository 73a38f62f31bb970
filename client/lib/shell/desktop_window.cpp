#include "desktop_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include <memory>

#include "async_task.h"
#include "capture_service_client.h"
#include "desktop_session_exit_dispatcher.h"
#include "router.h"
#include "app_log.h"

namespace app {
namespace {

const QString kDesktopWindowTag = QStringLiteral("Main");

}  // namespace

DesktopWindow::DesktopWindow(Router& router, DesktopSessionExitDispatcher& sessionExits, Clock& clock)
    : router_(router), sessionExits_(sessionExits), clock_(clock), controlPort_(CaptureServiceClient::kPort) {}

DesktopWindow::~DesktopWindow() {
  if (window_) window_->removeEventFilter(this);
}

void DesktopWindow::setRemoteSessionDisconnect(std::function<Future<base::Status>(const QString&)> disconnect) {
  remoteDisconnect_ = std::move(disconnect);
}

void DesktopWindow::setProcessExit(std::function<void(int)> exit) { exit_ = std::move(exit); }

void DesktopWindow::endProcess(int code) {
  if (exit_) {
    exit_(code);
    return;
  }
  QCoreApplication::exit(code);
}

void DesktopWindow::initDesktopWindow(QQuickWindow* window, bool startHidden) {
  window_ = window;
  // The window is hidden and shown again by the tray; only an explicit exit ends the loop.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  window->setFlags((window->flags() & ~Qt::FramelessWindowHint) | Qt::Window | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  window->setWindowStates(Qt::WindowNoState);
  window->resize(1280, 720);
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    QRect area = screen->availableGeometry();
    window->setPosition(area.x() + (area.width() - 1280) / 2, area.y() + (area.height() - 720) / 2);
  }
  window->setMinimumSize(QSize(800, 600));
  window->setColor(QColor(0x10, 0x10, 0x14));
  window->setTitle(QStringLiteral("Velmora Remote"));
  if (startHidden)
    window->hide();
  else
    showAndFocusWindow();
  window->installEventFilter(this);
  if (auto tray = initSystemTray(); tray) {
    trayReady_ = true;
    preventClose_ = true;
  } else {
    logs::error(kDesktopWindowTag,
                QStringLiteral("Failed to initialize system tray: ") + QString::fromStdString(tray.error()));
  }
}

base::Status DesktopWindow::initSystemTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    return base::Err(base::ErrorKind::unsupported, "no system tray is running");
  QIcon icon(QString::fromLatin1(kTrayIconResource));
  if (icon.isNull()) return base::Err(base::ErrorKind::not_found, "the tray icon resource is missing");
  tray_ = std::make_unique<QSystemTrayIcon>(icon);
  tray_->setToolTip(QStringLiteral("Velmora Remote - Click to open"));
  menu_ = std::make_unique<QMenu>();
  menu_->setTitle(QStringLiteral("Velmora Remote"));
  connect(menu_->addAction(QStringLiteral("Open")), &QAction::triggered, this, [this] { showAndFocusWindow(); });
  menu_->addSeparator();
  connect(menu_->addAction(QStringLiteral("Exit")), &QAction::triggered, this, [this] { exitAppAndStopService(); });
  tray_->setContextMenu(menu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) showAndFocusWindow();
  });
  tray_->show();
  logs::info(kDesktopWindowTag, QStringLiteral("System tray initialized"));
  return base::ok();
}

void DesktopWindow::showAndFocusWindow() {
  if (!window_) return;
  if (window_->windowStates() & Qt::WindowMinimized) window_->setWindowStates(Qt::WindowNoState);
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void DesktopWindow::showWindowAndGoToDashboard() {
  showAndFocusWindow();
  auto& router = router_;
  QString old = router.location();
  if (old == QLatin1String("/") || old == QLatin1String("/login") || old == QLatin1String("/splash")) return;
  router.go(QStringLiteral("/"));
  logs::info(kDesktopWindowTag, QStringLiteral("Navigated to dashboard from ") + old);
}

bool DesktopWindow::eventFilter(QObject* watched, QEvent* event) {
  // Every close is decided here: hide, hand it to the remote screen, or end the process.
  if (watched == window_ && event->type() == QEvent::Close) {
    event->ignore();
    onWindowClose();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void DesktopWindow::onWindowClose() {
  if (sessionExits_.requestExit()) {
    logs::info(kDesktopWindowTag, QStringLiteral("Window close routed through active Exit Session callback"));
    return;
  }
  if (!trayReady_) {
    logs::info(kDesktopWindowTag, QStringLiteral("Window close requested — exiting app"));
    endProcess(0);
    return;
  }
  logs::info(kDesktopWindowTag, QStringLiteral("Window close — minimizing to tray"));
  runDetachedBoundedTask(
      clock_, [this] { return hideThenDisconnect(); },
      [](const base::Err& error) {
        logs::error(kDesktopWindowTag,
                    QStringLiteral("Detached remote cleanup failed after window close: ") + errText(error));
      },
      [] { logs::error(kDesktopWindowTag, QStringLiteral("Detached remote cleanup timed out after window close")); },
      3000);
}

Future<base::Status> DesktopWindow::hideThenDisconnect() {
  co_await runBoundedTask(
      clock_,
      [this] {
        if (window_) window_->hide();
        return completedFuture(base::ok());
      },
      750, [] { logs::error(kDesktopWindowTag, QStringLiteral("Window hide timed out")); });
  auto disconnecting = disconnectRemoteSession();
  const base::Status disconnected = co_await disconnecting;
  ignoreFailure(disconnected, "the disconnect wrote its own line");
  co_return base::ok();
}

Future<base::Status> DesktopWindow::disconnectRemoteSession() {
  QString location = router_.location();
  if (!location.startsWith(QLatin1String("/remote/")) && !location.startsWith(QLatin1String("/files/")))
    co_return base::ok();
  QString sessionId = location.mid(location.lastIndexOf(QLatin1Char('/')) + 1);
  logs::info(kDesktopWindowTag, QStringLiteral("Disconnecting remote session before closing..."));
  if (remoteDisconnect_) {
    auto disconnecting = remoteDisconnect_(sessionId);
    const base::Status disconnected = co_await disconnecting;
    if (!disconnected) {
      logs::error(kDesktopWindowTag, QStringLiteral("Failed to disconnect remote session: ") +
                                         QString::fromStdString(disconnected.error()));
      co_return disconnected;
    }
  }
  logs::info(kDesktopWindowTag, QStringLiteral("Remote session disconnected"));
  co_return base::ok();
}

Future<base::Status> DesktopWindow::stopLocalHost() {
  auto client = std::make_shared<CaptureServiceClient>(clock_, controlPort_);
  if (co_await client->connect()) co_await client->shutdownService();
  co_return base::ok();
}

Future<void> DesktopWindow::exitAppAndStopService() {
  logs::info(kDesktopWindowTag, QStringLiteral("Tray Exit — stopping host service and quitting"));
  // Each step starts when the one before has ended or been abandoned; a failed step is skipped
  // without a line; the last always runs.
  co_await runBoundedTask(
      clock_, [this] { return disconnectRemoteSession(); }, 2000,
      [] { logs::error(kDesktopWindowTag, QStringLiteral("Remote disconnect timed out during tray exit")); });
  co_await runBoundedTask(
      clock_, [this] { return stopLocalHost(); }, 3000,
      [] { logs::error(kDesktopWindowTag, QStringLiteral("Host-service shutdown timed out")); });
  co_await runBoundedTask(
      clock_,
      [this] {
        if (tray_) {
          tray_->hide();
          tray_.reset();
        }
        return completedFuture(base::ok());
      },
      750);
  co_await runBoundedTask(
      clock_,
      [this] {
        preventClose_ = false;
        return completedFuture(base::ok());
      },
      750);
  endProcess(0);
}

}  // namespace app
