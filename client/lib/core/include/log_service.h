// The client's file logger, the one the runner owns and routes every line into: one file a
// day ("2025-01-31-client.log") in the product's log folder, shared with the host's logs;
// files dated more than seven days back are removed; on the server's request the folder's
// .log files are collected and uploaded.
//
// Folder: $ProgramData/VelmoraRemote/logs when ProgramData is set, else
// $XDG_STATE_HOME (~/.local/state)/VelmoraRemote/logs, made 0700. Messages are outside text:
// they are cut and escaped as the host's log lines are.
#pragma once

#include <QJsonArray>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

class QNetworkAccessManager;

namespace spdlog::sinks {
class sink;
}

namespace app {

class Clock;

struct DiagnosticLogFile {
  QString name;
  QString content;
};

class LogService : public QObject {
  Q_OBJECT

 public:
  // `folder` empty: the folder rule above. Its dates and flush timer are on `clock`; null: a clock
  // of its own.
  explicit LogService(QString folder = {}, Clock* clock = nullptr);
  ~LogService() override;

  // Opens today's file (once); afterwards lines go to it. A failure leaves lines on the console.
  void initialize();
  bool initialized() const { return initialized_; }
  QString folder() const { return folder_; }
  QString currentFilePath() const;

  Q_INVOKABLE void debug(const QString& tag, const QString& message) { log(QStringLiteral("DEBUG"), tag, message); }
  Q_INVOKABLE void info(const QString& tag, const QString& message) { log(QStringLiteral("INFO"), tag, message); }
  Q_INVOKABLE void warning(const QString& tag, const QString& message) { log(QStringLiteral("WARN"), tag, message); }
  Q_INVOKABLE void error(const QString& tag, const QString& message) { log(QStringLiteral("ERROR"), tag, message); }
  void log(const QString& level, const QString& tag, const QString& message);
  // The same from any thread: written now on this service's thread, else handed to it in order.
  void post(QString level, QString tag, QString message);
  Q_INVOKABLE void flush();

  // The folder's .log files, newest first, at most 1,048,576 characters from one file (its end)
  // and 3,145,728 in all. Only regular files: links, FIFOs and devices are skipped.
  std::vector<DiagnosticLogFile> collectDiagnosticLogs();

  // Collects and POSTs {"request_id", "device_name", "files"} to `uploadUrl` with the upload
  // token as Bearer; never throws. The URL must be https (http only to loopback) and of the
  // origin of `serverUrl` (the settings'); redirects are not followed. `done` (optional) gets
  // whether the server took it.
  void uploadDiagnosticsFor(const QString& serverUrl, const QString& uploadUrl, const QString& uploadToken,
                            const QString& requestId, std::function<void(bool)> done = {});
  // The same collection and POST (15 s to connect, 30 s for the reply, the client closed after
  // it), logging nothing: `done` gets the failure's text, or nothing when the server took it.
  void postDiagnosticLogs(const QString& serverUrl, const QString& uploadUrl, const QString& uploadToken,
                          const QString& requestId, std::function<void(const std::optional<QString>&)> done);

  // Records of the structured logger (the libraries below the app, the WebRTC stack, log through it)
  // become Qt messages under their tag, so they reach the file by the one route below: info,
  // warning and error as INFO, WARN and ERROR; finer records are not written.
  static std::shared_ptr<spdlog::sinks::sink> structuredSink();
  // Sends the structured logger's records at info and above that way.
  static void receiveStructuredLogs();
  // Makes this service the destination of Qt's messages (the app's lines, Qt's own warnings,
  // QML's console): info, warning and critical as INFO, WARN and ERROR under the category's
  // name ("Qt" for the default one, the tag for the app's); debug messages are written only
  // for the app's lines. Messages from other threads are handed to this one. Undone when this
  // service goes.
  void receiveQtMessages();

  // The folder rule, read from the environment now.
  static QString defaultFolder();

 private:
  void openLogFile();
  void cleanupOldLogs();
  void append(const QString& level, const QString& tag, const QString& message);
  void scheduleFlush();

  std::unique_ptr<Clock> ownClock_;
  Clock& clock_;
  QString folder_;
  bool folderFixed_ = false;
  bool initialized_ = false;
  bool translog_ = false;
  QString role_ = QStringLiteral("client");
  int fd_ = -1;
  QString fileDate_;
  std::string buffer_;
  std::uint64_t flushTimer_ = 0;
};

}  // namespace app
