// Connecting to a chosen device from the home and devices screens: the PIN step (a saved PIN of
// at least 4 characters, else the PIN dialog), the connect request, the saved PIN kept or
// dropped by the outcome, and the way to the remote screen. The screen shows the dialogs.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "async_task.h"
#include "session_lifecycle.h"

namespace app {

class ClientPorts;

QString savedPinKey(const QString& deviceId);
// An empty PIN removes the saved one.
Future<void> saveDevicePin(ClientPorts& ports, const QString& deviceId, const QString& pin);
Future<std::optional<QString>> loadSavedPin(ClientPorts& ports, const QString& deviceId);

class DeviceConnector : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  // The home screen hands the device and PIN to the new session for its reconnects; the devices
  // screen does not.
  Q_PROPERTY(bool keepReconnectInfo READ keepReconnectInfo WRITE setKeepReconnectInfo NOTIFY busyChanged)

 public:
  using Connect =
      std::function<Future<base::Result<QString>>(const QString& deviceId, const QString& pin, const QString& codec)>;
  // What happens once a session id is known: the reconnect info and the route.
  struct Steps {
    std::function<QString()> codec;
    Connect connect;
    std::function<void(const QString& sessionId, const QString& deviceId, const QString& pin)> keepReconnectInfo;
    std::function<void(const QString& path)> go;
  };

  // Made by QML: the devices' services of the engine's app scope, taken as QML begins it.
  explicit DeviceConnector(QObject* parent = nullptr);
  DeviceConnector(ClientPorts& ports, Steps steps, QObject* parent = nullptr);
  ~DeviceConnector() override;
  void classBegin() override;
  void componentComplete() override {}

  bool busy() const { return busy_; }
  bool keepReconnectInfo() const { return keepReconnectInfo_; }
  void setKeepReconnectInfo(bool on);

  // A device as the screens list it ({id, name, hasPin, accessId}): connects with its saved PIN,
  // or asks for one with pinNeeded.
  Q_INVOKABLE void connectDevice(const QVariantMap& device);
  // After the PIN dialog: `save` keeps the PIN once the connect succeeds.
  Q_INVOKABLE void connectWithPin(const QVariantMap& device, const QString& pin, bool save);

 signals:
  void busyChanged();
  void pinNeeded(const QVariantMap& device);
  void connected(const QVariantMap& device, const QString& sessionId);
  void failed(const QString& message);

 private:
  Future<void> runPinStep(QVariantMap device);
  Future<void> run(QVariantMap device, QString pin, bool save);
  void setBusy(bool on);

  ClientPorts* ports_ = nullptr;
  Steps steps_;
  bool busy_ = false;
  bool keepReconnectInfo_ = false;
  SessionLifecycleGate gate_;  // closed in the destructor
};

}  // namespace app
