#include "in_app_host.h"

#include <QRegularExpression>

#include "async_task.h"
#include "in_app_host_fields.h"
#include "app_log.h"
#include "messages/app_signaling.h"
#include "in_app_file_transport.h"
#include "in_app_main_peer.h"

namespace app {
namespace {

using namespace host_fields;

const QString kInAppHostTag = QStringLiteral("HostService");
// Names, ids and values a viewer chose: escaped and cut in the log.

// Progress of the session's set-up, as the host service logs it.
void progress(const QString& line) { logs::info(kInAppHostTag, line); }

// A signaling message's handler ended in a failure nobody else reports (a reply that could not
// be sent).
void logHandlerFailure(const base::Err& error) {
  logs::warning(kInAppHostTag, QStringLiteral("Signaling message handler failed: ") + errText(error));
}

// Connection codes never reach the log whole.
QString masked(const std::optional<QString>& code) {
  if (!code) return QStringLiteral("null");
  return QStringLiteral("<%1 characters>").arg(code->size());
}

}  // namespace

InAppHost::InAppHost(InAppHostDeps deps)
    : deps_(std::move(deps)),
      main_(std::make_unique<InAppMainPeer>(deps_, static_cast<InAppMainPeerHost&>(*this), fileChannel_)),
      fileOnly_(std::make_unique<InAppFileOnlyTransport>(deps_, static_cast<InAppPeerHost&>(*this), fileChannel_)),
      files_(deps_.files) {}

InAppHost::~InAppHost() {
  dispose();
  if (subscription_) subscription_();
}

void InAppHost::dispose() {
  gate_.close();
  main_->dispose();
  fileOnly_->dispose();
}

void InAppHost::peerConnected() { publish(latest().copyWith({.status = HostStatus::connected})); }
void InAppHost::peerLost() { (void)handleViewerDisconnected(true); }
void InAppHost::peerStepFailed(const base::Err& error) { logHandlerFailure(error); }

void InAppHost::publish(HostState s) {
  if (LocalHostingLink* l = link()) l->publishHostState(std::move(s));
}

HostState InAppHost::latest() const {
  LocalHostingLink* l = link();
  return l ? l->latestHostState() : HostState{};
}

HostState InAppHost::waitingState(const std::optional<QString>& code) const {
  HostState s;
  s.status = HostStatus::waiting;
  s.connectionCode = code;
  s.deviceId = latest().deviceId;
  s.mode = HostMode::local;
  return s;
}

void InAppHost::publishError(const QString& message) {
  HostState s;
  s.status = HostStatus::error;
  s.errorMessage = message;
  s.deviceId = latest().deviceId;
  s.mode = HostMode::local;
  publish(s);
}

// ---- start, rollback, stop -------------------------------------------------------------------

Future<bool> InAppHost::start(int generation) {
  started_ = true;
  if (!files_ && deps_.makeFiles) {
    files_ = deps_.makeFiles([this, life = gate_.ticket()]() -> SessionDataChannel* {
      return life.current() ? fileChannel_.get() : nullptr;
    });
  }
  return startLocal(generation);
}

Future<bool> InAppHost::startLocal(int g) {
  auto self = shared_from_this();
  const QString name = deps_.hostName ? deps_.hostName() : QString();
  auto registering = registerLocal(name, g);
  base::Result<bool> registered = co_await registering;
  if (registered.ok()) co_return *registered;
  auto back = gate_.guard(rollbackFailedStart());
  if (!co_await back) co_return false;
  logs::error(kInAppHostTag, QStringLiteral("Failed to start hosting: ") + errText(registered.err()));
  publishError(errText(registered.err()));
  co_return false;
}

// True once registered; false when the host went on the way.
Future<base::Result<bool>> InAppHost::registerLocal(QString name, int g) {
  auto self = shared_from_this();
  auto fast = gate_.guard(startGameStreamFastPath(name));
  auto gotGameStream = co_await fast;
  if (!gotGameStream) co_return false;
  std::optional<CaptureResponse> gameStream = std::move(*gotGameStream);
  auto connecting = deps_.signaling->connect();
  if (base::Status connected = co_await connecting; !connected.ok()) co_return connected.err();
  cancelSubscription();
  subscription_ =
      deps_.signaling->subscribe(gate_.bind([this, g](const messages::Value& m) { onSignalingMessage(m, g); }));
  GameStreamHostDetails details;
  if (gameStream) {
    details.running = true;
    details.addresses = gameStream->addresses.value_or(QStringList());
    details.port = static_cast<int>(gameStream->port.value_or(0));
    details.certSha256 = gameStream->certificateSha256.value_or(QString());
    details.video = gameStream->videoCandidates;
    details.audio = gameStream->audioCandidates;
    details.control = gameStream->controlCandidates;
  }
  if (base::Status sent = deps_.signaling->registerHost(name, details); !sent.ok()) co_return sent.err();
  logs::info(kInAppHostTag, QStringLiteral("Host initialized, waiting for connection code..."));
  co_return true;
}

void InAppHost::cancelSubscription() {
  auto cancel = std::move(subscription_);
  subscription_ = nullptr;
  if (cancel) cancel();
}

Future<void> InAppHost::quiesceHandlers() {
  while (!handlers_.empty()) {
    std::vector<Future<void>> snapshot;
    for (auto& [id, f] : handlers_) snapshot.push_back(f);
    for (Future<void>& f : snapshot) {
      auto ending = gate_.guard(f);
      if (!co_await ending) co_return;
    }
    // A handler leaves the set in a microtask queued before this wait resumed; drop any left.
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (it->second.done())
        it = handlers_.erase(it);
      else
        ++it;
    }
  }
}

