// Every uncaught error becomes log lines and, with the user's consent, a crash report to the
// account server.
#pragma once

#include <QApplication>
#include <QNetworkAccessManager>
#include <QQmlEngine>
#include <QString>

#include <memory>
#include <optional>

namespace app {

class CrashService {
 public:
  static CrashService& instance();
  bool hasConsent();
  void reportCrash(const QString& context, const QString& error, const std::optional<QString>& stack);

 private:
  void ensureInitialized();
  bool initialized_ = false;
  QString serverUrl_;
  QString deviceId_;
  QString deviceName_;
  QString appVersion_ = QStringLiteral("unknown");
  std::optional<bool> consent_;
  std::unique_ptr<QNetworkAccessManager> http_;
};

void initGlobalCrashService();
// The one crash hook of every error path.
void reportCrashGlobal(const QString& error, const std::optional<QString>& stack, const QString& context);
// The QML engine's errors and a terminate handler that logs and flushes.
void installCrashHooks(QQmlEngine& engine);

// The runner's application: an exception escaping an event handler is reported, not fatal.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace app
