// The home screen's own state and steps: this machine's access id ("My ID"), the last five
// machines connected to with their online states (refreshed every 6 s, one run at a time), the
// PIN pushed to the server once per new host device id, and the PIN change rules. The screen
// shows it; the connect path and host mode come in through the small interfaces below.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "async_task.h"
#include "device_service.h"
#include "session_lifecycle.h"
#include "always_on_status.h"
#include "recent_connection_model.h"

namespace app {

class ClientPorts;

struct RecentConnection {
  QString accessId;
  QString hostName;
  bool operator==(const RecentConnection&) const = default;
};

inline constexpr int kMaxRecentConnections = 5;
inline constexpr std::int64_t kRecentStatusTickMs = 6000;
inline constexpr int kPinPushAttempts = 8;
inline constexpr std::int64_t kPinPushRetryMs = 2000;

// The stored list: objects only, whitespace-free non-empty ids, the first five; anything that
// does not parse is an empty list.
std::vector<RecentConnection> parseRecentConnections(const QString& json);
QString recentConnectionsJson(const std::vector<RecentConnection>& list);
QString withoutWhitespace(const QString& s);

// What "My ID" shows is found among the devices: by the host device id, else by the access id
// last known, else none.
std::optional<Device> thisDevice(const std::vector<Device>& devices, const std::optional<QString>& hostDeviceId,
                                 const std::optional<QString>& myAccessId);
// The device named like this machine: the first, or the first online one when the first is not.
std::optional<Device> deviceNamedLikeThisMachine(const std::vector<Device>& devices, const QString& hostName);

class HomeModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString myIdText READ myIdText NOTIFY myIdChanged)
  // Whether this machine has its ID yet; myIdText says "Registering..." until it has.
  Q_PROPERTY(bool hasMyId READ hasMyId NOTIFY myIdChanged)
  Q_PROPERTY(app::RecentConnectionModel* recentConnections READ recentConnections CONSTANT)
  Q_PROPERTY(bool connecting READ connecting NOTIFY connectingChanged)
  // The shared device list is loading: the bar's Refresh waits meanwhile.
  Q_PROPERTY(bool devicesLoading READ devicesLoading NOTIFY devicesLoadingChanged)

 public:
  // Made by QML: the devices' services of the engine's app scope, taken as QML begins it, and
  // this machine's host name.
  explicit HomeModel(QObject* parent = nullptr);
  HomeModel(ClientPorts& ports, DeviceService& devices, Clock& clock, QString hostName, QObject* parent = nullptr);
  ~HomeModel() override;
  void classBegin() override;
  void componentComplete() override {}

  // Runs the first loads and starts the status tick.
  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();

  // Tap on "My ID": the id without whitespace goes to the clipboard; false when none is known.
  Q_INVOKABLE bool copyMyAccessId();
  bool connecting() const { return connecting_; }
  // Connect by the typed id: resolves it (refusing this machine's always-on id) and hands the
  // device to deviceResolved; a failure comes as connectFailed with the error's text.
  Q_INVOKABLE void connectByAccessId(const QString& typed, const QString& alwaysOnDeviceId);
  // The device whose PIN "Change PIN" sets: this device, else the host device id, else from a
  // fresh list the device with my access id, else the first online one named like this machine
  // (or the last of them). Comes as pinDeviceFound(id), or pinDeviceFound("") when none is known.
  Q_INVOKABLE void findPinDevice(const QString& hostDeviceId);
  Future<std::optional<QString>> currentPinDevice(QString hostDeviceId);
  // Change PIN from the screen: the result comes as pinChanged(pin) or pinChangeFailed(text).
  Q_INVOKABLE void changePinFromScreen(const QString& deviceId, const QString& text);

  QString myIdText() const;
  bool hasMyId() const { return myId().has_value(); }
  const std::optional<QString>& myAccessId() const { return myAccessId_; }
  const std::vector<RecentConnection>& recent() const { return recent_; }
  // Online state per access id; absent while no answer came.
  std::optional<bool> recentOnline(const QString& accessId) const;
  RecentConnectionModel* recentConnections() { return &recentModel_; }
  // The always-on card's line for a status of AlwaysOn and its message.
  Q_INVOKABLE static QString alwaysOnLine(int status, const QString& message) {
    return alwaysOnStatusLine(static_cast<AlwaysOnStatus>(status), message);
  }

  void setMyAccessId(const QString& accessId);
  Future<void> refreshDevices();
  // The bar's Refresh.
  Q_INVOKABLE void refresh() { (void)refreshDevices(); }
  bool devicesLoading() const;
  Future<void> refreshRecentStatus();
  void rememberConnection(const Device& device);
  // The same for a device as the screen holds it ({accessId, name}).
  Q_INVOKABLE void rememberConnectedDevice(const QVariantMap& device);
  Q_INVOKABLE void removeRecentConnection(const QString& accessId);
  // A new host device id from always-on or host mode: the list, My ID and the PIN follow it.
  void hostDeviceIdChanged(const QString& deviceId, const std::optional<QString>& devicePin);
  // The same from the screen, where no PIN is an empty text.
  Q_INVOKABLE void followHostDevice(const QString& deviceId, const QString& devicePin) {
    if (!deviceId.isEmpty())
      hostDeviceIdChanged(deviceId, devicePin.isEmpty() ? std::nullopt : std::optional<QString>(devicePin));
  }
  Future<void> ensurePin(QString deviceId, std::optional<QString> pin);
  std::optional<QString> pinPushedDevice() const { return pinPushed_; }

  // Change PIN: a text of 4 to 6 characters is sent and then stored; any other is dropped.
  // Fails with "Failed to change PIN: " + the error; `store` keeps the new PIN in the settings.
  // False for a PIN that is not 4 to 6 characters; the service's failure, after "Failed to change PIN: ".
  Future<base::Result<bool>> changePin(QString deviceId, QString text, std::function<void(const QString&)> store);

 signals:
  void myIdChanged();
  void devicesLoadingChanged();
  void connectingChanged();
  void deviceResolved(const QVariantMap& device);
  void connectFailed(const QString& message);
  void pinDeviceFound(const QString& deviceId);
  void pinChanged(const QString& pin);
  void pinChangeFailed(const QString& message);

 private:
  // This machine's ID without blanks; none while it has none.
  std::optional<QString> myId() const;
  Future<void> loadMyAccessId(QString deviceId);
  void armTick();
  Future<void> resolveRecent();
  // The stored list with the answers so far, into the model.
  void showRecent();
  void use(ClientPorts& ports, DeviceService& devices, Clock& clock);

  ClientPorts* ports_ = nullptr;
  DeviceService* devices_ = nullptr;
  Clock* clock_ = nullptr;
  QString hostName_;
  bool shown_ = false;
  std::optional<QString> myAccessId_;
  std::vector<RecentConnection> recent_;
  std::map<QString, bool> online_;
  RecentConnectionModel recentModel_{this};
  std::optional<QString> pinPushed_;
  AsyncSingleFlightGate statusGate_;
  bool statusAgain_ = false;  // a tick came while the gate's run was out
  std::uint64_t tick_ = 0;
  bool connecting_ = false;
  Future<void> runConnect(QString typed, QString alwaysOnDeviceId);
  // Closed in the destructor: the model goes with its page, often while a request is out.
  SessionLifecycleGate gate_;
};

}  // namespace app
