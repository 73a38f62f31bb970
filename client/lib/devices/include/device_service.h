// The user's machines as the account server lists them: the list with online states (also
// published as shared state for the home and devices screens), one device by id, the lookup by
// the 9-digit access id people read to each other, and setting a device's PIN.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

#include "async_task.h"
#include "base/result.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace messages {
class Value;
}

namespace app {

class Clock;

class ClientPorts;

struct Device {
  QString id;
  QString accessId;
  QString name;
  QString platform;
  QDateTime lastSeen;
  bool isOnline = false;
  bool hasPin = false;
  bool operator==(const Device&) const = default;

  // Nothing when a required key is missing or of another type, or "last_seen" is no date-time.
  static std::optional<Device> fromJson(const messages::Value& json);
  QString platformIcon() const;
};

struct DevicesState {
  std::vector<Device> devices;
  bool isLoading = false;
  std::optional<QString> error;

  std::vector<Device> onlineDevices() const;
};

class DevicesNotifier : public QObject {
  Q_OBJECT

 public:
  const DevicesState& state() const { return state_; }
  void setLoading();
  void setDevices(std::vector<Device> devices);
  void setError();

 signals:
  void changed();

 private:
  DevicesState state_;
};

class DeviceService : public QObject {
  Q_OBJECT

 public:
  DeviceService(ClientPorts& ports, DevicesNotifier& notifier, Clock& clock, QObject* parent = nullptr);
  ~DeviceService() override;

  // Failures carry the text the screens show ("Failed to fetch devices", "ID not found", ...).
  Future<base::Result<std::vector<Device>>> fetchDevices();
  Future<base::Result<Device>> fetchDevice(QString deviceId);
  Future<base::Result<Device>> resolveAccessId(QString typed);
  Future<base::Status> setDevicePin(QString deviceId, QString pin);

  DevicesNotifier& notifier() { return notifier_; }

 private:
  struct Reply {
    int status = 0;
    QByteArray body;
  };
  // One request, bounded to 15 s on the client clock; transport failures are its error.
  Future<base::Result<Reply>> request(const QByteArray& verb, const QString& path, const QByteArray& body = {});
  // The same; a 401 (the server no longer takes the token) renews the sign-in and sends it once
  // more, and fails with "Session expired. Please log in again." when it cannot be renewed.
  Future<base::Result<Reply>> authorized(QByteArray verb, QString path, QByteArray body = {});
  // Refreshes an expired token first; fails with the session-expired text when that fails.
  Future<base::Status> ensureFreshToken();
  Future<base::Status> storePin(QString deviceId, QString pin);

  ClientPorts& ports_;
  DevicesNotifier& notifier_;
  Clock& clock_;
  QNetworkAccessManager* http_;
};

}  // namespace app
