#include "crash_service.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QQmlError>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app_settings.h"
#include "async_task.h"
#include "app_log.h"
#include "log_service.h"
#include "preferences.h"
#include "web/url.h"

namespace app {
namespace {

const QString kCrashServiceTag = QStringLiteral("CrashService");
constexpr int kTimeoutMs = 10'000;

}  // namespace

CrashService::CrashService(SettingsNotifier& settings, Preferences& preferences, LogService& logs)
    : settings_(settings), preferences_(preferences), logs_(logs) {}

void CrashService::ensureInitialized() {
  if (initialized_) return;
  initialized_ = true;
  serverUrl_ = settings_.serverUrl();
  deviceName_ = QHostInfo::localHostName();
  if (auto id = readPreference(preferences_, QStringLiteral("device_id"))) deviceId_ = id->toString();
  if (auto consent = readPreference(preferences_, QStringLiteral("crash_report_consent"))) consent_ = consent->toBool();
  QString version = QCoreApplication::applicationVersion();
  if (!version.isEmpty()) appVersion_ = version;
}

bool CrashService::hasConsent() {
  ensureInitialized();
  return consent_.value_or(false);
}

void CrashService::reportCrash(const QString& context, const QString& error, const std::optional<QString>& stack) {
  ensureInitialized();
  if (!hasConsent()) {
    logs::info(kCrashServiceTag, QStringLiteral("Crash report not sent - no user consent"));
    return;
  }
  QString target = serverUrl_ + QStringLiteral("/api/crash/report");
  // Crash details leave the machine only over TLS (plain http only to a loopback address).
  auto url = web::Url::parse(target.toStdString());
  std::string refused = !url.ok() ? std::string(url.error()) : std::string(web::require_secure_transport(*url).error());
  if (!refused.empty()) {
    logs::warning(kCrashServiceTag,
                  QStringLiteral("Failed to submit crash report: ") + QString::fromStdString(refused));
    return;
  }
  if (!http_) http_ = std::make_unique<QNetworkAccessManager>();
  QJsonObject body{{QStringLiteral("device_id"), deviceId_.isEmpty() ? QJsonValue() : QJsonValue(deviceId_)},
                   {QStringLiteral("device_name"), deviceName_},
                   {QStringLiteral("platform"), QStringLiteral("Linux")},
                   {QStringLiteral("app_version"), appVersion_},
                   {QStringLiteral("error_message"), error},
                   {QStringLiteral("stack_trace"), stack ? QJsonValue(*stack) : QJsonValue()},
                   {QStringLiteral("context"), context}};
  QNetworkRequest request{QUrl(target)};
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setTransferTimeout(kTimeoutMs);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QNetworkReply* reply = http_->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
    reply->deleteLater();
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 200) {
      QString id = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("report_id")).toString();
      logs::info(kCrashServiceTag, QStringLiteral("Crash report submitted: ") + id);
    } else if (status == 0) {
      logs::warning(kCrashServiceTag, QStringLiteral("Failed to submit crash report: ") + reply->errorString());
    }
  });
}

namespace {
void logCrash(const QString& error, const std::optional<QString>& stack, const QString& context) {
  logs::error(kCrashServiceTag, QStringLiteral("CRASH: ") + error);
  if (stack) logs::error(kCrashServiceTag, QStringLiteral("Stack trace:\n") + *stack);
  logs::error(kCrashServiceTag, QStringLiteral("Context: ") + context);
}
}  // namespace

void CrashService::reportError(const QString& error, const std::optional<QString>& stack, const QString& context) {
  logCrash(error, stack, context);
  logs_.flush();
  if (hasConsent()) reportCrash(context, error, stack);
}

namespace {
// The file the terminate handler writes to (a plain function: it cannot hold it).
std::atomic<LogService*> terminateLog{nullptr};
}  // namespace

CrashService::~CrashService() {
  LogService* file = &logs_;
  terminateLog.compare_exchange_strong(file, nullptr);
}

void installCrashHooks(QQmlEngine& engine, CrashService& crashes) {
  terminateLog.store(&crashes.logs());
  QObject::connect(&engine, &QQmlEngine::warnings, &engine, [&crashes](const QList<QQmlError>& errors) {
    for (const auto& e : errors) {
      crashes.reportError(e.description(), e.url().isEmpty() ? std::nullopt : std::optional<QString>(e.toString()),
                          QStringLiteral("QML engine error"));
    }
  });
  // Nothing is sent from here: the process is going; the lines reach the file first.
  std::set_terminate([] {
    QString what = QStringLiteral("terminate called");
    if (auto message = exceptionMessage(std::current_exception())) what = QString::fromStdString(*message);
    // Written here, from whichever thread ends the process: a line handed to the file's thread
    // would never arrive.
    if (LogService* file = terminateLog.load()) {
      file->error(kCrashServiceTag, QStringLiteral("CRASH: ") + what);
      file->error(kCrashServiceTag, QStringLiteral("Context: std::terminate"));
      file->flush();
    }
    std::abort();
  });
}

bool Application::notify(QObject* receiver, QEvent* event) {
  auto report = [this](const QString& error) {
    const QString context = QStringLiteral("Qt event handler");
    if (crashes_ != nullptr)
      crashes_->reportError(error, std::nullopt, context);
    else
      logCrash(error, std::nullopt, context);
  };
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    report(QString::fromUtf8(e.what()));
  } catch (...) {
    report(QStringLiteral("unknown exception"));
  }
  return false;
}

}  // namespace app
