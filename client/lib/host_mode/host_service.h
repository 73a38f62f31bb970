// Host mode: this computer as a host from inside the app. In service mode the host service does
// the streaming and the app makes sure its worker runs (systemctl, else the host program beside
// the app as our child), asks it over the control port to host and polls its status every 2 s;
// in local mode the app hosts by itself (LocalHosting). Start and stop are serialised; states are
// published in order, each after the step that made it.
#pragma once

#include <QObject>
#include <QJSValue>
#include <QQmlEngine>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include "async_task.h"
#include "base/result.h"
#include "capture_service_client.h"
#include "clock.h"
#include "session_lifecycle.h"

namespace platform {
class CommandRunner;
}

namespace app {

class ChildProcess;
class ClientPorts;
class CommandWorker;
class DeviceService;

enum class HostStatus { idle, initializing, waiting, connecting, connected, error };
enum class HostMode { service, local };

QString hostStatusName(HostStatus s);
QString hostModeName(HostMode m);

struct HostState {
  HostStatus status = HostStatus::idle;
  std::optional<QString> connectionCode;
  std::optional<QString> connectedViewer;
  std::optional<QString> connectedViewerId;
  std::optional<QString> errorMessage;
  std::optional<QString> deviceId;
  HostMode mode = HostMode::local;
  bool serviceConnected = false;

  struct Change {
    std::optional<HostStatus> status;
    std::optional<std::optional<QString>> connectionCode, connectedViewer, connectedViewerId;
    std::optional<bool> serviceConnected;
  };
  // Absent values keep theirs; deviceId and mode are kept, errorMessage is cleared.
  HostState copyWith(const Change& c) const;
  bool operator==(const HostState&) const = default;
};

// What in-app hosting reads and changes of host mode: the published state, the lifecycle.
class LocalHostingLink {
 public:
  virtual ~LocalHostingLink() = default;
  virtual void publishHostState(HostState s) = 0;
  // The state as last handed over (the base of the next change).
  virtual const HostState& latestHostState() const = 0;
  // The generation is the current one and no stop runs.
  virtual bool lifecycleCurrent(int generation) const = 0;
  virtual bool stopInProgress() const = 0;
  // A failed local start: later steps of its generation give up.
  virtual void retireLifecycle() = 0;
};

// In-app hosting (signaling, admission, peer connection); host mode only starts and stops it.
class LocalHosting {
 public:
  virtual ~LocalHosting() = default;
  // Host mode hands itself over before the first start, with a ticket that ends with it.
  virtual void attach(LocalHostingLink* link, LifecycleTicket linkLife) {
    (void)link;
    (void)linkLife;
  }
  // True once hosting runs; false after publishing its own error state.
  virtual Future<bool> start(int generation) = 0;
  // Ends the session and closes signaling; publishes nothing.
  virtual Future<void> stop() = 0;
  virtual void disconnectViewer() = 0;
};

// What host mode takes from the rest of the app; the default one reads the app's services.
struct HostDeps {
  std::function<CaptureServiceClient&()> client;
  std::shared_ptr<platform::CommandRunner> runner;
  std::function<Future<bool>()> probe;  // is the control port open
  QString hostProgram;
  std::function<std::optional<QString>()> accessToken;
  std::function<QString()> serverUrl;
  std::function<QString()> deviceName;
  std::function<LocalHosting*()> local;
  // The access id of a device of this account (the code viewers type for an always-on host,
  // whose registration has no code of its own); none when it has none, the error when it cannot
  // be looked up.
  std::function<Future<base::Result<std::optional<QString>>>(QString deviceId)> accessIdOf;
  // The app's: the control-port client, its client ports, its in-app host and device service.
  static HostDeps forApp(std::function<CaptureServiceClient&()> client, ClientPorts& ports,
                         std::function<LocalHosting*()> local, DeviceService& devices, Clock& clock);
};

// HostStatus as QML reads it: HostStatus.Connected and so on.
class HostStatusForQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(HostStatus)
  QML_UNCREATABLE("Only the statuses of host mode.")

 public:
  enum Status {
    Idle = static_cast<int>(HostStatus::idle),
    Initializing = static_cast<int>(HostStatus::initializing),
    Waiting = static_cast<int>(HostStatus::waiting),
    Connecting = static_cast<int>(HostStatus::connecting),
    Connected = static_cast<int>(HostStatus::connected),
    Error = static_cast<int>(HostStatus::error),
  };
  Q_ENUM(Status)
};

