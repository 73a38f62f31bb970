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
#include "console.h"
#include "viewer_log.h"
#include "web/url.h"

namespace app {
namespace {

constexpr const char* kDeviceServiceTag = "DeviceService";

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

DeviceService::DeviceService(ClientPorts& ports, DevicesNotifier& notifier, QObject* parent)
    : QObject(parent), ports_(ports), notifier_(notifier), http_(new QNetworkAccessManager(this)) {
  http_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

DeviceService::~DeviceService() = default;

Future<DeviceService::Reply> DeviceService::request(const QByteArray& verb, const QString& path,
                                                    const QByteArray& body) {
  Promise<Reply> result;
  const QString address = ports_.settings().serverUrl() + path;
  // The bearer token goes only over TLS, or to this machine.
  auto parsed = web::Url::parse(address.toStdString());
  if (!parsed) {
    result.fail(std::runtime_error(parsed.error()));
    return result.future();
  }
  if (auto secure = web::require_secure_transport(*parsed); !secure) {
    result.fail(std::runtime_error(secure.error()));
    return result.future();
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
    if (*timedOut) return result.fail(TimeoutError("Request timed out after 15s"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return result.fail(std::runtime_error(reply->errorString().toStdString()));
    result.resolve(Reply{status.toInt(), reply->readAll()});
  });
  return result.future();
}

Future<void> DeviceService::ensureFreshToken() {
  AuthAccess& auth = ports_.auth();
  if (!auth.isTokenExpired()) co_return;
  // A refresh that failed did not renew the sign-in.
  auto refresh = auth.refreshAccessToken();
  auto ended = settled(refresh);
  co_await ended;
  if (refresh.failed() || !refresh.get()) throw StateError("Session expired. Please log in again.");
}

Future<DeviceService::Reply> DeviceService::authorized(QByteArray verb, QString path, QByteArray body) {
  Reply reply = co_await request(verb, path, body);
  if (reply.status != 401) co_return reply;
  vlog::info(kDeviceServiceTag, "The server refused the access token; renewing the sign-in");
  auto renew = ports_.auth().recoverRefusedToken();
  auto ended = settled(renew);
  co_await ended;
  if (renew.failed() || !renew.get()) throw StateError("Session expired. Please log in again.");
  Reply again = co_await request(verb, path, body);
  if (again.status == 401) throw StateError("Session expired. Please log in again.");
  co_return again;
}

namespace {
std::optional<messages::Value> parseBody(const QByteArray& body) {
  auto parsed = messages::parse_json_value(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// A 2xx reply whose body is one device object; an error status reaches the caller with it.
Device deviceFromReply(int status, const QByteArray& body) {
  if (status < 200 || status > 299) throw HttpStatusError(status, "HTTP " + std::to_string(status));
  std::optional<messages::Value> parsed = parseBody(body);
  std::optional<Device> d = parsed ? Device::fromJson(*parsed) : std::nullopt;
  if (!d) throw FormatError("Invalid device");
  return *d;
}

std::vector<Device> devicesFromReply(int status, const QByteArray& body) {
  if (status != 200) throw HttpStatusError(status, "Failed to fetch devices");
  std::optional<messages::Value> parsed = parseBody(body);
  if (!parsed || !parsed->is_array()) throw FormatError("Failed to fetch devices");
  std::vector<Device> devices;
  for (const messages::Value& item : parsed->as_array()) {
    std::optional<Device> d = Device::fromJson(item);
    if (!d) throw FormatError("Failed to fetch devices");
    devices.push_back(std::move(*d));
  }
  return devices;
}

QString pathSegment(const QString& id) { return QString::fromStdString(web::percent_encode(id.toStdString())); }
}  // namespace

Future<std::vector<Device>> DeviceService::fetchDevices() {
  notifier_.setLoading();
  std::vector<Device> devices;
  try {
    Reply reply = co_await authorized("GET", "/api/devices");
    devices = devicesFromReply(reply.status, reply.body);
  } catch (const std::exception& e) {
    vlog::warning(kDeviceServiceTag, "Failed to fetch devices: " + QString::fromUtf8(e.what()));
    notifier_.setError();
    throw;
  }
  notifier_.setDevices(devices);
  vlog::info(kDeviceServiceTag, QStringLiteral("Fetched %1 devices").arg(devices.size()));
  for (const Device& d : devices) {
    QString line =
        "  - " + d.name + " (" + d.id + "): online=" + boolText(d.isOnline) + ", hasPin=" + boolText(d.hasPin);
    vlog::info(kDeviceServiceTag, line);
    debugPrint(QStringLiteral("[DeviceService] ") + line);
  }
  co_return devices;
}

Future<Device> DeviceService::fetchDevice(QString deviceId) {
  co_await ensureFreshToken();
  // The id is one path segment, whatever it holds.
  Reply reply = co_await authorized("GET", "/api/devices/" + pathSegment(deviceId));
  co_return deviceFromReply(reply.status, reply.body);
}

Future<Device> DeviceService::resolveAccessId(QString typed) {
  QString digits;
  for (QChar c : typed)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() != 9) throw std::runtime_error("Enter the 9-digit ID");
  co_await ensureFreshToken();
  Reply reply = co_await authorized("GET", "/api/devices/access/" + digits);
  if (reply.status == 404) throw std::runtime_error("ID not found");
  Device device = deviceFromReply(reply.status, reply.body);
  if (!device.isOnline) throw std::runtime_error("The other device is offline");
  co_return device;
}

Future<void> DeviceService::setDevicePin(QString deviceId, QString pin) {
  try {
    co_await ensureFreshToken();
    std::string body;
    messages::Writer w(body);
    w.begin_object();
    w.key("pin");
    w.string(pin.toStdString());
    w.end_object();
    Reply reply =
        co_await authorized("POST", "/api/devices/" + pathSegment(deviceId) + "/pin", QByteArray::fromStdString(body));
    if (reply.status != 200) throw HttpStatusError(reply.status, "Failed to set PIN");
  } catch (const std::exception& e) {
    vlog::warning(kDeviceServiceTag, "Failed to set PIN: " + QString::fromUtf8(e.what()));
    throw;
  }
  vlog::info(kDeviceServiceTag, "PIN set for device: " + deviceId);
}

}  // namespace app
