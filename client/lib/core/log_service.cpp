// Before Qt: its keywords would rewrite names in the logging headers.
#include "logging/setup.h"

#include "log_service.h"

#include "app_log.h"

#include <QDate>
#include <QThread>
#include <QMetaObject>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging/escape.h"
#include "messages/writer.h"
#include "clock.h"
#include "console.h"
#include "http_request.h"
#include "web/url.h"

namespace app {

namespace {
constexpr const char* kLogServiceTag = "LogService";
constexpr std::int64_t kKeepSeconds = 604800;  // 7 days
constexpr qsizetype kMaxFileChars = 1048576;
constexpr qsizetype kMaxTotalChars = 3145728;
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::int64_t kFlushAfterMs = 1000;

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Regular files only: a link, FIFO or device in the folder is never opened.
bool isRegular(const QString& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

// The end of a log file as text: at most kMaxFileChars UTF-16 units, read without following a
// link and without waiting on a FIFO put in the file's place.
std::optional<QString> readLogTail(const QString& path) {
  int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // A UTF-8 byte gives at most one UTF-16 unit, a unit needs at most three bytes: the last
  // 3 x kMaxFileChars bytes hold the kept tail.
  const off_t want = static_cast<off_t>(3 * kMaxFileChars);
  off_t from = st.st_size > want ? st.st_size - want : 0;
  QByteArray bytes;
  bytes.resize(static_cast<qsizetype>(st.st_size - from));
  qsizetype got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, static_cast<std::size_t>(bytes.size() - got), from + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  bytes.truncate(got);
  QString text = QString::fromUtf8(bytes);
  if (text.size() > kMaxFileChars) text = text.right(kMaxFileChars);
  return text;
}

QString hostName() {
  QString name = QSysInfo::machineHostName();
  return name.isEmpty() ? QStringLiteral("linux") : name;
}
}  // namespace

namespace {

// The structured logger's records (the libraries below the app, the WebRTC stack) as Qt messages
// under their tag.
class QtMessageSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    QtMsgType type;
    switch (msg.level) {
      case spdlog::level::info: type = QtInfoMsg; break;
      case spdlog::level::warn: type = QtWarningMsg; break;
      case spdlog::level::err:
      case spdlog::level::critical: type = QtCriticalMsg; break;
      default: return;  // finer records are not written
    }
    const std::string category(msg.logger_name.data(), msg.logger_name.size());
    QMessageLogContext context(nullptr, 0, nullptr, category.c_str());
    qt_message_output(type, context, QString::fromUtf8(msg.payload.data(), static_cast<qsizetype>(msg.payload.size())));
  }
  void flush_() override {}
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> LogService::structuredSink() { return std::make_shared<QtMessageSink>(); }

void LogService::receiveStructuredLogs() {
  // Info and above, as the file takes them; the filter is the process's one. One sink while
  // the pipeline keeps it: a second would write each record twice.
  static std::weak_ptr<spdlog::sinks::sink> added;
  auto filter = logging::Filter::parse("info").value();
  if (!logging::installed()) {
    auto sink = structuredSink();
    added = sink;
    (void)logging::install(std::move(filter), {std::move(sink)});
    return;
  }
  logging::set_filter(std::move(filter));
  if (!added.expired()) return;
  auto sink = structuredSink();
  added = sink;
  logging::add_sink(std::move(sink));
}

namespace {

// The service Qt's messages go to, and the handler that was there before it.
std::atomic<LogService*> qtTarget{nullptr};
QtMessageHandler previousQtHandler = nullptr;

void routeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // A message raised while one is being written (by Qt, under the service) is not routed again.
  thread_local bool routing = false;
  LogService* target = qtTarget.load();
  if (routing || target == nullptr) return;
  QString tag = logs::tagOf(context.category);
  const bool ours = !tag.isEmpty();
  QString level;
  switch (type) {
    case QtDebugMsg:
      if (!ours) return;  // Qt's debug messages are not written
      level = QStringLiteral("DEBUG");
      break;
    case QtInfoMsg: level = QStringLiteral("INFO"); break;
    case QtWarningMsg: level = QStringLiteral("WARN"); break;
    case QtCriticalMsg:
    case QtFatalMsg: level = QStringLiteral("ERROR"); break;
    default: return;
  }
  routing = true;
  const char* category = context.category;
  if (!ours)
    tag = category == nullptr || std::strcmp(category, "default") == 0 ? QStringLiteral("Qt")
                                                                       : QString::fromUtf8(category);
  if (type == QtFatalMsg) {
    // Qt ends the process next: the line and what is buffered are written now, from any thread.
    target->log(level, tag, message);
    target->flush();
  } else {
    target->post(std::move(level), std::move(tag), message);
  }
  routing = false;
}

}  // namespace

void LogService::receiveQtMessages() {
  LogService* before = qtTarget.exchange(this);
  if (before == nullptr) previousQtHandler = qInstallMessageHandler(routeQtMessage);
}

void LogService::post(QString level, QString tag, QString message) {
  if (QThread::currentThread() == thread()) {
    log(level, tag, message);
    return;
  }
  QPointer<LogService> target(this);
  QMetaObject::invokeMethod(
      this,
      [target, level = std::move(level), tag = std::move(tag), message = std::move(message)] {
        if (target) target->log(level, tag, message);
      },
      Qt::QueuedConnection);
}

void consolePrint(const QString& text) {
  std::string line;
  logging::append_escaped(line, text.toStdString());
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LogService::LogService(QString folder, Clock* clock)
    : ownClock_(clock ? nullptr : std::make_unique<Clock>()),
      clock_(clock ? *clock : *ownClock_),
      folder_(std::move(folder)),
      folderFixed_(!folder_.isEmpty()) {}

LogService::~LogService() {
  LogService* self = this;
  if (qtTarget.compare_exchange_strong(self, nullptr)) qInstallMessageHandler(previousQtHandler);
  flush();
  if (fd_ >= 0) ::close(fd_);
}

QString LogService::defaultFolder() {
  QString programData = qEnvironmentVariable("ProgramData");
  if (!programData.isEmpty()) return programData + QStringLiteral("/VelmoraRemote/logs");
  QString state = qEnvironmentVariable("XDG_STATE_HOME");
  if (state.isEmpty() || !QDir::isAbsolutePath(state)) state = QDir::homePath() + QStringLiteral("/.local/state");
  return state + QStringLiteral("/VelmoraRemote/logs");
}

QString LogService::currentFilePath() const {
  if (fileDate_.isEmpty()) return {};
  return folder_ + QLatin1Char('/') + fileDate_ + QLatin1Char('-') + role_ + QStringLiteral(".log");
}

void LogService::initialize() {
  if (initialized_) return;
  translog_ = qEnvironmentVariable("VELMORA_TRANSLOG").toLower() == QLatin1String("true");
  if (!folderFixed_) folder_ = defaultFolder();
  QDir dir(folder_);
  if (!dir.exists()) {
    // Each folder made here is the user's own: 0700.
    QStringList made;
    for (QDir up(folder_); !up.exists(); up.setPath(QFileInfo(up.path()).path())) made.prepend(up.path());
    if (!QDir().mkpath(folder_)) {
      consolePrint(QStringLiteral("Failed to initialize LogService: cannot create ") + folder_);
      return;
    }
    for (const QString& p : made) ::chmod(QFile::encodeName(p).constData(), 0700);
  }
  openLogFile();
  if (fd_ < 0) {
    consolePrint(QStringLiteral("Failed to initialize LogService: cannot open ") + currentFilePath() +
                 QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
    fileDate_.clear();
    return;
  }
  initialized_ = true;
  // The one line the terminal gets: where the rest goes.
  consolePrint(QStringLiteral("Velmora Remote: log file ") + currentFilePath());
  info(QLatin1String(kLogServiceTag), QStringLiteral("Log file initialized: ") + currentFilePath() +
                                          QStringLiteral(" (role: ") + role_ + QStringLiteral(", translog: ") +
                                          (translog_ ? QStringLiteral("true") : QStringLiteral("false")) +
                                          QStringLiteral(")"));
  cleanupOldLogs();
}

void LogService::openLogFile() {
  QString today = clock_.currentDateTime().toString(QStringLiteral("yyyy-MM-dd"));
  if (fd_ >= 0 && today == fileDate_) return;
  flush();
  if (fd_ >= 0) ::close(fd_);
  fileDate_ = today;
  fd_ = ::open(QFile::encodeName(currentFilePath()).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
               0600);
}

void LogService::log(const QString& level, const QString& tag, const QString& message) {
  if (initialized_ && !folder_.isEmpty()) {
    QString today = clock_.currentDateTime().toString(QStringLiteral("yyyy-MM-dd"));
    if (today != fileDate_) {
      openLogFile();
      append(QStringLiteral("INFO"), QLatin1String(kLogServiceTag),
             QStringLiteral("Log file rotated for new day: ") + today);
      cleanupOldLogs();
    }
  }
  append(level, tag, message);
}

void LogService::append(const QString& level, const QString& tag, const QString& message) {
  if (!initialized_ || fd_ < 0) {
    // No file to take it: the terminal does, so that nothing is lost.
    consolePrint(QLatin1Char('[') + level + QStringLiteral("] [") + tag + QStringLiteral("] ") + message);
    return;
  }
  QString time = clock_.currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
  buffer_ += '[';
  buffer_ += time.toStdString();
  buffer_ += "] [";
  buffer_ += level.toStdString();
  buffer_ += "] [";
  logging::append_escaped(buffer_, tag.toStdString());
  buffer_ += "] ";
  logging::append_escaped(buffer_, message.toStdString());
  buffer_ += '\n';
  if (buffer_.size() >= kFlushAt)
    flush();
  else
    scheduleFlush();
}

void LogService::scheduleFlush() {
  if (flushTimer_ != 0) return;
  flushTimer_ = clock_.callLater(kFlushAfterMs, this, [this] {
    flushTimer_ = 0;
    flush();
  });
}

void LogService::flush() {
  if (flushTimer_ != 0) {
    clock_.cancel(flushTimer_);
    flushTimer_ = 0;
  }
  if (buffer_.empty() || fd_ < 0) return;
  (void)writeAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

void LogService::cleanupOldLogs() {
  QDir dir(folder_);
  if (!dir.exists()) {
    append(QStringLiteral("WARN"), QLatin1String(kLogServiceTag),
           QStringLiteral("Failed to cleanup old logs: ") + folder_ + QStringLiteral(" does not exist"));
    return;
  }
  const QDateTime cutoff = clock_.currentDateTime().addSecs(-kKeepSeconds);
  static const QRegularExpression dated(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})"));
  const QStringList names = dir.entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
  for (const QString& name : names) {
    if (!name.endsWith(QLatin1String(".log"))) continue;
    QString path = dir.filePath(name);
    if (!isRegular(path)) continue;
    auto m = dated.match(name);
    if (!m.hasMatch()) continue;  // other programs' files (input_helper.log) stay
    QDate date = QDate::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid()) continue;
    if (QDateTime(date, QTime(0, 0)) < cutoff && QFile::remove(path))
      append(QStringLiteral("INFO"), QLatin1String(kLogServiceTag), QStringLiteral("Deleted old log file: ") + name);
  }
}

std::vector<DiagnosticLogFile> LogService::collectDiagnosticLogs() {
  flush();
  std::vector<DiagnosticLogFile> items;
  if (folder_.isEmpty()) return items;
  QDir dir(folder_);
  struct Entry {
    QString name;
    struct timespec mtime;
  };
  std::vector<Entry> entries;
  for (const QString& name : dir.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
    if (!name.endsWith(QLatin1String(".log"))) continue;
    struct stat st {};
    if (!isRegular(dir.filePath(name), &st)) continue;
    entries.push_back({name, st.st_mtim});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  qsizetype total = 0;
  for (const Entry& e : entries) {
    std::optional<QString> text = readLogTail(dir.filePath(e.name));
    if (!text) continue;
    total += text->size();
    if (total > kMaxTotalChars) break;
    items.push_back({e.name, std::move(*text)});
  }
  return items;
}

void LogService::uploadDiagnosticsFor(const QString& serverUrl, const QString& uploadUrl, const QString& uploadToken,
                                      const QString& requestId, std::function<void(bool)> done) {
  postDiagnosticLogs(
      serverUrl, uploadUrl, uploadToken, requestId, [this, requestId, done](const std::optional<QString>& failure) {
        if (failure)
          error(QLatin1String(kLogServiceTag), QStringLiteral("Diagnostic log upload failed: ") + *failure);
        else
          info(QLatin1String(kLogServiceTag), QStringLiteral("Diagnostic logs uploaded: ") + requestId);
        if (done) done(!failure);
      });
}

void LogService::postDiagnosticLogs(const QString& serverUrl, const QString& uploadUrl, const QString& uploadToken,
                                    const QString& requestId, std::function<void(const std::optional<QString>&)> done) {
  auto fail = [done](const QString& why) {
    if (done) done(why);
  };
  // Diagnostics go only to the configured server, over TLS (plain http only to loopback).
  auto target = web::Url::parse(uploadUrl.toStdString());
  auto server = web::Url::parse(serverUrl.toStdString());
  if (!target) return fail(QStringLiteral("Upload address is not a valid URL"));
  if (auto insecure = insecureTransport(uploadUrl)) return fail(*insecure);
  if (!server || !web::same_origin(*target, *server))
    return fail(QStringLiteral("Upload address ") + QString::fromStdString(target->without_query()) +
                QStringLiteral(" is not on the server's origin"));

  std::vector<DiagnosticLogFile> files = collectDiagnosticLogs();
  HttpPost post;
  post.url = uploadUrl;
  messages::Writer w(post.body);
  w.begin_object();
  w.key("request_id");
  w.string(requestId.toStdString());
  w.key("device_name");
  w.string(hostName().toStdString());
  w.key("files");
  w.begin_array();
  for (const DiagnosticLogFile& f : files) {
    w.begin_object();
    w.key("name");
    w.string(f.name.toStdString());
    w.key("content");
    w.string(f.content.toStdString());
    w.end_object();
  }
  w.end_array();
  w.end_object();
  files.clear();
  post.headers = {{"Content-Type", "application/json; charset=utf-8"},
                  {"authorization", QByteArray("Bearer ") + uploadToken.toUtf8()}};
  post.connectTimeoutMs = 15000;
  post.replyTimeoutMs = 30000;

  // A client of its own, dropped with its connections when the upload ends.
  auto* http = new QNetworkAccessManager(this);
  postJson(clock_, *http, post, this, [http, fail, done](HttpResult r) {
    http->deleteLater();
    if (r.error) return fail(*r.error);
    if (r.status < 200 || r.status > 299)
      return fail(QStringLiteral("Log upload rejected (") + QString::number(r.status) + QLatin1Char(')'));
    if (done) done(std::nullopt);
  });
}

}  // namespace app