class HostService : public QObject, private LocalHostingLink {
  Q_OBJECT
  Q_PROPERTY(app::HostStatusForQml::Status status READ qmlStatus NOTIFY stateChanged)
  Q_PROPERTY(QString connectionCode READ connectionCode NOTIFY stateChanged)
  Q_PROPERTY(QString connectedViewer READ connectedViewer NOTIFY stateChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY stateChanged)
  Q_PROPERTY(QString mode READ modeName NOTIFY stateChanged)
  Q_PROPERTY(bool serviceConnected READ serviceConnected NOTIFY stateChanged)

 public:
  static constexpr std::int64_t kPollMs = 2000;
  static constexpr std::int64_t kProbeGapMs = 100;

  HostService(HostDeps deps, Clock& clock);
  ~HostService() override;

  const HostState& state() const { return state_; }
  Future<void> startHosting(HostMode mode);
  Future<void> stopHosting();
  Q_INVOKABLE void disconnectViewer();

  // QML: "service" or "local"; not awaited.
  Q_INVOKABLE void startHosting(const QString& mode);
  Q_INVOKABLE void stopHostingFromUi();
  // QML: done(list of {id, name, connected, connectedSecs}); empty when not connected.
  Q_INVOKABLE void listViewers(const QJSValue& done);
  Q_INVOKABLE void kickViewer(const QString& viewerId, const QJSValue& done);

  QString statusName() const { return hostStatusName(state_.status); }
  HostStatusForQml::Status qmlStatus() const { return static_cast<HostStatusForQml::Status>(state_.status); }
  QString connectionCode() const { return state_.connectionCode.value_or(QString()); }
  QString connectedViewer() const { return state_.connectedViewer.value_or(QString()); }
  QString errorMessage() const { return state_.errorMessage.value_or(QString()); }
  QString modeName() const { return state_.mode == HostMode::service ? "service" : "local"; }
  bool serviceConnected() const { return state_.serviceConnected; }
  // Tests: whether the fallback worker is held.
  bool holdsWorker() const { return worker_ != nullptr; }

 signals:
  void stateChanged();

 private:
  Future<void> performStart(HostMode mode);
  Future<void> performStop(std::optional<Future<void>> start);
  Future<bool> startServiceHosting();
  Future<bool> reachControlPort();
  Future<bool> startServiceUnit();
  Future<bool> connectControlPort();
  Future<bool> startServiceWebRtc(bool& webRtcMayRun);
  Future<bool> launchHostProcess();
  Future<void> rollback(bool webRtcMayRun);
  Future<bool> probeUpTo(int times);
  Future<void> stopWorker();
  void startPolling();
  void stopPolling();
  Future<void> poll();
  // The code a status reply stands for: its own, else its device's access id.
  Future<std::optional<QString>> codeOf(CaptureResponse reply);
  void publish(HostState s);
  void publishHostState(HostState s) override { publish(std::move(s)); }
  const HostState& latestHostState() const override { return latest_; }
  bool lifecycleCurrent(int generation) const override { return gate_.isCurrent(generation) && !stopInProgress(); }
  bool stopInProgress() const override { return stopBegun_ || stopping_.has_value(); }
  void retireLifecycle() override { gate_.invalidate(); }

  HostDeps deps_;
  Clock& clock_;
  std::unique_ptr<CommandWorker> commands_;  // systemctl, off the loop; joined at the end
  HostState state_;                          // published
  HostState latest_;                         // as last handed over (the base of the next change)
  bool active_ = false;
  std::optional<HostMode> activeMode_;
  std::optional<Future<void>> starting_, stopping_;
  SessionLifecycleGate gate_;  // a start's steps belong to its generation; closed first in the destructor
  bool stopBegun_ = false;
  bool reusedHosting_ = false;
  std::shared_ptr<ChildProcess> worker_;
  ClockTimer pollTimer_;
  bool pollInFlight_ = false;
  // The last device id whose access id was found, and that id.
  std::optional<QString> codeDevice_, deviceCode_;
};

struct HostServiceForeign {
  Q_GADGET
  QML_FOREIGN(app::HostService)
  QML_NAMED_ELEMENT(HostService)
  QML_SINGLETON

 public:
  static HostService* create(QQmlEngine*, QJSEngine*);
};

}  // namespace app
