#include "services/device_service.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <cstdio>

#include "messages/json.h"
#include "messages/writer.h"
#include "services/app_context.h"
#include "services/client_ports.h"
#include "services/clock.h"
#include "web/url.h"

namespace app {
namespace {

Q_LOGGING_CATEGORY(lcDevices, "DeviceService")

constexpr std::int64_t kRequestLimitMs = 15'000;

bool requiredString(const messages::Value& json, std::string_view key, QString& out) {
  const messages::Value* v = json.find(key);
  if (!v || !v->is_string()) return false;
  out = QString::fromStdString(v->as_string());
  return true;
}

// Absent or null is false; another type breaks the device.
bool optionalBool(const messages::Value& json, std::string_view key, bool& out) {
  const messages::Value* v = json.find(key);
  out = false;
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

std::optional<Device> Device::fromJson(const messages::Value& json) {
  if (!json.is_object()) return std::nullopt;
  Device d;
  QString lastSeen;
  if (!requiredString(json, "id", d.id) || !requiredString(json, "access_id", d.accessId) ||
      !requiredString(json, "name", d.name) || !requiredString(json, "platform", d.platform) ||
      !requiredString(json, "last_seen", lastSeen))
    return std::nullopt;
  d.lastSeen = QDateTime::fromString(lastSeen, Qt::ISODateWithMs);
  if (!d.lastSeen.isValid()) d.lastSeen = QDateTime::fromString(lastSeen, Qt::ISODate);
  if (!d.lastSeen.isValid()) return std::nullopt;
  if (!optionalBool(json, "is_online", d.isOnline) || !optionalBool(json, "has_pin", d.hasPin)) return std::nullopt;
  return d;
}

QString Device::platformIcon() const {
  const QString p = platform.toLower();
  if (p == "windows") return QStringLiteral("\U0001F5A5\uFE0F");
  if (p == "linux") return QStringLiteral("\U0001F427");
  if (p == "macos") return QStringLiteral("\U0001F34E");
  if (p == "android" || p == "ios") return QStringLiteral("\U0001F4F1");
  return QStringLiteral("\U0001F4BB");
}

std::vector<Device> DevicesState::onlineDevices() const {
  std::vector<Device> out;
  for (const Device& d : devices)
    if (d.isOnline) out.push_back(d);
  return out;
}

void DevicesNotifier::setLoading() {
  state_.isLoading = true;
  emit changed();
}

void DevicesNotifier::setDevices(std::vector<Device> devices) {
  state_.devices = std::move(devices);
  state_.isLoading = false;
  state_.error.reset();
  emit changed();
}

void DevicesNotifier::setError() {
  state_.isLoading = false;
  state_.error = QStringLiteral("Failed to fetch devices");
  emit changed();
}

DeviceService::DeviceService(QObject* parent)
    : DeviceService(AppContext::instance().get<ClientPorts>(), AppContext::instance().get<DevicesNotifier>(), parent) {}

DeviceService::DeviceService(ClientPorts& ports, DevicesNotifier& notifier, QObject* parent)
    : QObject(parent), ports_(ports), notifier_(notifier), http_(new QNetworkAccessManager(this)) {
  http_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

DeviceService::~DeviceService() = default;

Pending<DeviceService::Reply> DeviceService::request(const QByteArray& verb, const QString& path,
                                                     const QByteArray& body) {
  Pending<Reply> result;
  const QString address = ports_.settings().serverUrl() + path;
  // The bearer token goes only over TLS, or to this machine.
  auto parsed = web::Url::parse(address.toStdString());
  if (!parsed) {
    result.fail(AppError::failure(QString::fromStdString(parsed.error())));
    return result;
  }
  if (auto secure = web::require_secure_transport(*parsed); !secure) {
    result.fail(AppError::failure(QString::fromStdString(secure.error())));
    return result;
  }
  QNetworkRequest req(QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode));
  const QString token = ports_.auth().accessToken();
  if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  if (!body.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = http_->sendCustomRequest(req, verb, body);
  QPointer<QNetworkReply> guard(reply);
  auto timedOut = std::make_shared<bool>(false);
  std::uint64_t timer = Clock::instance().callLater(kRequestLimitMs, reply, [guard, timedOut] {
    *timedOut = true;
    if (guard) guard->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, this, [reply, result, timer, timedOut]() mutable {
    Clock::instance().cancel(timer);
    reply->deleteLater();
    if (*timedOut) {
      result.fail(AppError::timeout(QStringLiteral("Request timed out after 15s"), kRequestLimitMs));
      return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
      result.fail(AppError::failure(reply->errorString()));
      return;
    }
    result.succeed(Reply{status.toInt(), reply->readAll()});
  });
  return result;
}

PendingDone DeviceService::ensureFreshToken() {
  AuthAccess& auth = ports_.auth();
  if (!auth.isTokenExpired()) return PendingDone::resolved(Done{});
  PendingDone result;
  auth.refreshAccessToken().then(this, [result](const Outcome<bool>& refreshed) mutable {
    if (refreshed.ok() && refreshed.value()) result.succeed(Done{});
    else result.fail(AppError::state("Session expired. Please log in again."));
  });
  return result;
}

Pending<std::vector<Device>> DeviceService::fetchDevices() {
  Pending<std::vector<Device>> result;
  notifier_.setLoading();
  auto failed = [this, result](const AppError& error) mutable {
    qCWarning(lcDevices).noquote() << "Failed to fetch devices: " + error.text();
    notifier_.setError();
    result.fail(error);
  };
  request("GET", "/api/devices").then(this, [this, result, failed](const Outcome<Reply>& o) mutable {
    if (!o.ok()) return failed(o.error());
    if (o.value().status != 200) return failed(AppError::http(o.value().status, "Failed to fetch devices"));
    auto parsed = messages::parse_json_value(std::string_view(o.value().body.constData(),
                                                              static_cast<std::size_t>(o.value().body.size())));
    if (!parsed.ok() || !parsed->is_array()) return failed(AppError::failure("Failed to fetch devices"));
    std::vector<Device> devices;
    for (const messages::Value& item : parsed->as_array()) {
      std::optional<Device> d = Device::fromJson(item);
      if (!d) return failed(AppError::failure("Failed to fetch devices"));
      devices.push_back(std::move(*d));
    }
    notifier_.setDevices(devices);
    qCInfo(lcDevices).noquote() << QStringLiteral("Fetched %1 devices").arg(devices.size());
    for (const Device& d : devices) {
      QString line = "  - " + d.name + " (" + d.id + "): online=" + boolText(d.isOnline) + ", hasPin=" + boolText(d.hasPin);
      qCInfo(lcDevices).noquote() << line;
      std::fprintf(stderr, "[DeviceService] %s\n", line.toUtf8().constData());
    }
    result.succeed(std::move(devices));
  });
  return result;
}

namespace {
// A 2xx reply whose body is one device object; an error status reaches the caller with it.
Outcome<Device> deviceFromReply(int status, const QByteArray& body) {
  if (status < 200 || status > 299) return AppError::http(status, QStringLiteral("HTTP %1").arg(status));
  auto parsed = messages::parse_json_value(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!parsed.ok()) return AppError::failure(QString::fromStdString(parsed.error().text));
  std::optional<Device> d = Device::fromJson(*parsed);
  if (!d) return AppError::failure(QStringLiteral("Invalid device"));
  return *d;
}
}  // namespace

Pending<Device> DeviceService::fetchDevice(const QString& deviceId) {
  Pending<Device> result;
  ensureFreshToken().then(this, [this, result, deviceId](const Outcome<Done>& fresh) mutable {
    if (!fresh.ok()) return (void)result.fail(fresh.error());
    // The id is one path segment, whatever it holds.
    const QString path = "/api/devices/" + QString::fromStdString(web::percent_encode(deviceId.toStdString()));
    request("GET", path).then(this, [result](const Outcome<Reply>& o) mutable {
      if (!o.ok()) return (void)result.fail(o.error());
      result.complete(deviceFromReply(o.value().status, o.value().body));
    });
  });
  return result;
}

Pending<Device> DeviceService::resolveAccessId(const QString& typed) {
  QString digits;
  for (QChar c : typed)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != 9) return Pending<Device>::resolved(AppError::failure("Enter the 9-digit ID"));
  Pending<Device> result;
  ensureFreshToken().then(this, [this, result, digits](const Outcome<Done>& fresh) mutable {
    if (!fresh.ok()) return (void)result.fail(fresh.error());
    request("GET", "/api/devices/access/" + digits).then(this, [result](const Outcome<Reply>& o) mutable {
      if (!o.ok()) return (void)result.fail(o.error());
      if (o.value().status == 404) return (void)result.fail(AppError::failure("ID not found"));
      Outcome<Device> d = deviceFromReply(o.value().status, o.value().body);
      if (!d.ok()) return (void)result.fail(d.error());
      if (!d.value().isOnline) return (void)result.fail(AppError::failure("The other device is offline"));
      result.succeed(d.value());
    });
  });
  return result;
}

PendingDone DeviceService::setDevicePin(const QString& deviceId, const QString& pin) {
  PendingDone result;
  auto failed = [result](const AppError& error) mutable {
    qCWarning(lcDevices).noquote() << "Failed to set PIN: " + error.text();
    result.fail(error);
  };
  ensureFreshToken().then(this, [this, result, failed, deviceId, pin](const Outcome<Done>& fresh) mutable {
    if (!fresh.ok()) return failed(fresh.error());
    std::string body;
    messages::Writer w(body);
    w.begin_object();
    w.key("pin");
    w.string(pin.toStdString());
    w.end_object();
    const QString path =
        "/api/devices/" + QString::fromStdString(web::percent_encode(deviceId.toStdString())) + "/pin";
    request("POST", path, QByteArray::fromStdString(body))
        .then(this, [result, failed, deviceId](const Outcome<Reply>& o) mutable {
          if (!o.ok()) return failed(o.error());
          if (o.value().status != 200) return failed(AppError::http(o.value().status, "Failed to set PIN"));
          qCInfo(lcDevices).noquote() << "PIN set for device: " + deviceId;
          result.succeed(Done{});
        });
  });
  return result;
}

}  // namespace app