// The fast path is tried first, so a failed start always rolls it back too.
Future<void> InAppHost::rollbackFailedStart() {
  if (LocalHostingLink* l = link()) l->retireLifecycle();
  cancelSubscription();
  auto quiet = gate_.guard(quiesceHandlers());
  if (!co_await quiet) co_return;
  auto closing = gate_.guard(deps_.signaling->close());
  if (!co_await closing) co_return;
  Future<void> stopped = stopGameStreamAfterFailedHostStart();
  co_await stopped;
}

Future<void> InAppHost::stop() {
  auto self = shared_from_this();
  // Service mode never started local hosting: the app's signaling is not this host's to close.
  if (!started_) co_return;
  started_ = false;
  cancelSubscription();
  auto quiet = gate_.guard(quiesceHandlers());
  if (!co_await quiet) co_return;
  if (webRtcStart_) {
    auto starting = gate_.guard(*webRtcStart_);
    if (!co_await starting) co_return;
  }
  if (deps_.gameStream) {
    auto stopping = gate_.guard(deps_.gameStream->stop());
    auto stopped = co_await stopping;
    if (!stopped) co_return;
    const CaptureResponse& reply = *stopped;
    if (!reply.success)
      logs::warning(kInAppHostTag,
                    QStringLiteral("Failed to stop native GameStream host: ") + reply.message.value_or(QString()));
  }
  auto down = gate_.guard(handleViewerDisconnected(false));
  if (!co_await down) co_return;
  auto closing = deps_.signaling->close();
  co_await closing;
}

// ---- GameStream fast path --------------------------------------------------------------------

Future<std::optional<CaptureResponse>> InAppHost::startGameStreamFastPath(QString serverName) {
  if (!deps_.gameStream) co_return std::nullopt;
  auto starting = gate_.guard(deps_.gameStream->start(serverName));
  auto gotReply = co_await starting;
  if (!gotReply) co_return std::nullopt;
  CaptureResponse reply = std::move(*gotReply);
  if (!reply.success) {
    logs::warning(kInAppHostTag, QStringLiteral("GameStream fast path unavailable; retaining WebRTC: ") +
                                     reply.message.value_or(QString()));
    Future<void> s = stopGameStreamAfterFailedHostStart();
    co_await s;
    co_return std::nullopt;
  }
  static const QRegularExpression kFingerprint(QStringLiteral("^[0-9a-fA-F]{64}$"));
  const bool usable =
      reply.port == 47989 && reply.certificateSha256 && kFingerprint.match(*reply.certificateSha256).hasMatch();
  if (!usable) {
    Future<void> s = stopGameStreamAfterFailedHostStart();
    co_await s;
    co_return std::nullopt;
  }
  auto joined = [](const std::optional<QStringList>& l) { return l.value_or(QStringList()).join(", "); };
  logs::info(kInAppHostTag, QStringLiteral("GameStream host ready on ") + joined(reply.addresses) + ":" +
                                QString::number(*reply.port) + " (video=" + joined(reply.videoCandidates) + ", audio=" +
                                joined(reply.audioCandidates) + ", control=" + joined(reply.controlCandidates) + ")");
  gameStreamStarted_ = true;
  co_return reply;
}

