// What the devices screen lists: the user's online machines other than this one under its
// always-on registration, with the loading state of the shared list.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "async_task.h"
#include "device_service.h"
#include "device_list_model.h"
#include "session_lifecycle.h"

namespace app {

std::vector<Device> shownDevices(const DevicesState& state, const std::optional<QString>& alwaysOnDeviceId);

class DevicesScreenModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(app::DeviceListModel* devices READ devices CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(QString alwaysOnDeviceId READ alwaysOnDeviceId WRITE setAlwaysOnDeviceId NOTIFY alwaysOnDeviceIdChanged)

 public:
  // Made by QML: the device service of the engine's app scope, taken as QML begins it.
  explicit DevicesScreenModel(QObject* parent = nullptr);
  DevicesScreenModel(DeviceService& service, QObject* parent = nullptr);
  void classBegin() override;
  void componentComplete() override {}

  DeviceListModel* devices() { return &devices_; }
  bool loading() const { return loading_; }
  QString alwaysOnDeviceId() const { return alwaysOn_.value_or(QString()); }
  void setAlwaysOnDeviceId(const QString& id);

  // Loads the list again; a failure comes as loadFailed("Failed to load devices: " + error).
  Q_INVOKABLE void refresh();

 signals:
  void loadingChanged();
  void alwaysOnDeviceIdChanged();
  void loadFailed(const QString& message);

 private:
  Future<void> runRefresh();
  // The shared list or the always-on id changed.
  void follow();
  void use(DeviceService& service);
  DeviceService* service_ = nullptr;
  std::optional<QString> alwaysOn_;
  bool loading_ = false;
  DeviceListModel devices_{this};
  SessionLifecycleGate gate_;  // its destructor closes it, first of the members
};

}  // namespace app
