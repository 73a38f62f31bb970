#include "always_on_service.h"

#include <QFileInfo>
#include <QSysInfo>

#include <unistd.h>

#include "platform/command_runner.h"
#include "app_scope.h"
#include "host_mode_services.h"
#include "app_settings.h"
#include "auth_service.h"
#include "client_ports.h"
#include "clock.h"
#include "device_service.h"
#include "host_programs.h"
#include "app_log.h"
#include "async_task.h"

namespace app {
namespace {

const QString kAlwaysOnServiceTag = QStringLiteral("AlwaysOnService");

}  // namespace

std::int64_t AlwaysOnService::retryDelayMs(int failures) {
  static constexpr std::int64_t kFirst[] = {250, 500, 750, 1000, 1500};
  if (failures >= 1 && failures <= 5) return kFirst[failures - 1];
  return 3000;
}

AlwaysOnDeps AlwaysOnDeps::forApp(ClientPorts& ports, AuthNotifier& auth, SettingsNotifier& settings,
                                  DeviceService& devices) {
  AlwaysOnDeps d;
  d.runner = std::make_shared<platform::SystemRunner>();
  d.hostProgram = hostProgramPath();
  d.accessToken = [&ports]() -> std::optional<QString> {
    QString t = ports.auth().accessToken();
    if (t.isEmpty()) return std::nullopt;
    return t;
  };
  d.refreshToken = [&auth] { return auth.state().refreshToken; };
  d.isTokenExpired = [&ports] { return ports.auth().isTokenExpired(); };
  d.refreshAccessToken = [&ports] { return ports.auth().refreshAccessToken(); };
  d.serverUrl = [&ports] { return ports.settings().serverUrl(); };
  d.deviceName = [] { return QSysInfo::machineHostName(); };
  d.devicePin = [&settings] { return settings.state().devicePin.value_or(QString()); };
  d.setDevicePin = [&devices](QString id, QString pin) { return devices.setDevicePin(std::move(id), std::move(pin)); };
  d.elevated = [] { return ::geteuid() == 0; };
  d.switchOff = [&settings] { settings.setAlwaysOnEnabled(false); };
  return d;
}

AlwaysOnService::AlwaysOnService(AlwaysOnDeps deps, Clock& clock)
    : deps_(std::move(deps)),
      clock_(clock),
      commands_(std::make_unique<CommandWorker>(deps_.runner)),
      client_(std::make_unique<CaptureServiceClient>(clock, deps_.port)),
      pollTimer_(clock) {
  pollTimer_.setInterval(kPollMs);
  pollTimer_.setRepeat(true);
  // A tick while the last poll still runs is skipped.
  QObject::connect(&pollTimer_, &ClockTimer::timeout, this, [this] {
    if (!polling_) (void)poll(gate_.generation());
  });
  if (!deps_.launch) {
    deps_.launch = [this](const QString& program, const QStringList& args) -> base::Status {
      auto started = ChildProcess::start(clock_, program, args);
      if (!started) return started.err();
      elevated_ = *started;  // kept so that it is reaped; never stopped from here
      return base::ok();
    };
  }
}

AlwaysOnService::~AlwaysOnService() {
  gate_.close();
  cancelRetry();
  stopPolling();
}

void AlwaysOnService::publish(AlwaysOnState s) {
  latest_ = s;
  postMicrotask(gate_.bind([this, s = std::move(s)] {
    if (state_ == s) return;
    state_ = s;
    emit stateChanged();
  }));
}

Future<void> AlwaysOnService::initialize() {
  if (running_) co_return;
  logs::info(kAlwaysOnServiceTag, QStringLiteral("Initializing always-on mode..."));
  publish({AlwaysOnStatus::connecting, latest_.deviceId, std::nullopt});
  Future<void> a = attemptConnection();
  co_await a;
}

Future<void> AlwaysOnService::retryConnection() {
  failures_ = 0;
  running_ = false;
  stopPolling();
  Future<void> gone = client_->disconnectFromService();
  co_await gone;
  publish({AlwaysOnStatus::connecting, latest_.deviceId, std::nullopt});
  Future<void> a = attemptConnection();
  co_await a;
}

Future<void> AlwaysOnService::shutdown() {
  logs::info(kAlwaysOnServiceTag, QStringLiteral("Shutting down always-on service..."));
  cancelRetry();
  failures_ = 0;
  stopPolling();
  running_ = false;
  // Off must stay off: the service forgets the stored configuration, else its next worker
  // would restore always-on by itself.
  bool connected = client_->isConnected();
  if (!connected) {
    auto c = gate_.guard(client_->connect());
    std::optional<bool> reached = co_await c;
    if (!reached) co_return;
    connected = *reached;
  }
  CaptureResponse reply = CaptureResponse::failure(QStringLiteral("Not connected"));
  if (connected) {
    auto stop = gate_.guard(client_->stopAlwaysOn());
    std::optional<CaptureResponse> stopped = co_await stop;
    if (!stopped) co_return;
    reply = std::move(*stopped);
  }
  auto gone = gate_.guard(client_->disconnectFromService());
  if (!co_await gone) co_return;
  if (reply.success && reply.connected == false) {
    publish({AlwaysOnStatus::disabled, std::nullopt, std::nullopt});
  } else {
    QString why = reply.message.value_or(QStringLiteral("no answer"));
    logs::warning(kAlwaysOnServiceTag, QStringLiteral("Failed to stop always-on in the host service: ") + why);
    publish({AlwaysOnStatus::error, latest_.deviceId, QStringLiteral("Failed to turn always-on off: ") + why});
  }
}

Future<void> AlwaysOnService::attemptConnection() {
  // An attempt that a stop or a new start retired is not waited for: it ends at its next step.
  if (attempt_ && gate_.isCurrent(attemptGeneration_)) return *attempt_;
  attemptGeneration_ = gate_.generation();
  Future<void> run = runConnectionAttempt(attemptGeneration_);
  attempt_ = run;
  run.then(gate_.bind([this, id = run.identity()] {
    if (attempt_ && attempt_->identity() == id) attempt_.reset();
  }));
  return run;
}

// Of generation g: a stop (or a new start) on the way retires it, so an answer that comes after
// the switch went off brings nothing back.
Future<void> AlwaysOnService::runConnectionAttempt(std::int64_t g) {
  auto once = gate_.guard(g, connectOnce(g));
  std::optional<base::Status> connected = co_await once;
  if (!connected || connected->ok()) co_return;
  Future<void> after = afterFailure(g, errText(connected->err()));
  co_await after;
}

// Ends ok as well once retired mid-way: the caller checks that first.
Future<base::Status> AlwaysOnService::connectOnce(std::int64_t g) {
  auto c = gate_.guard(g, client_->connect());
  std::optional<bool> connected = co_await c;
  if (!connected) co_return base::ok();
  if (!*connected) co_return base::Err("Failed to connect to capture service");
  logs::info(kAlwaysOnServiceTag, QStringLiteral("Connected to capture service via IPC"));

  auto asked = gate_.guard(g, client_->getWebRtcStatus());
  std::optional<CaptureResponse> answered = co_await asked;
  if (!answered) co_return base::ok();
  const CaptureResponse& status = *answered;
  if (status.success && status.connected.value_or(false)) {
    logs::info(kAlwaysOnServiceTag, QStringLiteral("Always-on is already running in host service; reusing it"));
    Future<void> on = goOnline(status.deviceId);
    co_await on;
    co_return base::ok();
  }
  if (deps_.isTokenExpired()) {
    logs::info(kAlwaysOnServiceTag, QStringLiteral("Access token expired, refreshing before starting always-on"));
    auto refreshed = gate_.guard(g, deps_.refreshAccessToken());
    std::optional<bool> renewed = co_await refreshed;
    if (!renewed) co_return base::ok();
    if (!*renewed) co_return base::Err("Failed to refresh expired access token");
    logs::info(kAlwaysOnServiceTag, QStringLiteral("Access token refreshed successfully"));
  }
  std::optional<QString> token = deps_.accessToken();
  if (!token) {
    logs::error(kAlwaysOnServiceTag,
                QStringLiteral("access_token is null — device cannot register on server without auth token"));
    co_return base::Err("No access token available for always-on registration");
  }
  // The token's length only, never the token.
  logs::info(kAlwaysOnServiceTag, QStringLiteral("Starting always-on with auth token (len=%1)").arg(token->size()));
  auto start =
      gate_.guard(g, client_->startAlwaysOn(token, deps_.deviceName(), deps_.refreshToken(), deps_.serverUrl()));
  std::optional<CaptureResponse> started = co_await start;
  if (!started) co_return base::ok();
  const CaptureResponse& reply = *started;
  if (!reply.success)
    co_return base::Err(reply.message.value_or(QStringLiteral("Failed to start always-on mode")).toStdString());
  logs::info(kAlwaysOnServiceTag, QStringLiteral("Always-on mode started in host service"));
  Future<void> on = goOnline(reply.deviceId);
  co_await on;
  co_return base::ok();
}

Future<void> AlwaysOnService::goOnline(std::optional<QString> deviceId) {
  startPolling();
  running_ = true;
  failures_ = 0;
  publish({AlwaysOnStatus::online, deviceId, std::nullopt});
  if (deviceId) {
    Future<void> pin = syncPin(*deviceId);
    co_await pin;
  }
}

Future<void> AlwaysOnService::afterFailure(std::int64_t g, QString error) {
  logs::error(kAlwaysOnServiceTag, QStringLiteral("Failed to initialize always-on mode: ") + error);
  ++failures_;
  auto started = gate_.guard(g, tryStartHostService());
  auto impossible = co_await started;
  if (!impossible) co_return;
  if (*impossible) {
    giveUp(**impossible);
    co_return;
  }
  if (failures_ >= kQuickAttempts) {
    logs::warning(kAlwaysOnServiceTag,
                  QStringLiteral("Initial recovery window exhausted; continuing background recovery"));
    publish({AlwaysOnStatus::error, latest_.deviceId,
             QStringLiteral("Connection failed: ") + QString(error).remove(QStringLiteral("Exception: "))});
    armRetry(kRoundPauseMs, true);
    co_return;
  }
  std::int64_t ms = retryDelayMs(failures_);
  logs::info(kAlwaysOnServiceTag,
             QStringLiteral("Retrying connection in %1ms (attempt %2/%3)").arg(ms).arg(failures_).arg(kQuickAttempts));
  publish({AlwaysOnStatus::connecting, latest_.deviceId,
           QStringLiteral("Connection failed, retrying... (%1/%2)").arg(failures_).arg(kQuickAttempts)});
  armRetry(ms, false);
}

void AlwaysOnService::armRetry(std::int64_t ms, bool newRound) {
  cancelRetry();
  retryTimer_ = clock_.callLater(ms, this, gate_.bind([this, newRound] {
    retryTimer_ = 0;
    if (newRound) failures_ = 0;
    (void)attemptConnection();
  }));
}

void AlwaysOnService::cancelRetry() {
  if (retryTimer_ != 0) clock_.cancel(retryTimer_);
  retryTimer_ = 0;
}

Future<std::optional<QString>> AlwaysOnService::tryStartHostService() {
  if (hostStarting_) co_return std::nullopt;
  hostStarting_ = true;
  platform::CommandOptions options;
  options.timeout = std::chrono::milliseconds(kCommandMs);
  auto queried = gate_.guard(commands_->run(systemctlArgv("cat"), options));
  auto asked = co_await queried;
  if (!asked) co_return std::nullopt;
  auto& query = *asked;
  if (query && query->success()) {
    auto started = gate_.guard(commands_->run(systemctlArgv("start"), options));
    auto ran = co_await started;
    if (!ran) co_return std::nullopt;
    auto& start = *ran;
    if (start && start->exit_code)
      logs::info(kAlwaysOnServiceTag,
                 QStringLiteral("systemctl start VelmoraHostService.service -> %1").arg(*start->exit_code));
    else
      logs::warning(kAlwaysOnServiceTag, QStringLiteral("Installed host service start is still pending: ") +
                                             (start ? QStringLiteral("ended by a signal") : text(start.error())));
    hostStarting_ = false;
    co_return std::nullopt;
  }
  if (!query) logs::warning(kAlwaysOnServiceTag, QStringLiteral("systemctl start failed: ") + text(query.error()));
  hostStarting_ = false;
  // The elevated launch asks the user for consent: at most once in this service's life. One that
  // could not start asked nothing, and is looked at again when Always Available is turned on again.
  if (portableTried_) co_return std::nullopt;
  std::optional<QString> impossible = launchPortableHost();
  portableTried_ = !impossible;
  co_return impossible;
}

std::optional<QString> AlwaysOnService::launchPortableHost() {
  const QString program = deps_.hostProgram;
  if (!QFileInfo::exists(program)) {
    logs::warning(kAlwaysOnServiceTag, QStringLiteral("Portable host launch skipped: no host program at ") + program);
    return QStringLiteral("the host program velmora-host is not at ") + program;
  }
  // Root needs no consent: pkexec would only ask for the rights the app already has.
  const bool asItIs = deps_.elevated && deps_.elevated();
  if (!asItIs) {
    if (auto allowed = elevatedLaunchAllowed(program); !allowed) {
      logs::warning(kAlwaysOnServiceTag, QStringLiteral("Portable host launch refused: ") + text(allowed.error()));
      return QStringLiteral("the host program may not be started with administrator rights: ") + text(allowed.error());
    }
  }
  const QString launcher = asItIs ? program : QStringLiteral("/usr/bin/pkexec");
  const QStringList args = asItIs ? QStringList{QStringLiteral("run")} : QStringList{program, QStringLiteral("run")};
  auto launched = deps_.launch(launcher, args);
  if (!launched) {
    logs::warning(kAlwaysOnServiceTag, QStringLiteral("Portable host launch failed: ") + text(launched.error()));
    return asItIs ? QStringLiteral("velmora-host did not start: ") + text(launched.error())
                  : QStringLiteral("pkexec, which asks for the administrator rights the host needs, did not start: ") +
                        text(launched.error());
  }
  logs::info(kAlwaysOnServiceTag, QStringLiteral("Portable: launched ") + program + QStringLiteral(" run (elevated)"));
  return std::nullopt;
}

void AlwaysOnService::giveUp(const QString& why) {
  const QString message =
      QStringLiteral("Always Available is off: this computer cannot host (") + why + QStringLiteral(")");
  logs::warning(kAlwaysOnServiceTag, message);
  cancelRetry();
  failures_ = 0;
  publish({AlwaysOnStatus::error, latest_.deviceId, message});
  emit hostingImpossible(message);
  if (deps_.switchOff) deps_.switchOff();
}

void AlwaysOnService::startPolling() {
  gate_.invalidate();
  pollTimer_.start();
}

void AlwaysOnService::stopPolling() {
  gate_.invalidate();
  pollTimer_.stop();
}

Future<void> AlwaysOnService::poll(std::int64_t generation) {
  polling_ = true;
  struct Done {
    AlwaysOnService* s;
    LifecycleTicket life;
    ~Done() {
      if (life.current()) s->polling_ = false;
    }
  } done{this, gate_.ticket()};
  if (!gate_.isCurrent(generation)) co_return;
  if (!client_->isConnected()) {
    logs::warning(kAlwaysOnServiceTag, QStringLiteral("Lost connection to capture service"));
    stopPolling();
    running_ = false;
    failures_ = 0;
    auto gone = gate_.guard(client_->disconnectFromService());
    if (!co_await gone) co_return;
    publish({AlwaysOnStatus::connecting, latest_.deviceId, std::nullopt});
    (void)attemptConnection();
    co_return;
  }
  auto asked = gate_.guard(generation, client_->getWebRtcStatus());
  std::optional<CaptureResponse> answered = co_await asked;
  if (!answered || !answered->success) co_return;
  const CaptureResponse& reply = *answered;
  const AlwaysOnStatus now = latest_.status;
  if (reply.connected == false && (now == AlwaysOnStatus::online || now == AlwaysOnStatus::inSession)) {
    logs::warning(kAlwaysOnServiceTag,
                  QStringLiteral("WebRTC stopped in service, attempting restart with fresh token"));
    stopPolling();
    running_ = false;
    failures_ = 0;
    publish({AlwaysOnStatus::connecting, latest_.deviceId, std::nullopt});
    Future<void> a = attemptConnection();
    co_await a;
    co_return;
  }
  std::optional<QString> id = reply.deviceId ? reply.deviceId : latest_.deviceId;
  if (!reply.viewerConnected.value_or(false)) {
    if (now == AlwaysOnStatus::inSession) {
      logs::info(kAlwaysOnServiceTag, QStringLiteral("Viewer disconnected"));
      publish({AlwaysOnStatus::online, id, std::nullopt});
    } else if (now != AlwaysOnStatus::connecting && reply.deviceId && !latest_.deviceId) {
      // A fresh StartAlwaysOn answers without a device id: the first poll that brings one
      // publishes it and stores the PIN for it, else the PIN never reaches the server.
      logs::info(kAlwaysOnServiceTag, QStringLiteral("Host service registered as device ") + *reply.deviceId);
      publish({AlwaysOnStatus::online, reply.deviceId, std::nullopt});
      Future<void> pin = syncPin(*reply.deviceId);
      co_await pin;
    }
  } else if (now != AlwaysOnStatus::inSession) {
    logs::info(kAlwaysOnServiceTag, QStringLiteral("Viewer connected through the host service"));
    publish({AlwaysOnStatus::inSession, id, std::nullopt});
  }
}

Future<void> AlwaysOnService::syncPin(QString deviceId) {
  QString pin = deps_.devicePin ? deps_.devicePin() : QString();
  if (pin.isEmpty()) co_return;
  Future<base::Status> storing = deps_.setDevicePin(deviceId, pin);
  base::Status stored = co_await storing;
  if (stored.ok())
    logs::info(kAlwaysOnServiceTag, QStringLiteral("PIN synced to server for device: ") + deviceId);
  else
    logs::warning(kAlwaysOnServiceTag, QStringLiteral("Failed to sync PIN to server: ") + errText(stored.err()));
}

AlwaysOnService* AlwaysOnServiceForeign::create(QQmlEngine* engine, QJSEngine*) {
  return qmlSingleton(AppScope::part(engine, &AppScope::hostMode).alwaysOn());
}

}  // namespace app
