#include "device_service.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include "messages/json.h"
#include "messages/writer.h"
#include "client_ports.h"
#include "clock.h"
#include "app_log.h"
#include "web/url.h"

namespace app {
namespace {

constexpr const char* kDeviceServiceTag = "DeviceService";

constexpr std::int64_t kRequestLimitMs = 15'000;
constexpr const char* kSessionExpired = "Session expired. Please log in again.";

template <class T>
Future<base::Result<T>> failedWith(base::Err error) {
  return completedFuture(base::Result<T>(std::move(error)));
}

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

DeviceService::DeviceService(ClientPorts& ports, DevicesNotifier& notifier, Clock& clock, QObject* parent)
    : QObject(parent), ports_(ports), notifier_(notifier), clock_(clock), http_(new QNetworkAccessManager(this)) {
  http_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

DeviceService::~DeviceService() = default;

Future<base::Result<DeviceService::Reply>> DeviceService::request(const QByteArray& verb, const QString& path,
                                                                  const QByteArray& body) {
  const QString address = ports_.settings().serverUrl() + path;
  // The bearer token goes only over TLS, or to this machine.
  auto parsed = web::Url::parse(address.toStdString());
  if (!parsed) return failedWith<Reply>(parsed.err());
  if (auto secure = web::require_secure_transport(*parsed); !secure) return failedWith<Reply>(secure.err());
  Promise<base::Result<Reply>> result;
  QNetworkRequest req(QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode));
  const QString token = ports_.auth().accessToken();
  if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  if (!body.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = http_->sendCustomRequest(req, verb, body);
  QPointer<QNetworkReply> guard(reply);
  auto timedOut = std::make_shared<bool>(false);
  std::uint64_t timer = clock_.callLater(kRequestLimitMs, reply, [guard, timedOut] {
    *timedOut = true;
    if (guard) guard->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, result, timer, timedOut]() mutable {
    clock_.cancel(timer);
    reply->deleteLater();
    if (*timedOut) return result.resolve(base::Err(base::ErrorKind::timed_out, "Request timed out after 15s"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return result.resolve(base::Err(reply->errorString().toStdString()));
    result.resolve(Reply{status.toInt(), reply->readAll()});
  });
  return result.future();
}

Future<base::Status> DeviceService::ensureFreshToken() {
  AuthAccess& auth = ports_.auth();
  if (!auth.isTokenExpired()) co_return base::ok();
  auto refresh = auth.refreshAccessToken();
  const bool renewed = co_await refresh;
  if (!renewed) co_return base::Err(kSessionExpired);
  co_return base::ok();
}

Future<base::Result<DeviceService::Reply>> DeviceService::authorized(QByteArray verb, QString path, QByteArray body) {
  auto first = request(verb, path, body);
  base::Result<Reply> reply = co_await first;
  if (!reply.ok() || reply->status != 401) co_return reply;
  logs::info(kDeviceServiceTag, "The server refused the access token; renewing the sign-in");
  auto renew = ports_.auth().recoverRefusedToken();
  const bool recovered = co_await renew;
  if (!recovered) co_return base::Err(kSessionExpired);
  auto second = request(verb, path, body);
  base::Result<Reply> again = co_await second;
  if (again.ok() && again->status == 401) co_return base::Err(kSessionExpired);
  co_return again;
}

namespace {
std::optional<messages::Value> parseBody(const QByteArray& body) {
  auto parsed = messages::parse_json_value(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// A 2xx reply whose body is one device object; an error status reaches the caller with it.
base::Result<Device> deviceFromReply(int status, const QByteArray& body) {
  if (status < 200 || status > 299) return base::Err("HTTP " + std::to_string(status));
  std::optional<messages::Value> parsed = parseBody(body);
  std::optional<Device> d = parsed ? Device::fromJson(*parsed) : std::nullopt;
  if (!d) return base::Err(base::ErrorKind::invalid_data, "Invalid device");
  return *d;
}

base::Result<std::vector<Device>> devicesFromReply(int status, const QByteArray& body) {
  if (status != 200) return base::Err("Failed to fetch devices");
  std::optional<messages::Value> parsed = parseBody(body);
  if (!parsed || !parsed->is_array()) return base::Err(base::ErrorKind::invalid_data, "Failed to fetch devices");
  std::vector<Device> devices;
  for (const messages::Value& item : parsed->as_array()) {
    std::optional<Device> d = Device::fromJson(item);
    if (!d) return base::Err(base::ErrorKind::invalid_data, "Failed to fetch devices");
    devices.push_back(std::move(*d));
  }
  return devices;
}

QString pathSegment(const QString& id) { return QString::fromStdString(web::percent_encode(id.toStdString())); }
}  // namespace

Future<base::Result<std::vector<Device>>> DeviceService::fetchDevices() {
  notifier_.setLoading();
  auto asking = authorized("GET", "/api/devices");
  base::Result<Reply> reply = co_await asking;
  base::Result<std::vector<Device>> devices =
      reply.ok() ? devicesFromReply(reply->status, reply->body) : base::Result<std::vector<Device>>(reply.err());
  if (!devices.ok()) {
    logs::warning(kDeviceServiceTag, "Failed to fetch devices: " + QString::fromStdString(devices.error()));
    notifier_.setError();
    co_return devices;
  }
  notifier_.setDevices(*devices);
  logs::info(kDeviceServiceTag, QStringLiteral("Fetched %1 devices").arg(devices->size()));
  for (const Device& d : *devices) {
    QString line =
        "  - " + d.name + " (" + d.id + "): online=" + boolText(d.isOnline) + ", hasPin=" + boolText(d.hasPin);
    logs::info(kDeviceServiceTag, line);
  }
  co_return devices;
}

Future<base::Result<Device>> DeviceService::fetchDevice(QString deviceId) {
  auto fresh = ensureFreshToken();
  if (base::Status renewed = co_await fresh; !renewed.ok()) co_return renewed.err();
  // The id is one path segment, whatever it holds.
  auto asking = authorized("GET", "/api/devices/" + pathSegment(deviceId));
  base::Result<Reply> reply = co_await asking;
  if (!reply.ok()) co_return reply.err();
  co_return deviceFromReply(reply->status, reply->body);
}

Future<base::Result<Device>> DeviceService::resolveAccessId(QString typed) {
  QString digits;
  for (QChar c : typed)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != 9) co_return base::Err("Enter the 9-digit ID");
  auto fresh = ensureFreshToken();
  if (base::Status renewed = co_await fresh; !renewed.ok()) co_return renewed.err();
  auto asking = authorized("GET", "/api/devices/access/" + digits);
  base::Result<Reply> reply = co_await asking;
  if (!reply.ok()) co_return reply.err();
  if (reply->status == 404) co_return base::Err(base::ErrorKind::not_found, "ID not found");
  base::Result<Device> device = deviceFromReply(reply->status, reply->body);
  if (device.ok() && !device->isOnline) co_return base::Err("The other device is offline");
  co_return device;
}

Future<base::Status> DeviceService::setDevicePin(QString deviceId, QString pin) {
  auto storing = storePin(std::move(deviceId), std::move(pin));
  base::Status stored = co_await storing;
  if (!stored.ok()) logs::warning(kDeviceServiceTag, "Failed to set PIN: " + QString::fromStdString(stored.error()));
  co_return stored;
}

Future<base::Status> DeviceService::storePin(QString deviceId, QString pin) {
  auto fresh = ensureFreshToken();
  if (base::Status renewed = co_await fresh; !renewed.ok()) co_return renewed;
  std::string body;
  messages::Writer w(body);
  w.begin_object();
  w.key("pin");
  w.string(pin.toStdString());
  w.end_object();
  auto asking = authorized("POST", "/api/devices/" + pathSegment(deviceId) + "/pin", QByteArray::fromStdString(body));
  base::Result<Reply> reply = co_await asking;
  if (!reply.ok()) co_return reply.err();
  if (reply->status != 200) co_return base::Err("Failed to set PIN");
  logs::info(kDeviceServiceTag, "PIN set for device: " + deviceId);
  co_return base::ok();
}

}  // namespace app