Future<void> InAppHost::stopGameStreamAfterFailedHostStart() {
  if (!deps_.gameStream) co_return;
  auto stopping = deps_.gameStream->stop();
  CaptureResponse reply = co_await stopping;
  if (!reply.success)
    logs::warning(kInAppHostTag,
                  QStringLiteral("Failed to roll back native GameStream host: ") + reply.message.value_or(QString()));
}

// ---- signaling dispatch ----------------------------------------------------------------------

void InAppHost::onSignalingMessage(const messages::Value& message, int generation) {
  const std::uint64_t id = nextHandler_++;
  Future<void> run = handleSignalingMessage(message, generation);
  handlers_.emplace(id, run);
  run.then([this, life = gate_.ticket(), id] {
    if (life.current()) handlers_.erase(id);
  });
}

Future<void> InAppHost::handleSignalingMessage(messages::Value message, int g) {
  if (!current(g)) {
    logs::debug(kInAppHostTag, QStringLiteral("Dropping signaling message from a retired host lifecycle"));
    co_return;
  }
  auto self = shared_from_this();
  const QString type = textField(message, "type").value_or(QString());
  const messages::Value* p = member(message, "payload");
  const bool hasPayload = p && p->is_object();
  messages::Value payload = hasPayload ? *p : messages::Value::object();
  logs::debug(kInAppHostTag, QStringLiteral("Received signaling message: ") + type);
  const bool forFile = textField(payload, "connection_id") == host_fields::kFileConnection;

  if (type == "Registered") {
    publishRegistration(payload);
    co_return;
  }
  if (type == "ConnectionRequest") {
    Future<void> f = admitViewer(payload, g);
    co_await f;
    co_return;
  }
  if (type == "StartWebRtcFallback") {
    Future<void> f = handleWebRtcFallback(payload, g);
    co_await f;
    co_return;
  }
  if (type == "GameStreamControlRequest") {
    Future<void> f = handleGameStreamControlRequest(payload, g);
    co_await f;
    co_return;
  }
  if (type == "StartFileTransport") {
    Future<void> f = handleStartFileTransport(payload, g);
    co_await f;
    co_return;
  }
  if (type == "SdpAnswer") {
    Future<void> f = forFile ? fileOnly_->handleAnswer(payload, g) : main_->handleAnswer(payload, g);
    co_await f;
    co_return;
  }
  if (type == "IceCandidate") {
    if (forFile)
      fileOnly_->handleIceCandidate(payload, g);
    else if (hasPayload && main_->hasPeer())
      main_->handleIceCandidate(payload, g);
    co_return;
  }
  if (type == "PeerDisconnected") {
    Future<void> f = handlePeerDisconnected(payload);
    co_await f;
    co_return;
  }
  if (type == "Error") {
    const QString text = textField(payload, "message").value_or(QString());
    logs::error(kInAppHostTag, QStringLiteral("Server error: ") + text);
    publishError(text);
  }
}

void InAppHost::publishRegistration(const messages::Value& payload) {
  const signaling::msg::Registered registration =
      *signaling::read_registered(&payload, signaling::RegisteredRules::App);
  auto qtext = [](const std::optional<std::string>& s) -> std::optional<QString> {
    if (!s) return std::nullopt;
    return QString::fromStdString(*s);
  };
  std::optional<QString> code = qtext(registration.connection_code);
  std::optional<QString> clientId =
      registration.client_id.empty() ? std::nullopt : std::optional(QString::fromStdString(registration.client_id));
  std::optional<QString> deviceId = qtext(registration.device_id);
  logs::info(kInAppHostTag, QStringLiteral("Registered with connection code: ") + masked(code) + ", clientId: " +
                                clientId.value_or("null") + ", deviceId: " + deviceId.value_or("null"));
  HostState s;
  s.status = HostStatus::waiting;
  s.connectionCode = code;
  s.deviceId = deviceId;
  s.mode = HostMode::local;
  publish(s);
}

