// Always-on availability: the host service's worker signs in with the user's tokens and keeps
// hosting whether or not the app's window is open (StartAlwaysOn). This side makes sure the
// service runs (systemctl, else `velmora-host run` once: through pkexec, or as it is when the app
// runs as root), hands over the tokens, watches the status every 2 s on a private control-port
// connection, keeps the device PIN on the server in step and recovers with a bounded back-off.
// Turning it off removes the stored configuration. When no service is installed and the host
// program cannot be started, nothing could ever answer: the switch goes back off and the screen
// is told why.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "async_task.h"
#include "capture_service_client.h"
#include "clock.h"
#include "session_lifecycle.h"
#include "always_on_status.h"

namespace platform {
class CommandRunner;
}

namespace app {

class AuthNotifier;
class ChildProcess;
class ClientPorts;
class CommandWorker;
class DeviceService;
class SettingsNotifier;

struct AlwaysOnState {
  AlwaysOnStatus status = AlwaysOnStatus::disabled;
  std::optional<QString> deviceId;
  std::optional<QString> errorMessage;
  bool operator==(const AlwaysOnState&) const = default;
};

struct AlwaysOnDeps {
  quint16 port = CaptureServiceClient::kPort;
  std::shared_ptr<platform::CommandRunner> runner;
  QString hostProgram;
  std::function<std::optional<QString>()> accessToken, refreshToken;
  std::function<bool()> isTokenExpired;
  std::function<Future<bool>()> refreshAccessToken;
  std::function<QString()> serverUrl, deviceName, devicePin;
  std::function<Future<base::Status>(QString deviceId, QString pin)> setDevicePin;
  // Starts argv detached (the elevated launch); the default spawns it as our child.
  std::function<base::Status(const QString& program, const QStringList& args)> launch;
  // Whether the app already runs with the rights the host needs (root): the host program is
  // then started as it is, with no consent to ask. Unset: not.
  std::function<bool()> elevated;
  // Turns the Always Available setting off (after hostingImpossible).
  std::function<void()> switchOff;
  // The app's: its client ports, sign-in state, settings and device service.
  static AlwaysOnDeps forApp(ClientPorts& ports, AuthNotifier& auth, SettingsNotifier& settings,
                             DeviceService& devices);
};

class AlwaysOnService : public QObject {
  Q_OBJECT
  Q_PROPERTY(int status READ statusCode NOTIFY stateChanged)
  Q_PROPERTY(QString deviceId READ deviceId NOTIFY stateChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY stateChanged)

 public:
  static constexpr int kQuickAttempts = 12;
  static constexpr std::int64_t kRoundPauseMs = 10000;
  static constexpr std::int64_t kPollMs = 2000;
  static constexpr std::int64_t kCommandMs = 3000;
  static std::int64_t retryDelayMs(int failures);

  AlwaysOnService(AlwaysOnDeps deps, Clock& clock);
  ~AlwaysOnService() override;

  const AlwaysOnState& state() const { return state_; }
  Q_INVOKABLE void initializeFromUi() { (void)initialize(); }
  Q_INVOKABLE void retryFromUi() { (void)retryConnection(); }
  Future<void> initialize();
  Future<void> retryConnection();
  Future<void> shutdown();
  CaptureServiceClient& client() { return *client_; }

  QString statusName() const { return alwaysOnStatusName(state_.status); }
  int statusCode() const { return static_cast<int>(state_.status); }
  QString deviceId() const { return state_.deviceId.value_or(QString()); }
  QString errorMessage() const { return state_.errorMessage.value_or(QString()); }

 signals:
  void stateChanged();
  // This computer cannot host (no installed service, and the host program cannot be started):
  // the text says why; the setting has been switched off.
  void hostingImpossible(const QString& why);

 private:
  Future<void> attemptConnection();
  Future<void> runConnectionAttempt(std::int64_t g);
  Future<base::Status> connectOnce(std::int64_t g);
  Future<void> goOnline(std::optional<QString> deviceId);
  Future<void> afterFailure(std::int64_t g, QString error);
  // Why this computer cannot host, once the portable launch showed it; none otherwise.
  Future<std::optional<QString>> tryStartHostService();
  // The portable launch: none when started, else why it cannot be.
  std::optional<QString> launchPortableHost();
  void giveUp(const QString& why);
  void armRetry(std::int64_t ms, bool newRound);
  void cancelRetry();
  void startPolling();
  void stopPolling();
  Future<void> poll(std::int64_t generation);
  Future<void> syncPin(QString deviceId);
  void publish(AlwaysOnState s);

  AlwaysOnDeps deps_;
  Clock& clock_;
  std::unique_ptr<CommandWorker> commands_;  // systemctl, off the loop; joined at the end
  std::unique_ptr<CaptureServiceClient> client_;
  AlwaysOnState state_, latest_;
  ClockTimer pollTimer_;
  std::uint64_t retryTimer_ = 0;
  // A poll or connection attempt counts while polling has not stopped or started again since;
  // closed first in the destructor.
  SessionLifecycleGate gate_;
  bool polling_ = false;
  std::optional<Future<void>> attempt_;
  std::int64_t attemptGeneration_ = 0;  // the gate's generation attempt_ began in
  bool running_ = false;
  bool hostStarting_ = false;
  bool portableTried_ = false;
  int failures_ = 0;
  std::shared_ptr<ChildProcess> elevated_;
};

struct AlwaysOnServiceForeign {
  Q_GADGET
  QML_FOREIGN(app::AlwaysOnService)
  QML_NAMED_ELEMENT(AlwaysOnService)
  QML_SINGLETON

 public:
  static AlwaysOnService* create(QQmlEngine*, QJSEngine*);
};

}  // namespace app
