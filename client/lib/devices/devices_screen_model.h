// What the devices screen lists: the user's online machines other than this one under its
// always-on registration, with the loading state of the shared list.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "async_task.h"
#include "device_service.h"

namespace app {

std::vector<Device> shownDevices(const DevicesState& state, const std::optional<QString>& alwaysOnDeviceId);

class DevicesScreenModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString alwaysOnDeviceId READ alwaysOnDeviceId WRITE setAlwaysOnDeviceId NOTIFY changed)

 public:
  explicit DevicesScreenModel(QObject* parent = nullptr);
  DevicesScreenModel(DeviceService& service, QObject* parent = nullptr);

  QVariantList devices() const;
  bool loading() const { return service_.notifier().state().isLoading; }
  QString alwaysOnDeviceId() const { return alwaysOn_.value_or(QString()); }
  void setAlwaysOnDeviceId(const QString& id);

  // Loads the list again; a failure comes as loadFailed("Failed to load devices: " + error).
  Q_INVOKABLE void refresh();

 signals:
  void changed();
  void loadFailed(const QString& message);

 private:
  Future<void> runRefresh();
  DeviceService& service_;
  std::optional<QString> alwaysOn_;
};

}  // namespace app