Future<void> InAppHost::handleStartFileTransport(messages::Value payload, int g) {
  auto self = shared_from_this();
  std::optional<QString> viewer = textField(payload, "viewer_id");
  if (!viewer || !activeViewerId_ || *viewer != *activeViewerId_) {
    logs::warning(kInAppHostTag,
                  QStringLiteral("Ignoring file transport request from non-active viewer ") + viewer.value_or("null"));
    co_return;
  }
  Future<void> f = fileOnly_->start(*viewer, g);
  co_await f;
}

Future<void> InAppHost::handlePeerDisconnected(messages::Value payload) {
  auto self = shared_from_this();
  // Only the active viewer's notice counts: a replaced viewer's late one must not end the new session.
  std::optional<QString> peerId = textField(payload, "peer_id");
  if (!activeViewerId_ || !peerId || *peerId != *activeViewerId_) {
    logs::debug(kInAppHostTag,
                QStringLiteral("Ignoring PeerDisconnected for non-active viewer ") + peerId.value_or("null"));
    co_return;
  }
  logs::info(kInAppHostTag, QStringLiteral("Viewer disconnected"));
  Future<void> f = handleViewerDisconnected(true);
  co_await f;
}

// ---- admission -------------------------------------------------------------------------------

Future<bool> InAppHost::prepareDisplayForConnection(int g) {
  if (deps_.power) deps_.power->activateRemoteDisplay();
  if (current(g)) return completedFuture(true);
  if (deps_.power) deps_.power->clearRemoteDisplay();
  return completedFuture(false);
}

Future<void> InAppHost::admitViewer(messages::Value payload, int g) {
  auto self = shared_from_this();
  std::optional<QString> viewerId = textField(payload, "viewer_id");
  if (!viewerId || viewerId->isEmpty()) {
    logs::warning(kInAppHostTag, QStringLiteral("Ignoring connection request without a viewer ID"));
    co_return;
  }
  const QString id = *viewerId;
  auto claiming = claimViewer(id, textField(payload, "viewer_name").value_or(QString()), g);
  std::optional<HostState> before = co_await claiming;
  if (!before) co_return;
  auto waking = wakeDisplayFor(id, before->connectionCode, g);
  if (!co_await waking) co_return;

  const bool authorized = trueField(payload, "gamestream_authorized");
  const bool first = trueField(payload, "gamestream_first");
  const QString hostClientId = deps_.signaling->clientId();
  const bool tls = deps_.signaling->isTlsProtected();
  logAdmissionRoute(first, authorized, tls, hostClientId);
  std::optional<CaptureResponse> grant;
  if (!hostClientId.isEmpty() && authorized && tls && deps_.gameStream) {
    auto authorizing = authorizeGameStream(id, hostClientId, g, grant);
    if (!co_await authorizing) co_return;
  }
  const base::Status accepted =
      grant ? deps_.signaling->acceptConnection(id, grant->expiresAtMs, grant->hostId, grant->launchToken)
            : deps_.signaling->acceptConnection(id, std::nullopt, std::nullopt, std::nullopt);
  if (!accepted.ok()) {
    logHandlerFailure(accepted.err());
    co_return;
  }
  if (first && grant) {
    logs::info(kInAppHostTag, QStringLiteral("GameStream-first viewer ") + id +
                                  " authorized; delaying WebRTC offer until fallback is requested");
    co_return;
  }
  Future<void> started = ensureWebRtcStarted(g);
  co_await started;
}

// The viewer becomes the active one, a stale session gone first; the state before it, or none
// when the lifecycle ended meanwhile.
Future<std::optional<HostState>> InAppHost::claimViewer(QString id, QString name, int g) {
  auto self = shared_from_this();
  HostState before = latest();
  if (before.status == HostStatus::connecting || before.status == HostStatus::connected || activeViewerId_) {
    logs::info(kInAppHostTag,
               QStringLiteral("ConnectionRequest while a session is active; replacing the stale viewer ") +
                   activeViewerId_.value_or(QStringLiteral("(none)")) + " with " + id);
    auto down = gate_.guard(handleViewerDisconnected(false));
    if (!co_await down || !current(g)) co_return std::nullopt;
    before = latest();
  }
  logs::info(kInAppHostTag,
             QStringLiteral("Connection request from: ") + logs::quoted(name) + " (" + logs::quoted(id) + ")");
  activeViewerId_ = id;
  publish(before.copyWith({.status = HostStatus::connecting,
                           .connectedViewer = std::optional<QString>(name),
                           .connectedViewerId = std::optional<QString>(id)}));
  co_return before;
}

