#include "devices_screen_model.h"

#include <QQmlEngine>

#include "app_scope.h"
#include "device_services.h"

namespace app {

std::vector<Device> shownDevices(const DevicesState& state, const std::optional<QString>& alwaysOnDeviceId) {
  std::vector<Device> out;
  for (const Device& d : state.onlineDevices())
    if (!alwaysOnDeviceId || d.id != *alwaysOnDeviceId) out.push_back(d);
  return out;
}

DevicesScreenModel::DevicesScreenModel(QObject* parent) : QObject(parent) {}

DevicesScreenModel::DevicesScreenModel(DeviceService& service, QObject* parent) : QObject(parent) { use(service); }

void DevicesScreenModel::classBegin() {
  if (service_ == nullptr) use(AppScope::part(qmlEngine(this), &AppScope::devices).service());
}

void DevicesScreenModel::use(DeviceService& service) {
  service_ = &service;
  QObject::connect(&service_->notifier(), &DevicesNotifier::changed, this, &DevicesScreenModel::follow);
  follow();
}

void DevicesScreenModel::follow() {
  const DevicesState& state = service_->notifier().state();
  devices_.show(shownDevices(state, alwaysOn_));
  if (loading_ == state.isLoading) return;
  loading_ = state.isLoading;
  emit loadingChanged();
}

void DevicesScreenModel::setAlwaysOnDeviceId(const QString& id) {
  std::optional<QString> next = id.isEmpty() ? std::nullopt : std::optional<QString>(id);
  if (next == alwaysOn_) return;
  alwaysOn_ = next;
  emit alwaysOnDeviceIdChanged();
  follow();
}

void DevicesScreenModel::refresh() { runRefresh(); }

Future<void> DevicesScreenModel::runRefresh() {
  auto fetching = gate_.guard(service_->fetchDevices());
  std::optional<base::Result<std::vector<Device>>> fetched = co_await fetching;
  if (fetched && !fetched->ok())
    emit loadFailed(QStringLiteral("Failed to load devices: ") + QString::fromStdString(fetched->error()));
}

}  // namespace app
