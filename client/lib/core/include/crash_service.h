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

class LogService;
class Preferences;
class SettingsNotifier;

class CrashService : public QObject {
 public:
  // The server, device id and consent are read at the first report; `logs` is flushed after a
  // crash's lines.
  CrashService(SettingsNotifier& settings, Preferences& preferences, LogService& logs);
  // The terminate hook stops writing to its file, which may go next.
  ~CrashService();
  bool hasConsent();
  void reportCrash(const QString& context, const QString& error, const std::optional<QString>& stack);
  // The one crash hook of every error path: log lines, then a report when the user consents.
  void reportError(const QString& error, const std::optional<QString>& stack, const QString& context);
  LogService& logs() { return logs_; }

 private:
  void ensureInitialized();
  SettingsNotifier& settings_;
  Preferences& preferences_;
  LogService& logs_;
  bool initialized_ = false;
  QString serverUrl_;
  QString deviceId_;
  QString deviceName_;
  QString appVersion_ = QStringLiteral("unknown");
  std::optional<bool> consent_;
  std::unique_ptr<QNetworkAccessManager> http_;
};

// The QML engine's errors go to `crashes`; a terminate handler logs and flushes.
void installCrashHooks(QQmlEngine& engine, CrashService& crashes);

// The runner's application: an exception escaping an event handler is reported, not fatal.
class Application : public QApplication {
 public:
  Application(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
  // Where those reports go; until set, they are logged only.
  void reportCrashesTo(CrashService* crashes) { crashes_ = crashes; }

 private:
  CrashService* crashes_ = nullptr;
};

}  // namespace app