// True when the display woke for the viewer that is still the active one.
Future<bool> InAppHost::wakeDisplayFor(QString id, std::optional<QString> code, int g) {
  auto self = shared_from_this();
  auto woke = gate_.guard(prepareDisplayForConnection(g));
  auto gotReady = co_await woke;
  if (!gotReady) co_return false;
  const bool ready = *gotReady;
  if (activeViewerId_ != id) {
    logs::debug(kInAppHostTag,
                QStringLiteral("Dropping connection request for ") + id + " superseded during display wake");
    co_return false;
  }
  if (!ready) {
    activeViewerId_.reset();
    if (current(g)) {
      logs::warning(kInAppHostTag, QStringLiteral("Rejecting connection because the host display did not wake"));
      if (base::Status rejected = deps_.signaling->rejectConnection(id); !rejected.ok()) {
        logHandlerFailure(rejected.err());
        co_return false;
      }
      publish(waitingState(code));
    }
    co_return false;
  }
  co_return true;
}

void InAppHost::logAdmissionRoute(bool first, bool authorized, bool tls, const QString& hostClientId) const {
  if (first && authorized && !tls) {
    logs::warning(kInAppHostTag,
                  QStringLiteral("GameStream-first was authorized by signaling, but the signaling channel is "
                                 "not TLS-protected; starting WebRTC"));
  } else if (first && authorized && hostClientId.isEmpty()) {
    logs::warning(kInAppHostTag,
                  QStringLiteral("GameStream-first was authorized by signaling, but a signaling peer identity "
                                 "is missing; starting WebRTC"));
  } else if (first && !authorized) {
    logs::warning(kInAppHostTag,
                  QStringLiteral("GameStream-first was requested, but signaling did not authorize a complete "
                                 "GameStream endpoint; starting WebRTC"));
  } else if (!first) {
    logs::info(kInAppHostTag,
               QStringLiteral("Connection request selected WebRTC directly (GameStream-first was not requested)"));
  }
}

// The GameStream capability for the viewer, in grant when the host gave it; false when the
// request ended meanwhile (a capability given to it is revoked again).
Future<bool> InAppHost::authorizeGameStream(QString id, QString hostClientId, int g,
                                            std::optional<CaptureResponse>& grant) {
  auto self = shared_from_this();
  auto asked = gate_.guard(deps_.gameStream->authorize(id, hostClientId));
  auto gotReply = co_await asked;
  if (!gotReply) co_return false;
  CaptureResponse reply = std::move(*gotReply);
  if (!current(g)) {
    if (reply.success) {
      auto revoking =
          revokeDroppedGrant(id, QStringLiteral("Failed to revoke authorization from a retired lifecycle: "));
      co_await revoking;
    }
    if (activeViewerId_ == id) {
      activeViewerId_.reset();
      if (deps_.power) deps_.power->clearRemoteDisplay();
    }
    logs::debug(kInAppHostTag, QStringLiteral("Dropping connection request completed after host shutdown"));
    co_return false;
  }
  if (activeViewerId_ != id) {
    if (reply.success) {
      auto revoking = revokeDroppedGrant(
          id, QStringLiteral("Failed to revoke authorization from a superseded connection request: "));
      co_await revoking;
    }
    logs::debug(kInAppHostTag, QStringLiteral("Dropping connection request for ") + id +
                                   " superseded during GameStream authorization");
    co_return false;
  }
  if (reply.success)
    grant = reply;
  else
    logs::warning(kInAppHostTag,
                  QStringLiteral("GameStream launch capability unavailable; WebRTC will remain active: ") +
                      reply.message.value_or(QString()));
  co_return true;
}

