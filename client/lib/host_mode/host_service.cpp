#include "host_service.h"

#include <QFileInfo>
#include <QSysInfo>

#include "platform/command_runner.h"
#include "app_scope.h"
#include "client_ports.h"
#include "clock.h"
#include "device_service.h"
#include "home_model.h"
#include "host_mode_services.h"
#include "host_programs.h"
#include "in_app_host.h"
#include "app_log.h"
#include "async_task.h"

namespace app {
namespace {

const QString kHostServiceTag = QStringLiteral("HostService");

}  // namespace

QString hostStatusName(HostStatus s) {
  switch (s) {
    case HostStatus::idle: return QStringLiteral("idle");
    case HostStatus::initializing: return QStringLiteral("initializing");
    case HostStatus::waiting: return QStringLiteral("waiting");
    case HostStatus::connecting: return QStringLiteral("connecting");
    case HostStatus::connected: return QStringLiteral("connected");
    case HostStatus::error: return QStringLiteral("error");
  }
  return {};
}

QString hostModeName(HostMode m) { return m == HostMode::service ? "HostMode.service" : "HostMode.local"; }

HostState HostState::copyWith(const Change& c) const {
  HostState s = *this;
  if (c.status) s.status = *c.status;
  if (c.connectionCode) s.connectionCode = *c.connectionCode;
  if (c.connectedViewer) s.connectedViewer = *c.connectedViewer;
  if (c.connectedViewerId) s.connectedViewerId = *c.connectedViewerId;
  if (c.serviceConnected) s.serviceConnected = *c.serviceConnected;
  s.errorMessage.reset();
  return s;
}

namespace {
// A coroutine of its own, not a lambda's body: the closure would have to outlive each await.
Future<base::Result<std::optional<QString>>> fetchAccessId(DeviceService& devices, QString deviceId) {
  auto fetched = devices.fetchDevice(std::move(deviceId));
  base::Result<Device> device = co_await fetched;
  if (!device.ok()) co_return device.err();
  QString code = withoutWhitespace(device->accessId);
  co_return code.isEmpty() ? std::nullopt : std::optional<QString>(code);
}
}  // namespace

HostDeps HostDeps::forApp(std::function<CaptureServiceClient&()> client, ClientPorts& ports,
                          std::function<LocalHosting*()> local, DeviceService& devices, Clock& clock) {
  HostDeps d;
  d.client = std::move(client);
  d.runner = std::make_shared<platform::SystemRunner>();
  d.probe = [&clock] { return CaptureServiceClient::isServiceRunning(clock); };
  d.hostProgram = hostProgramPath();
  d.accessToken = [&ports]() -> std::optional<QString> {
    QString t = ports.auth().accessToken();
    if (t.isEmpty()) return std::nullopt;
    return t;
  };
  d.serverUrl = [&ports] { return ports.settings().serverUrl(); };
  d.deviceName = [] { return QSysInfo::machineHostName(); };
  d.local = std::move(local);
  d.accessIdOf = [&devices](QString deviceId) { return fetchAccessId(devices, std::move(deviceId)); };
  return d;
}

HostService::HostService(HostDeps deps, Clock& clock)
    : deps_(std::move(deps)),
      clock_(clock),
      commands_(std::make_unique<CommandWorker>(deps_.runner)),
      pollTimer_(clock) {
  pollTimer_.setInterval(kPollMs);
  pollTimer_.setRepeat(true);
  QObject::connect(&pollTimer_, &ClockTimer::timeout, this, [this] { (void)poll(); });
}

HostService::~HostService() {
  gate_.close();
  stopPolling();
}

void HostService::publish(HostState s) {
  latest_ = s;
  // Listeners see the states in order, after the step that made them.
  postMicrotask(gate_.bind([this, s = std::move(s)] {
    if (state_ == s) return;
    state_ = s;
    emit stateChanged();
  }));
}

Future<void> HostService::startHosting(HostMode mode) {
  for (;;) {
    if (stopping_) {
      auto s = gate_.guard(*stopping_);
      if (!co_await s) co_return;
    } else if (starting_) {
      auto s = gate_.guard(*starting_);
      if (!co_await s) co_return;
    } else if (active_ && activeMode_ == mode) {
      logs::debug(kHostServiceTag, QStringLiteral("Host mode is already active; skipping duplicate start"));
      co_return;
    } else if (active_) {
      auto s = gate_.guard(stopHosting());
      if (!co_await s) co_return;
    } else {
      break;
    }
  }
  Future<void> run = performStart(mode);
  starting_ = run;
  auto ran = gate_.guard(settled(run));
  if (!co_await ran) co_return;
  if (starting_ && starting_->sameAs(run)) starting_.reset();
}

Future<void> HostService::performStart(HostMode mode) {
  // The hosting link counts starts in an int; a process never comes near its end.
  const int generation = static_cast<int>(gate_.beginGeneration());
  logs::info(kHostServiceTag,
             QStringLiteral("Starting host mode (mode: ") + hostModeName(mode) + QStringLiteral(")..."));
  HostState s;
  s.status = HostStatus::initializing;
  s.mode = mode;
  publish(s);
  if (mode == HostMode::service) {
    auto started = gate_.guard(startServiceHosting());
    auto gotOk = co_await started;
    if (!gotOk) co_return;
    bool ok = *gotOk;
    if (ok) {
      active_ = true;
      activeMode_ = HostMode::service;
      co_return;
    }
    logs::warning(kHostServiceTag, QStringLiteral("Service not available, falling back to local mode"));
    HostState local;
    local.status = HostStatus::initializing;
    local.mode = HostMode::local;
    publish(local);
  }
  LocalHosting* hosting = deps_.local ? deps_.local() : nullptr;
  if (!hosting) {
    HostState failed;
    failed.status = HostStatus::error;
    failed.errorMessage = QStringLiteral("In-app hosting is not available");
    failed.mode = HostMode::local;
    publish(failed);
    co_return;
  }
  hosting->attach(this, gate_.ticket());
  auto local = gate_.guard(hosting->start(generation));
  auto gotOk = co_await local;
  if (!gotOk) co_return;
  bool ok = *gotOk;
  if (ok) {
    active_ = true;
    activeMode_ = HostMode::local;
  }
}

Future<bool> HostService::probeUpTo(int times) {
  for (int i = 0; i < times; ++i) {
    auto gap = gate_.guard(delay(clock_, kProbeGapMs));
    if (!co_await gap) co_return false;
    auto p = gate_.guard(deps_.probe());
    std::optional<bool> open = co_await p;
    if (!open) co_return false;
    if (*open) co_return true;
  }
  co_return false;
}

Future<bool> HostService::startServiceHosting() {
  logs::info(kHostServiceTag, QStringLiteral("Attempting to start service-based hosting (VelmoraHostService)..."));
  bool webRtcMayRun = false;
  auto reaching = gate_.guard(reachControlPort());
  if (std::optional<bool> reached = co_await reaching; !reached || !*reached) co_return false;
  auto connecting = gate_.guard(connectControlPort());
  if (std::optional<bool> connected = co_await connecting; !connected || !*connected) co_return false;
  auto starting = gate_.guard(startServiceWebRtc(webRtcMayRun));
  if (std::optional<bool> started = co_await starting; !started || !*started) co_return false;
  HostState waiting = latest_.copyWith({.status = HostStatus::waiting, .serviceConnected = true});
  waiting.mode = HostMode::service;
  publish(waiting);
  startPolling();
  // Hosting that already runs has its code now: the first poll brings it at once.
  if (reusedHosting_) (void)poll();
  co_return true;
}

// The control port open: the worker's, else the service unit's once started, else a host
// process of our own.
Future<bool> HostService::reachControlPort() {
  auto first = gate_.guard(deps_.probe());
  std::optional<bool> firstOpen = co_await first;
  if (!firstOpen) co_return false;
  if (!*firstOpen) {
    logs::info(kHostServiceTag,
               QStringLiteral("Port 27183 not yet available, waiting for VelmoraHostService worker..."));
    auto waited = gate_.guard(probeUpTo(30));
    if (!co_await waited) co_return false;
  }
  auto second = gate_.guard(deps_.probe());
  std::optional<bool> secondOpen = co_await second;
  if (!secondOpen) co_return false;
  if (!*secondOpen) {
    auto starting = gate_.guard(startServiceUnit());
    if (std::optional<bool> started = co_await starting; !started || !*started) co_return false;
  }
  auto third = gate_.guard(deps_.probe());
  auto gotOpen = co_await third;
  if (!gotOpen) co_return false;
  if (*gotOpen) co_return true;
  logs::warning(kHostServiceTag, QStringLiteral("VelmoraHostService not available, falling back to direct launch..."));
  auto launched = gate_.guard(launchHostProcess());
  std::optional<bool> launchedOk = co_await launched;
  if (!launchedOk) co_return false;
  if (*launchedOk) co_return true;
  logs::warning(kHostServiceTag, QStringLiteral("Could not start velmora-host --worker either"));
  co_return false;
}

// The installed unit started and waited for; false when the service went meanwhile.
Future<bool> HostService::startServiceUnit() {
  // Waiting 10 s for a unit that is not there only delays the launch beside the app.
  platform::CommandOptions options;
  options.timeout = std::chrono::seconds(3);
  auto queried = gate_.guard(commands_->run(systemctlArgv("cat"), options));
  auto gotQuery = co_await queried;
  if (!gotQuery) co_return false;
  auto& query = *gotQuery;
  if (!query || !query->success()) {
    logs::info(kHostServiceTag, QStringLiteral("VelmoraHostService is not installed; not starting it"));
    co_return true;
  }
  logs::info(kHostServiceTag, QStringLiteral("Trying to start VelmoraHostService via systemctl start..."));
  options.timeout = std::chrono::seconds(30);
  // The command's job goes on to its end after this service; only this frame stops here.
  auto ran = gate_.guard(commands_->run(systemctlArgv("start"), options));
  auto result = co_await ran;
  if (!result) co_return false;
  ignoreFailure(*result, "its outcome shows in the port");
  auto waited = gate_.guard(probeUpTo(100));
  if (!co_await waited) co_return false;
  co_return true;
}

Future<bool> HostService::connectControlPort() {
  auto connecting = gate_.guard(deps_.client().connect());
  auto gotConnected = co_await connecting;
  if (!gotConnected) co_return false;
  bool connected = *gotConnected;
  if (!connected) {
    logs::warning(kHostServiceTag, QStringLiteral("Could not connect to the host service / host process"));
    Future<void> back = rollback(false);
    co_await back;
    co_return false;
  }
  publish(latest_.copyWith({.serviceConnected = true}));
  co_return true;
}

// The service's WebRTC hosting, reused when it already runs; webRtcMayRun once a start was asked.
Future<bool> HostService::startServiceWebRtc(bool& webRtcMayRun) {
  CaptureServiceClient& client = deps_.client();
  // A service that already hosts (always-on) is watched as it is, not started a second time.
  auto asked = gate_.guard(client.getWebRtcStatus());
  auto gotStatus = co_await asked;
  if (!gotStatus) co_return false;
  CaptureResponse status = std::move(*gotStatus);
  reusedHosting_ = status.success && status.connected.value_or(false);
  if (reusedHosting_) {
    logs::info(kHostServiceTag, QStringLiteral("Host service is already hosting; reusing it"));
    co_return true;
  }
  webRtcMayRun = true;
  auto start = gate_.guard(client.startWebRtc(deps_.accessToken(), deps_.deviceName(), deps_.serverUrl()));
  auto gotReply = co_await start;
  if (!gotReply) co_return false;
  CaptureResponse reply = std::move(*gotReply);
  if (!reply.success) {
    logs::warning(kHostServiceTag, QStringLiteral("Service WebRTC start failed: ") + reply.message.value_or(QString()));
    // Hosting that was already running is not this start's to stop (always-on stays up).
    bool ours = reply.message != QStringLiteral("WebRTC already running");
    Future<void> back = rollback(ours);
    co_await back;
    co_return false;
  }
  logs::info(kHostServiceTag, QStringLiteral("Service WebRTC streaming started"));
  co_return true;
}

Future<bool> HostService::launchHostProcess() {
  const QString path = deps_.hostProgram;
  if (!QFileInfo::exists(path)) {
    logs::warning(kHostServiceTag, QStringLiteral("velmora-host not found at: ") + path);
    co_return false;
  }
  auto started = ChildProcess::start(clock_, path, {QStringLiteral("--worker")});
  if (!started) {
    logs::warning(kHostServiceTag, QStringLiteral("Failed to launch velmora-host --worker: ") + text(started.error()));
    co_return false;
  }
  worker_ = *started;
  logs::info(kHostServiceTag, QStringLiteral("Launched velmora-host --worker (pid: %1)").arg(worker_->pid()));
  for (int attempt = 1; attempt <= 50; ++attempt) {
    auto gap = gate_.guard(delay(clock_, kProbeGapMs));
    if (!co_await gap) co_return false;
    auto p = gate_.guard(deps_.probe());
    auto gotOpen = co_await p;
    if (!gotOpen) co_return false;
    bool open = *gotOpen;
    if (open) {
      logs::info(kHostServiceTag, QStringLiteral("velmora-host --worker ready after %1ms").arg(attempt * kProbeGapMs));
      co_return true;
    }
  }
  logs::warning(kHostServiceTag, QStringLiteral("velmora-host --worker did not become ready within 5s"));
  Future<void> stopped = stopWorker();
  co_await stopped;
  co_return false;
}

Future<void> HostService::stopWorker() {
  std::shared_ptr<ChildProcess> worker = std::move(worker_);
  worker_.reset();
  if (!worker) co_return;
  Future<int> stopped = worker->stop();
  int code = co_await stopped;
  (void)code;
}

Future<void> HostService::rollback(bool webRtcMayRun) {
  CaptureServiceClient& client = deps_.client();
  if (webRtcMayRun) {
    auto stop = gate_.guard(client.stopWebRtc());
    auto gotReply = co_await stop;
    if (!gotReply) co_return;
    CaptureResponse reply = std::move(*gotReply);
    if (!reply.success)
      logs::warning(kHostServiceTag, QStringLiteral("Service WebRTC startup rollback was rejected: ") +
                                         reply.message.value_or(QString()));
  }
  auto gone = gate_.guard(client.disconnectFromService());
  if (!co_await gone) co_return;
  Future<void> worker = stopWorker();
  co_await worker;
}

void HostService::startPolling() { pollTimer_.start(); }

void HostService::stopPolling() { pollTimer_.stop(); }

Future<void> HostService::poll() {
  if (pollInFlight_) co_return;
  CaptureServiceClient& client = deps_.client();
  if (!client.isConnected()) {
    stopPolling();
    HostState lost = latest_;
    lost.status = HostStatus::error;
    lost.errorMessage = QStringLiteral("Service connection lost");
    lost.mode = HostMode::service;
    lost.serviceConnected = false;
    publish(lost);
    co_return;
  }
  pollInFlight_ = true;
  auto asked = gate_.guard(client.getWebRtcStatus());
  auto gotReply = co_await asked;
  if (!gotReply) co_return;
  CaptureResponse reply = std::move(*gotReply);
  std::optional<QString> code;
  if (reply.success) {
    auto known = gate_.guard(codeOf(reply));
    auto gotCode = co_await known;
    if (!gotCode) co_return;
    code = std::move(*gotCode);
  }
  pollInFlight_ = false;
  if (!pollTimer_.isActive() || !reply.success) co_return;  // stopped meanwhile, or try at the next tick
  HostState::Change change;
  bool viewer = reply.viewerConnected.value_or(false);
  if (viewer && latest_.status != HostStatus::connected) change.status = HostStatus::connected;
  if (!viewer && latest_.status == HostStatus::connected) change.status = HostStatus::waiting;
  if (code && code != latest_.connectionCode) change.connectionCode = code;
  if (change.status || change.connectionCode) publish(latest_.copyWith(change));
}

Future<std::optional<QString>> HostService::codeOf(CaptureResponse reply) {
  if (reply.connectionCode) co_return reply.connectionCode;
  if (!reply.deviceId || !deps_.accessIdOf) co_return std::nullopt;
  if (reply.deviceId == codeDevice_) co_return deviceCode_;
  auto found = gate_.guard(deps_.accessIdOf(*reply.deviceId));
  auto gotLooked = co_await found;
  if (!gotLooked) co_return std::nullopt;
  base::Result<std::optional<QString>>& looked = *gotLooked;
  // Asked again at the next poll.
  if (!looked.ok())
    logs::debug(kHostServiceTag, QStringLiteral("Host device's access id not found: ") + text(looked.error()));
  std::optional<QString> code = looked.ok() ? *looked : std::optional<QString>();
  if (code) {
    codeDevice_ = reply.deviceId;
    deviceCode_ = code;
  }
  co_return code;
}

Future<void> HostService::stopHosting() {
  if (stopping_) {
    Future<void> s = *stopping_;
    co_await s;
    co_return;
  }
  // Not guarded at the await: the caller waits for the stop's end whatever becomes of this service.
  LifecycleTicket life = gate_.ticket();
  std::optional<Future<void>> start = starting_;
  gate_.invalidate();
  active_ = false;
  stopBegun_ = true;
  Future<void> run = performStop(start);
  stopping_ = run;
  co_await run;
  if (!life.current()) co_return;
  active_ = false;
  activeMode_.reset();
  stopBegun_ = false;
  if (stopping_ && stopping_->sameAs(run)) stopping_.reset();
}

Future<void> HostService::performStop(std::optional<Future<void>> start) {
  if (start) {
    auto started = gate_.guard(settled(*start));
    if (!co_await started) co_return;
  }
  logs::info(kHostServiceTag, QStringLiteral("Stopping host mode..."));
  stopPolling();
  pollInFlight_ = false;
  HostMode mode = activeMode_.value_or(latest_.mode);
  LocalHosting* hosting = deps_.local ? deps_.local() : nullptr;
  if (mode == HostMode::service) {
    CaptureServiceClient& client = deps_.client();
    // Hosting this app did not start (always-on) is left running.
    if (!reusedHosting_ && client.isConnected()) {
      auto stop = gate_.guard(client.stopWebRtc());
      auto gotReply = co_await stop;
      if (!gotReply) co_return;
      CaptureResponse reply = std::move(*gotReply);
      if (!reply.success)
        logs::warning(kHostServiceTag,
                      QStringLiteral("Failed to stop service WebRTC: ") + reply.message.value_or(QString()));
    }
    reusedHosting_ = false;
    auto gone = gate_.guard(client.disconnectFromService());
    if (!co_await gone) co_return;
  }
  if (worker_) {
    logs::info(kHostServiceTag, QStringLiteral("Stopping fallback velmora-host --worker child process..."));
    auto w = gate_.guard(stopWorker());
    if (!co_await w) co_return;
  }
  if (hosting) {
    auto s = gate_.guard(hosting->stop());
    if (!co_await s) co_return;
  }
  publish(HostState{});
}

void HostService::disconnectViewer() {
  LocalHosting* hosting = deps_.local ? deps_.local() : nullptr;
  if (hosting) hosting->disconnectViewer();
}

void HostService::startHosting(const QString& mode) {
  (void)startHosting(mode == QStringLiteral("local") ? HostMode::local : HostMode::service);
}

void HostService::stopHostingFromUi() { (void)stopHosting(); }

void HostService::listViewers(const QJSValue& done) {
  Future<std::vector<ViewerInfo>> listed = deps_.client().listViewers();
  QJSValue callback = done;
  listed.then(gate_.bind([this, callback](const std::vector<ViewerInfo>& viewers) mutable {
    if (!callback.isCallable()) return;
    QJSEngine* engine = qjsEngine(this);
    if (!engine) return;
    QJSValue list = engine->newArray(static_cast<uint>(viewers.size()));
    for (quint32 i = 0; i < viewers.size(); ++i) {
      QJSValue v = engine->newObject();
      v.setProperty(QStringLiteral("id"), viewers[i].id);
      v.setProperty(QStringLiteral("name"), viewers[i].name);
      v.setProperty(QStringLiteral("connected"), viewers[i].connected);
      v.setProperty(QStringLiteral("connectedSecs"), static_cast<double>(viewers[i].connectedSecs));
      list.setProperty(i, v);
    }
    callback.call({list});
  }));
}

void HostService::kickViewer(const QString& viewerId, const QJSValue& done) {
  Future<void> kicked = deps_.client().kickViewer(viewerId);
  QJSValue callback = done;
  kicked.then(gate_.bind([callback]() mutable {
    if (callback.isCallable()) callback.call();
  }));
}

HostService* HostServiceForeign::create(QQmlEngine* engine, QJSEngine*) {
  return qmlSingleton(AppScope::part(engine, &AppScope::hostMode).host());
}

}  // namespace app
