#include "home_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QVariantMap>

#include <QGuiApplication>
#include <QClipboard>
#include <QSysInfo>

#include "messages/writer.h"
#include "app_scope.h"
#include "client_ports.h"
#include "device_services.h"
#include "clock.h"

namespace app {

namespace {
constexpr const char* kRecentKey = "recent_remote_connections";
}  // namespace

QString withoutWhitespace(const QString& s) {
  QString out;
  for (QChar c : s)
    if (!c.isSpace()) out += c;
  return out;
}

std::vector<RecentConnection> parseRecentConnections(const QString& json) {
  QJsonParseError error{};
  QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
  std::vector<RecentConnection> out;
  if (error.error != QJsonParseError::NoError || !doc.isArray()) return out;
  for (const QJsonValue& v : doc.array()) {
    if (!v.isObject()) continue;
    QJsonObject o = v.toObject();
    RecentConnection r{withoutWhitespace(o.value("accessId").toString()), o.value("hostName").toString()};
    if (r.accessId.isEmpty()) continue;
    out.push_back(r);
    if (static_cast<int>(out.size()) == kMaxRecentConnections) break;
  }
  return out;
}

QString recentConnectionsJson(const std::vector<RecentConnection>& list) {
  std::string out;
  messages::Writer w(out);
  w.begin_array();
  for (const RecentConnection& r : list) {
    w.begin_object();
    w.key("accessId");
    w.string(r.accessId.toStdString());
    w.key("hostName");
    w.string(r.hostName.toStdString());
    w.end_object();
  }
  w.end_array();
  return QString::fromStdString(out);
}

std::optional<Device> thisDevice(const std::vector<Device>& devices, const std::optional<QString>& hostDeviceId,
                                 const std::optional<QString>& myAccessId) {
  const QString mine = myAccessId ? withoutWhitespace(*myAccessId) : QString();
  for (const Device& d : devices) {
    if (hostDeviceId && d.id == *hostDeviceId) return d;
    if (!mine.isEmpty() && withoutWhitespace(d.accessId) == mine) return d;
  }
  return std::nullopt;
}

std::optional<Device> deviceNamedLikeThisMachine(const std::vector<Device>& devices, const QString& hostName) {
  std::optional<Device> first;
  for (const Device& d : devices) {
    if (d.name.toLower() != hostName.toLower()) continue;
    if (!first) first = d;
    if (!first->isOnline && d.isOnline) return d;
    if (first->isOnline) break;
  }
  return first;
}

HomeModel::HomeModel(QObject* parent) : QObject(parent), hostName_(QSysInfo::machineHostName()) {}

HomeModel::HomeModel(ClientPorts& ports, DeviceService& devices, Clock& clock, QString hostName, QObject* parent)
    : QObject(parent), hostName_(std::move(hostName)) {
  use(ports, devices, clock);
}

void HomeModel::classBegin() {
  if (ports_ != nullptr) return;
  DeviceServices& devices = AppScope::part(qmlEngine(this), &AppScope::devices);
  use(devices.ports(), devices.service(), devices.clock());
}

void HomeModel::use(ClientPorts& ports, DeviceService& devices, Clock& clock) {
  ports_ = &ports;
  devices_ = &devices;
  clock_ = &clock;
  QObject::connect(&devices_->notifier(), &DevicesNotifier::changed, this, &HomeModel::devicesLoadingChanged);
}

bool HomeModel::devicesLoading() const { return devices_->notifier().state().isLoading; }

HomeModel::~HomeModel() {
  gate_.close();
  stop();
}

void HomeModel::start() {
  shown_ = true;
  const QString cached = ports_->preferences().value(kMyAccessIdKey).toString();
  if (!cached.isEmpty()) myAccessId_ = cached;
  const QVariant stored = ports_->preferences().value(kRecentKey);
  if (stored.isValid()) recent_ = parseRecentConnections(stored.toString());
  emit myIdChanged();
  showRecent();
  refreshRecentStatus();
  refreshDevices();
  armTick();
}

void HomeModel::armTick() {
  tick_ = clock_->callLater(kRecentStatusTickMs, this, [this] {
    tick_ = 0;
    if (!shown_) return;
    refreshRecentStatus();
    armTick();
  });
}

void HomeModel::stop() {
  shown_ = false;
  if (clock_ != nullptr) clock_->cancel(tick_);
  tick_ = 0;
  statusGate_.close();
}

std::optional<QString> HomeModel::myId() const {
  std::optional<Device> d = thisDevice(devices_->notifier().state().devices, std::nullopt, myAccessId_);
  if (d) return withoutWhitespace(d->accessId);
  if (myAccessId_ && !myAccessId_->isEmpty()) return withoutWhitespace(*myAccessId_);
  return std::nullopt;
}

QString HomeModel::myIdText() const { return myId().value_or(QStringLiteral("Registering...")); }

std::optional<bool> HomeModel::recentOnline(const QString& accessId) const {
  auto it = online_.find(accessId);
  if (it == online_.end()) return std::nullopt;
  return it->second;
}

void HomeModel::showRecent() {
  std::vector<RecentConnectionRow> rows;
  for (const RecentConnection& r : recent_) rows.push_back({r.accessId, r.hostName, recentOnline(r.accessId)});
  recentModel_.show(std::move(rows));
}

void HomeModel::setMyAccessId(const QString& accessId) {
  if (shown_ && myAccessId_ != accessId) {
    myAccessId_ = accessId;
    emit myIdChanged();
  }
  ports_->preferences().setValue(kMyAccessIdKey, accessId);
}

Future<void> HomeModel::refreshDevices() {
  auto fetching = gate_.guard(devices_->fetchDevices());
  std::optional<base::Result<std::vector<Device>>> list = co_await fetching;
  // A failure is shown by the shared state.
  if (!list || !list->ok()) co_return;
  if (std::optional<Device> mine = deviceNamedLikeThisMachine(**list, hostName_)) setMyAccessId(mine->accessId);
  emit myIdChanged();
}

Future<void> HomeModel::loadMyAccessId(QString deviceId) {
  if (deviceId.isEmpty()) co_return;
  auto fetch = gate_.guard(devices_->fetchDevice(deviceId));
  std::optional<base::Result<Device>> device = co_await fetch;
  // Not found or not reachable: the id shown stays as it was.
  if (!device || !device->ok()) co_return;
  setMyAccessId((*device)->accessId);
}

Future<void> HomeModel::refreshRecentStatus() {
  if (!shown_ || recent_.empty()) co_return;
  // A tick while a run is going asks for one more run after it: a host that left while the run
  // was out shows as it is then, not a whole tick later.
  if (statusGate_.running()) {
    statusAgain_ = true;
    co_return;
  }
  do {
    statusAgain_ = false;
    auto run = gate_.guard(statusGate_.run([this] { return resolveRecent(); }));
    if (!co_await run) co_return;
  } while (statusAgain_ && shown_);
}

Future<void> HomeModel::resolveRecent() {
  const std::vector<RecentConnection> snapshot = recent_;
  bool any = false;
  for (const RecentConnection& r : snapshot) {
    auto resolve = gate_.guard(devices_->resolveAccessId(r.accessId));
    std::optional<base::Result<Device>> resolved = co_await resolve;
    if (!resolved) co_return;
    // An id that does not resolve is offline.
    const bool online = resolved->ok();
    auto it = online_.find(r.accessId);
    if (it == online_.end() || it->second != online) {
      online_[r.accessId] = online;
      any = true;
    }
  }
  if (any && shown_) showRecent();
}

void HomeModel::rememberConnection(const Device& device) {
  RecentConnection entry{withoutWhitespace(device.accessId), device.name};
  std::vector<RecentConnection> next{entry};
  for (const RecentConnection& r : recent_)
    if (r.accessId != entry.accessId && static_cast<int>(next.size()) < kMaxRecentConnections) next.push_back(r);
  recent_ = std::move(next);
  ports_->preferences().setValue(kRecentKey, recentConnectionsJson(recent_));
  showRecent();
}

void HomeModel::rememberConnectedDevice(const QVariantMap& device) {
  Device d;
  d.accessId = device.value("accessId").toString();
  d.name = device.value("name").toString();
  rememberConnection(d);
}

void HomeModel::removeRecentConnection(const QString& accessId) {
  std::erase_if(recent_, [&](const RecentConnection& r) { return r.accessId == accessId; });
  ports_->preferences().setValue(kRecentKey, recentConnectionsJson(recent_));
  showRecent();
}

void HomeModel::hostDeviceIdChanged(const QString& deviceId, const std::optional<QString>& devicePin) {
  postMicrotask(gate_.bind([this, deviceId, devicePin] {
    refreshDevices();
    loadMyAccessId(deviceId);
    ensurePin(deviceId, devicePin);
  }));
}

Future<void> HomeModel::ensurePin(QString deviceId, std::optional<QString> pin) {
  if ((pinPushed_ && *pinPushed_ == deviceId) || !pin || pin->isEmpty()) co_return;
  pinPushed_ = deviceId;
  for (int attempt = 0; attempt < kPinPushAttempts; ++attempt) {
    auto storing = gate_.guard(devices_->setDevicePin(deviceId, *pin));
    std::optional<base::Status> stored = co_await storing;
    if (!stored || stored->ok()) co_return;
    auto pause = gate_.guard(delay(*clock_, kPinPushRetryMs));
    if (!co_await pause) co_return;
  }
  // Let the next change of the id try again.
  pinPushed_.reset();
}

Future<base::Result<bool>> HomeModel::changePin(QString deviceId, QString text,
                                                std::function<void(const QString&)> store) {
  const QString pin = text.trimmed();
  if (pin.size() < 4 || pin.size() > 6) co_return false;
  auto storing = devices_->setDevicePin(deviceId, pin);
  base::Status stored = co_await storing;
  if (!stored.ok()) co_return base::Err(stored.kind(), "Failed to change PIN: " + stored.error());
  store(pin);
  co_return true;
}

bool HomeModel::copyMyAccessId() {
  const std::optional<QString> id = myId();
  if (!id) return false;
  QGuiApplication::clipboard()->setText(*id, QClipboard::Clipboard);
  return true;
}

void HomeModel::connectByAccessId(const QString& typed, const QString& alwaysOnDeviceId) {
  if (connecting_) return;
  runConnect(typed, alwaysOnDeviceId);
}

Future<void> HomeModel::runConnect(QString typed, QString alwaysOnDeviceId) {
  connecting_ = true;
  emit connectingChanged();
  auto resolve = gate_.guard(devices_->resolveAccessId(withoutWhitespace(typed)));
  std::optional<base::Result<Device>> got = co_await resolve;
  if (!got) co_return;
  base::Result<Device> resolved = std::move(*got);
  if (resolved.ok() && !alwaysOnDeviceId.isEmpty() && resolved->id == alwaysOnDeviceId)
    resolved = base::Err("You cannot connect to your own device");
  if (!resolved.ok()) {
    QString text = QString::fromStdString(resolved.error());
    text.replace(text.indexOf("Exception: ") >= 0 ? text.indexOf("Exception: ") : 0,
                 text.indexOf("Exception: ") >= 0 ? 11 : 0, QString());
    emit connectFailed(text);
  } else {
    const Device& d = *resolved;
    emit deviceResolved(QVariantMap{{"id", d.id}, {"accessId", d.accessId}, {"name", d.name}, {"hasPin", d.hasPin}});
  }
  connecting_ = false;
  emit connectingChanged();
}

void HomeModel::findPinDevice(const QString& hostDeviceId) {
  Future<std::optional<QString>> f = currentPinDevice(hostDeviceId);
  f.then(gate_.bind([this](const std::optional<QString>& found) { emit pinDeviceFound(found.value_or(QString())); }));
}

Future<std::optional<QString>> HomeModel::currentPinDevice(QString hostDeviceId) {
  std::optional<QString> host = hostDeviceId.isEmpty() ? std::nullopt : std::optional<QString>(hostDeviceId);
  if (auto d = thisDevice(devices_->notifier().state().devices, host, myAccessId_)) co_return d->id;
  if (host) co_return host;
  auto fetching = gate_.guard(devices_->fetchDevices());
  std::optional<base::Result<std::vector<Device>>> fetched = co_await fetching;
  // A failed fetch leaves the id missing.
  if (!fetched || !fetched->ok()) co_return std::nullopt;
  const std::vector<Device>& list = **fetched;
  if (myAccessId_) {
    for (const Device& d : list)
      if (d.accessId == *myAccessId_) co_return d.id;
  }
  std::optional<QString> named;
  for (const Device& d : list) {
    if (d.name.toLower() != hostName_.toLower()) continue;
    named = d.id;
    if (d.isOnline) break;
  }
  co_return named;
}

void HomeModel::changePinFromScreen(const QString& deviceId, const QString& text) {
  Future<base::Result<bool>> f =
      changePin(deviceId, text, gate_.bind([this](const QString& pin) { emit pinChanged(pin); }));
  f.then(gate_.bind([this](const base::Result<bool>& changed) {
    if (!changed.ok()) emit pinChangeFailed(QString::fromStdString(changed.error()));
  }));
}

}  // namespace app