Future<void> InAppHost::revokeDroppedGrant(QString id, QString failureText) {
  auto self = shared_from_this();
  auto revoking = deps_.gameStream->revoke(id);
  if (CaptureResponse revoked = co_await revoking; !revoked.success)
    logs::warning(kInAppHostTag, failureText + revoked.message.value_or(QString()));
}

// ---- GameStream fallback and control relay ---------------------------------------------------

Future<void> InAppHost::handleWebRtcFallback(messages::Value payload, int g) {
  auto self = shared_from_this();
  std::optional<QString> id = textField(payload, "viewer_id");
  if (!id || !activeViewerId_ || *id != *activeViewerId_) {
    logs::warning(kInAppHostTag,
                  QStringLiteral("Ignoring WebRTC fallback for non-active viewer ") + id.value_or("null"));
    co_return;
  }
  logs::info(kInAppHostTag, QStringLiteral("Starting delayed WebRTC fallback for ") + *id + " (" +
                                textField(payload, "reason").value_or(QString()) + ")");
  if (deps_.gameStream) {
    auto revoked = gate_.guard(deps_.gameStream->revoke(*id));
    std::optional<CaptureResponse> reply = co_await revoked;
    if (!reply || !current(g)) co_return;
    if (!reply->success)
      logs::warning(kInAppHostTag, QStringLiteral("Could not fully revoke GameStream before WebRTC fallback: ") +
                                       reply->message.value_or(QString()));
  }
  if (std::optional<QString> codec = textField(payload, "codec")) {
    static const QStringList kCodecs = {"auto", "h264", "h265", "av1"};
    if (!kCodecs.contains(*codec)) {
      logs::warning(kInAppHostTag,
                    QStringLiteral("Ignoring unsupported WebRTC fallback codec ") + logs::quoted(*codec));
      co_return;
    }
    if (deps_.client) {
      CaptureServiceClient& client = deps_.client();
      if (!client.isConnected()) {
        auto c = gate_.guard(client.connect());
        if (!co_await c || !current(g)) co_return;
      }
      auto set = gate_.guard(client.setWebRtcCodec(*codec));
      std::optional<CaptureResponse> reply = co_await set;
      if (!reply || !current(g)) co_return;
      if (!reply->success)
        logs::warning(kInAppHostTag, QStringLiteral("Could not apply WebRTC fallback codec ") + *codec + ": " +
                                         reply->message.value_or(QString()));
    }
  }
  Future<void> started = ensureWebRtcStarted(g);
  co_await started;
}

Future<void> InAppHost::handleGameStreamControlRequest(messages::Value payload, int g) {
  auto self = shared_from_this();
  const messages::Value* fromV = member(payload, "from_id");
  const messages::Value* requestV = member(payload, "request_id");
  const messages::Value* pathV = member(payload, "path");
  const messages::Value* queryV = member(payload, "query");
  if (!fromV || !fromV->is_string() || !requestV || !requestV->is_string() || !pathV || !pathV->is_string() ||
      !queryV || !queryV->is_object()) {
    logs::warning(kInAppHostTag, QStringLiteral("Ignoring malformed GameStream control request"));
    co_return;
  }
  const QString from = text(fromV->as_string());
  const QString requestId = text(requestV->as_string());
  const QString path = text(pathV->as_string());
  if (!activeViewerId_ || from != *activeViewerId_) {
    logs::warning(kInAppHostTag, QStringLiteral("Ignoring GameStream control request from non-active viewer ") + from);
    co_return;
  }
  QMap<QString, QString> query;
  for (const auto& [key, value] : queryV->as_object()) {
    if (!value.is_string()) {
      logs::warning(kInAppHostTag, QStringLiteral("Ignoring non-string GameStream control query value"));
      co_return;
    }
    query.insert(text(key), text(value.as_string()));
  }
  CaptureResponse reply = CaptureResponse::failure(QStringLiteral("Native GameStream host is unavailable"));
  if (deps_.gameStream) {
    auto asked = gate_.guard(deps_.gameStream->control(from, path, query));
    auto gotReply = co_await asked;
    if (!gotReply) co_return;
    reply = std::move(*gotReply);
  }
  if (!current(g) || activeViewerId_ != from) {
    logs::warning(kInAppHostTag, QStringLiteral("Dropping completed GameStream control request because ") + from +
                                     " or its host lifecycle is no longer active");
    co_return;
  }
  const std::int64_t status = !reply.success ? 503 : reply.statusCode.value_or(502);
  QString body = reply.success && reply.body
                     ? *reply.body
                     : QStringLiteral(
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"%1\"><error>"
                           "GameStream control request unavailable</error></root>")
                           .arg(status);
  std::int64_t sent = status;
  if (body.toUtf8().size() > 65536) {
    sent = 502;
    body = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><root status_code=\"502\"><error>GameStream "
        "control response was too large</error></root>");
  }
  if (base::Status relayed = deps_.signaling->sendGameStreamControlResponse(from, requestId, sent, body); !relayed.ok())
    logs::warning(kInAppHostTag, QStringLiteral("Failed to relay GameStream control response ") + requestId + ": " +
                                     errText(relayed.err()));
}

