#include "services/desktop_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#include <memory>
#include <stdexcept>

#include "services/app_context.h"
#include "services/capture_service_client.h"
#include "services/desktop_session_exit_dispatcher.h"
#include "services/router.h"
#include "services/shell_standins.h"

namespace app {
namespace {

const QString kTag = QStringLiteral("Main");

LogService& logs() { return LogService::instance(); }

}  // namespace

DesktopWindow::DesktopWindow() : controlPort_(CaptureServiceClient::kPort) {}

DesktopWindow::~DesktopWindow() {
  if (window_) window_->removeEventFilter(this);
}

void DesktopWindow::setRemoteSessionDisconnect(std::function<void(const QString&, BoundedDone)> disconnect) {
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
  if (startHidden) window->hide();
  else showAndFocusWindow();
  window->installEventFilter(this);
  try {
    initSystemTray();
    trayReady_ = true;
    preventClose_ = true;
  } catch (const std::exception& e) {
    logs().error(kTag, QStringLiteral("Failed to initialize system tray: ") + QString::fromUtf8(e.what()));
  }
}

void DesktopWindow::initSystemTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) throw std::runtime_error("no system tray is running");
  QIcon icon(QString::fromLatin1(kTrayIconResource));
  if (icon.isNull()) throw std::runtime_error("the tray icon resource is missing");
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
  logs().info(kTag, QStringLiteral("System tray initialized"));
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
  auto& router = AppContext::instance().get<Router>();
  QString old = router.location();
  if (old == QLatin1String("/") || old == QLatin1String("/login") || old == QLatin1String("/splash")) return;
  router.go(QStringLiteral("/"));
  logs().info(kTag, QStringLiteral("Navigated to dashboard from ") + old);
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
  if (AppContext::instance().get<DesktopSessionExitDispatcher>().requestExit()) {
    logs().info(kTag, QStringLiteral("Window close routed through active Exit Session callback"));
    return;
  }
  if (!trayReady_) {
    logs().info(kTag, QStringLiteral("Window close requested — exiting app"));
    endProcess(0);
    return;
  }
  logs().info(kTag, QStringLiteral("Window close — minimizing to tray"));
  runDetachedBoundedTask(
      [this](BoundedDone done) {
        runBoundedTask(
            [this](BoundedDone hidden) {
              if (window_) window_->hide();
              hidden(std::nullopt);
            },
            750, [this, done](BoundedOutcome) { disconnectRemoteSession([done] { done(std::nullopt); }); },
            [] { logs().error(kTag, QStringLiteral("Window hide timed out")); });
      },
      [](const QString& error) {
        logs().error(kTag, QStringLiteral("Detached remote cleanup failed after window close: ") + error);
      },
      [] { logs().error(kTag, QStringLiteral("Detached remote cleanup timed out after window close")); }, 3000);
}

void DesktopWindow::disconnectRemoteSession(std::function<void()> done) {
  QString location = AppContext::instance().get<Router>().location();
  if (!location.startsWith(QLatin1String("/remote/")) && !location.startsWith(QLatin1String("/files/"))) {
    done();
    return;
  }
  QString sessionId = location.mid(location.lastIndexOf(QLatin1Char('/')) + 1);
  logs().info(kTag, QStringLiteral("Disconnecting remote session before closing..."));
  if (!remoteDisconnect_) {
    logs().info(kTag, QStringLiteral("Remote session disconnected"));
    done();
    return;
  }
  remoteDisconnect_(sessionId, [done](std::optional<QString> error) {
    if (error) logs().error(kTag, QStringLiteral("Failed to disconnect remote session: ") + *error);
    else logs().info(kTag, QStringLiteral("Remote session disconnected"));
    done();
  });
}

void DesktopWindow::exitAppAndStopService() {
  logs().info(kTag, QStringLiteral("Tray Exit — stopping host service and quitting"));
  // Each step starts when the one before has ended or been abandoned; the last always runs.
  auto finish = [this](BoundedOutcome) {
    runBoundedTask(
        [this](BoundedDone done) {
          if (tray_) {
            tray_->hide();
            tray_.reset();
          }
          done(std::nullopt);
        },
        750, [this](BoundedOutcome) {
          runBoundedTask(
              [this](BoundedDone done) {
                preventClose_ = false;
                done(std::nullopt);
              },
              750, [this](BoundedOutcome) { endProcess(0); });
        });
  };
  auto stopHost = [this, finish](BoundedOutcome) {
    auto client = std::make_shared<CaptureServiceClient>(controlPort_);
    runBoundedTask(
        [client](BoundedDone done) {
          client->connectToService([client, done](bool connected) {
            if (!connected) {
              done(std::nullopt);
              return;
            }
            client->shutdownService([client, done] { done(std::nullopt); });
          });
        },
        3000,
        [client, finish](BoundedOutcome outcome) {
          // The client goes on the next turn of the loop, outside its own callbacks.
          QMetaObject::invokeMethod(qApp, [client] {}, Qt::QueuedConnection);
          finish(outcome);
        },
        [] { logs().error(kTag, QStringLiteral("Host-service shutdown timed out")); });
  };
  runBoundedTask([this](BoundedDone done) { disconnectRemoteSession([done] { done(std::nullopt); }); }, 2000,
                 stopHost, [] { logs().error(kTag, QStringLiteral("Remote disconnect timed out during tray exit")); });
}

}  // namespace app
