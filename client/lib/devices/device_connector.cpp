#include "device_connector.h"

#include <QQmlEngine>

#include "app_scope.h"
#include "client_ports.h"
#include "device_services.h"
#include "async_task.h"

namespace app {

namespace {
constexpr int kMinSavedPinLength = 4;
}

QString savedPinKey(const QString& deviceId) { return QStringLiteral("saved_pin_") + deviceId; }

Future<void> saveDevicePin(ClientPorts& ports, const QString& deviceId, const QString& pin) {
  if (pin.isEmpty()) return ports.preferences().removeSecret(savedPinKey(deviceId));
  return ports.preferences().writeSecret(savedPinKey(deviceId), pin);
}

Future<std::optional<QString>> loadSavedPin(ClientPorts& ports, const QString& deviceId) {
  return ports.preferences().readSecret(savedPinKey(deviceId));
}

DeviceConnector::DeviceConnector(QObject* parent) : QObject(parent) {}

DeviceConnector::DeviceConnector(ClientPorts& ports, Steps steps, QObject* parent)
    : QObject(parent), ports_(&ports), steps_(std::move(steps)) {}

void DeviceConnector::classBegin() {
  if (ports_ != nullptr) return;
  DeviceServices& devices = AppScope::part(qmlEngine(this), &AppScope::devices);
  ports_ = &devices.ports();
  steps_ = devices.connectSteps();
}

DeviceConnector::~DeviceConnector() { gate_.close(); }

void DeviceConnector::setKeepReconnectInfo(bool on) {
  if (on == keepReconnectInfo_) return;
  keepReconnectInfo_ = on;
  emit busyChanged();
}

void DeviceConnector::setBusy(bool on) {
  if (on == busy_) return;
  busy_ = on;
  emit busyChanged();
}

void DeviceConnector::connectDevice(const QVariantMap& device) {
  if (busy_) return;
  runPinStep(device);
}

void DeviceConnector::connectWithPin(const QVariantMap& device, const QString& pin, bool save) {
  if (busy_) return;
  run(device, pin, save);
}

Future<void> DeviceConnector::runPinStep(QVariantMap device) {
  if (!device.value("hasPin").toBool()) {
    run(device, QString(), false);
    co_return;
  }
  auto loading = gate_.guard(loadSavedPin(*ports_, device.value("id").toString()));
  std::optional<std::optional<QString>> got = co_await loading;
  if (!got) co_return;
  const std::optional<QString>& saved = *got;
  if (saved && saved->size() >= kMinSavedPinLength) {
    run(device, *saved, false);
  } else {
    emit pinNeeded(device);
  }
}

Future<void> DeviceConnector::run(QVariantMap device, QString pin, bool save) {
  // The saved PIN is kept or dropped by the outcome even once the screen has gone.
  LifecycleTicket life = gate_.ticket();
  QString deviceId = device.value("id").toString();
  ClientPorts& ports = *ports_;
  Steps steps = steps_;
  bool keep = keepReconnectInfo_;
  setBusy(true);
  auto connecting = steps.connect(deviceId, pin, steps.codec ? steps.codec() : QStringLiteral("auto"));
  base::Result<QString> connected = co_await connecting;
  if (!connected.ok()) {
    // Whatever PIN was saved for this device did not get in: the next connect asks again.
    auto removing = saveDevicePin(ports, deviceId, QString());
    co_await removing;
    if (!life.current()) co_return;
    setBusy(false);
    emit failed(QStringLiteral("Connection failed: ") + errText(connected.err()));
    co_return;
  }
  const QString sessionId = *connected;
  if (save) {
    auto saving = saveDevicePin(ports, deviceId, pin);
    co_await saving;
  }
  if (!life.current()) co_return;
  if (keep && steps.keepReconnectInfo) steps.keepReconnectInfo(sessionId, deviceId, pin);
  setBusy(false);
  // Told before the route changes: leaving the screen may end this object.
  emit this->connected(device, sessionId);
  steps.go(QStringLiteral("/remote/") + sessionId);
}

}  // namespace app