// ---- the session ------------------------------------------------------------------------------

Future<void> InAppHost::ensureWebRtcStarted(int g) {
  if (webRtcStart_) return *webRtcStart_;
  if (main_->hasPeer()) return completedFuture();
  Future<void> run = runWebRtcStart(g);
  if (run.done()) return run;
  webRtcStart_ = run;
  run.then(gate_.bind([this, id = run.identity()] {
    if (webRtcStart_ && webRtcStart_->identity() == id) webRtcStart_.reset();
  }));
  return run;
}

Future<void> InAppHost::runWebRtcStart(int g) {
  auto self = shared_from_this();
  if (!current(g)) co_return;
  auto starting = gate_.guard(startWebRtc(g));
  auto gotStarted = co_await starting;
  if (!gotStarted || gotStarted->ok()) co_return;
  base::Status started = std::move(*gotStarted);
  if (!current(g)) {
    Future<void> down = handleViewerDisconnected(false);
    co_await down;
    co_return;
  }
  logs::error(kInAppHostTag, QStringLiteral("Failed to establish WebRTC fallback: ") + errText(started.err()));
  auto down = gate_.guard(handleViewerDisconnected(true));
  if (!co_await down) co_return;
  publishError(QStringLiteral("Connection failed: ") + errText(started.err()));
}

// Ends ok also when the viewer went or the host stopped on the way (it was told by then).
Future<base::Status> InAppHost::startWebRtc(int g) {
  auto self = shared_from_this();
  if (base::Status made = main_->create(g); !made.ok()) co_return made;
  if (!current(g) || !activeViewerId_ || !main_->hasPeer()) {
    Future<void> down = handleViewerDisconnected(false);
    co_await down;
    co_return base::ok();
  }
  auto screen = gate_.guard(setupScreenCapture());
  auto gotCaptured = co_await screen;
  if (!gotCaptured) co_return base::ok();
  base::Status captured = std::move(*gotCaptured);
  if (!captured.ok()) co_return captured;
  if (!current(g) || !activeViewerId_ || !main_->hasPeer()) {
    Future<void> down = handleViewerDisconnected(false);
    co_await down;
    co_return base::ok();
  }
  Future<base::Status> offer = main_->createOffer(g);
  co_return co_await offer;
}

Future<base::Status> InAppHost::setupScreenCapture() {
  auto self = shared_from_this();
  progress(QStringLiteral("Setting up screen capture..."));
  auto opening = gate_.guard(openScreen());
  auto opened = co_await opening;
  if (!opened) co_return base::ok();
  base::Result<std::shared_ptr<LocalScreenStream>>& stream = *opened;
  if (stream.ok()) progress(QStringLiteral("Screen capture started (explicit screen source)"));
  if (!stream.ok()) {
    // The camera is never streamed unasked: a screen that cannot be captured fails the session.
    logs::warning(kInAppHostTag, QStringLiteral("Screen capture failed (") + errText(stream.err()) + QLatin1Char(')'));
    co_return stream.err();
  }
  co_return main_->addStream(*stream);
}

