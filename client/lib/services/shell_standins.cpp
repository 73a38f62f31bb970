#include "services/shell_standins.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSettings>
#include <QUuid>

#include <dlfcn.h>

#include <cstdio>

#include "services/app_context.h"
#include "services/clock.h"

namespace app {

LogService& LogService::instance() {
  static LogService service;
  return service;
}

void LogService::initialize() {}

void LogService::log(const QString& level, const QString& tag, const QString& message) {
  std::fprintf(stderr, "[%s] [%s] %s\n", qPrintable(level), qPrintable(tag), qPrintable(message));
}

void LogService::flush() { std::fflush(stderr); }

namespace {
QSettings& store() {
  static QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("VelmoraRemote"),
                            QStringLiteral("settings"));
  return settings;
}
}  // namespace

std::optional<QVariant> readPreference(const QString& key) {
  store().sync();
  if (!store().contains(key)) return std::nullopt;
  return store().value(key);
}

QString serverUrl() {
  auto v = readPreference(QStringLiteral("serverUrl"));
  return v ? v->toString() : QStringLiteral("https://relay.velmora.example");
}

AuthService::AuthService() {
  // Nothing is stored by the stand-in: every start signs the installation in.
  Clock::instance();
  QMetaObject::invokeMethod(this, [this] { signInWithDeviceIdentity(); }, Qt::QueuedConnection);
}

void AuthService::setState(AuthState s) {
  state_ = std::move(s);
  emit authStateChanged();
}

void AuthService::signInWithDeviceIdentity(std::function<void(bool)> done) {
  if (done) waiting_.push_back(std::move(done));
  if (pending_) return;
  pending_ = true;
  AuthState loading = state_;
  loading.isLoading = true;
  loading.error.clear();
  setState(loading);
  QNetworkRequest request(QUrl(serverUrl() + QStringLiteral("/api/auth/device")));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QJsonObject body{{QStringLiteral("installation_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                   {QStringLiteral("device_name"), QHostInfo::localHostName()}};
  QNetworkReply* reply = http_.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    AuthState next;
    next.isLoading = false;
    bool ok = false;
    if (status == 200) {
      auto doc = QJsonDocument::fromJson(reply->readAll()).object();
      next.hasUser = doc.contains(QStringLiteral("user"));
      next.accessToken = doc.value(QStringLiteral("access_token")).toString();
      ok = next.isAuthenticated();
    } else if (status > 0 && status < 500) {
      next.error = QStringLiteral("장치 인증에 실패했습니다 (%1)").arg(status);
    } else {
      next.error = QStringLiteral("서버에 연결할 수 없습니다: ") + reply->errorString();
    }
    pending_ = false;
    setState(next);
    auto callers = std::move(waiting_);
    waiting_.clear();
    for (auto& c : callers) c(ok);
  });
}

NativeBridge& NativeBridge::instance() {
  static NativeBridge bridge;
  return bridge;
}

std::optional<QString> NativeBridge::initialize() {
  if (initialized_) return std::nullopt;
  QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/libvelmora_native.so");
  void* lib = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return QString::fromLocal8Bit(dlerror());
  auto init = reinterpret_cast<int (*)()>(dlsym(lib, "velmora_init"));
  if (init == nullptr) return QStringLiteral("velmora_init: symbol not found");
  if (int r = init(); r != 0) return QStringLiteral("Failed to initialize native library: %1").arg(r);
  initialized_ = true;
  return std::nullopt;
}

}  // namespace app