// The first whole screen of the sources.
Future<base::Result<std::shared_ptr<LocalScreenStream>>> InAppHost::openScreen() {
  auto self = shared_from_this();
  std::vector<ScreenSource> sources;
  if (deps_.screen) {
    base::Result<std::vector<ScreenSource>> listed = deps_.screen->listSources();
    if (!listed.ok()) co_return listed.err();
    sources = std::move(*listed);
  }
  std::optional<ScreenSource> screen;
  for (const ScreenSource& s : sources) {
    if (s.isScreen) {
      screen = s;
      break;
    }
  }
  if (!screen) co_return base::Err("No screen sources available");
  if (screen->id.isEmpty()) co_return base::Err("sourceId: is required");
  auto opening = deps_.screen->open(*screen, kLocalCaptureFps);
  co_return co_await opening;
}

Future<void> InAppHost::handleViewerDisconnected(bool updateState) {
  if (teardown_) return *teardown_;
  Future<void> run = runTeardown(updateState);
  if (run.done()) return run;
  teardown_ = run;
  run.then(gate_.bind([this, id = run.identity()] {
    if (teardown_ && teardown_->identity() == id) teardown_.reset();
  }));
  return run;
}

void InAppHost::releaseHeldInput() {
  if (!deps_.input) {
    (void)ledger_.drain();
    heldButtons_.clear();
    return;
  }
  for (int code : ledger_.drain()) deps_.input->injectKey(0, code, false);
  std::set<int> buttons = std::move(heldButtons_);
  heldButtons_.clear();
  for (int button : buttons) deps_.input->injectMouseButton(button, false);
  scrollRemainder_ = 0;
}

Future<void> InAppHost::runTeardown(bool updateState) {
  auto self = shared_from_this();
  logs::info(kInAppHostTag, QStringLiteral("Cleaning up after viewer disconnect..."));
  if (deps_.power) deps_.power->clearRemoteDisplay();
  releaseHeldInput();

  DetachedSession old = detachSession();
  closeViewerChannels(old.channels);
  if (old.viewer && deps_.gameStream) {
    auto revoking = gate_.guard(revokeViewer(*old.viewer));
    if (!co_await revoking) co_return;
  }
  if (old.stream) old.stream->stop();
  if (old.peer) {
    auto closing = gate_.guard(closeViewerPeer(old.peer));
    if (!co_await closing) co_return;
  }
  if (updateState && !(link() && link()->stopInProgress())) publish(waitingState(latest().connectionCode));
}

// The session's viewer, channels, track and peer leave the host at once; what needs closing is
// returned.
InAppHost::DetachedSession InAppHost::detachSession() {
  if (files_) files_->endSession();
  DetachedSession old;
  old.viewer = std::move(activeViewerId_);
  activeViewerId_.reset();
  InAppMainPeer::Detached main = main_->detach();
  old.channels = std::move(main.channels);
  fileChannel_.reset();
  fileOnly_->close();
  old.stream = std::move(main.stream);
  old.peer = std::move(main.peer);
  return old;
}

void InAppHost::closeViewerChannels(const Channels& channels) {
  for (const auto& ch : {channels.reliable, channels.realtime, channels.file}) {
    if (!ch) continue;
    ch->clearHandlers();
    // The channel is left either way; its end is not waited for.
    ch->close();
  }
}

Future<void> InAppHost::revokeViewer(QString viewer) {
  auto self = shared_from_this();
  auto revoking = deps_.gameStream->revoke(viewer);
  CaptureResponse reply = co_await revoking;
  if (!reply.success)
    logs::warning(kInAppHostTag, QStringLiteral("Failed to revoke GameStream viewer ") + viewer + ": " +
                                     reply.message.value_or(QString()));
}

Future<void> InAppHost::closeViewerPeer(std::shared_ptr<SessionPeer> peer) {
  auto self = shared_from_this();
  peer->clearHandlers();
  auto closing = peer->close();
  co_await closing;
}

bool InAppHost::hasPeer() const { return main_->hasPeer(); }
SessionPeer* InAppHost::peer() const { return main_->peer(); }
int InAppHost::pendingCandidates() const { return main_->pendingCandidates(); }

void InAppHost::disconnectViewer() {
  logs::info(kInAppHostTag, QStringLiteral("Disconnecting viewer..."));
  if (base::Status sent = deps_.signaling->sendDisconnect(); !sent.ok())
    logs::warning(kInAppHostTag, QStringLiteral("Failed to send Disconnect: ") + errText(sent.err()));
  (void)handleViewerDisconnected(true);
}

}  // namespace app
