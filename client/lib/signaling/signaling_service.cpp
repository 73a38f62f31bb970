#include "signaling_service.h"

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <QWebSocket>

#include <cmath>

#include "base/excerpt.h"
#include "base/overloaded.h"
#include "base/uuid.h"
#include "messages/app_signaling.h"
#include "messages/json.h"
#include "messages/writer.h"
#include "platform/net/interfaces.h"
#include "client_ports.h"
#include "clock.h"
#include "app_log.h"
#include "web/url.h"

namespace app {
namespace {

constexpr const char* kSignalingTag = "SignalingService";

// Server texts and parse errors reach the log cut to this many bytes.
constexpr std::size_t kLogExcerpt = 200;

QString cut(const QString& text) { return QString::fromStdString(base::excerpt(text.toStdString(), kLogExcerpt)); }

void trace(const QString& line) { logs::trace(QStringLiteral("SignalingService"), line); }

std::string utf8(const QString& s) { return s.toStdString(); }

std::optional<std::string> utf8(const std::optional<QString>& s) {
  if (!s) return std::nullopt;
  return s->toStdString();
}

std::vector<std::string> utf8(const QStringList& list) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(list.size()));
  for (const QString& s : list) out.push_back(s.toStdString());
  return out;
}

QString normalizeSignalingErrorCode(const QString& code) {
  QString out;
  for (QChar c : code)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c.toLower();
  return out;
}

bool authenticationFailureText(const QString& error) {
  QString lower = error.toLower();
  return lower.contains("401") || lower.contains("403") || lower.contains("unauthorized") ||
         lower.contains("forbidden");
}

bool gameStreamAdvertised(const GameStreamHostDetails& gs, bool tls) {
  static const QRegularExpression fingerprint(QStringLiteral("^[0-9a-fA-F]{64}$"));
  return gs.running && tls && gs.port == 47989 && !gs.certSha256.isEmpty() &&
         fingerprint.match(gs.certSha256).hasMatch();
}

}  // namespace

// One socket and the attempt or connection it serves.
struct SignalingService::Link {
  QPointer<QWebSocket> socket;
  std::int64_t generation = 0;
  bool opening = true;
  Promise<base::Status> attempt;
  std::uint64_t openTimer = 0;
  std::uint64_t silenceTimer = 0;
};

SignalingService::SignalingService(ClientPorts& ports, Clock& clock, QObject* parent)
    : QObject(parent), ports_(ports), clock_(clock), serverUrl_(ports.settings().serverUrl()), correlator_(clock) {}

SignalingService::~SignalingService() {
  dispose();
  clock_.cancel(reconnectTimer_);
  clock_.cancel(pingTimer_);
}

bool SignalingService::isTlsProtected() const {
  return serverUrl_.startsWith("https://") || serverUrl_.startsWith("wss://");
}

QString SignalingService::buildSocketAddress(const QString& serverUrl, const QString& token) {
  QString address = serverUrl;
  if (address.startsWith("https://"))
    address = "wss://" + address.mid(8);
  else if (address.startsWith("http://"))
    address = "ws://" + address.mid(7);
  address += "/ws";
  if (!token.isEmpty()) address += "?token=" + QString::fromStdString(web::percent_encode(token.toStdString()));
  return address;
}

QString SignalingService::socketAddressForLog() const { return buildSocketAddress(serverUrl_, QString()); }

bool SignalingService::isExplicitSignalingAuthenticationError(const QString& code, const QString& message) {
  if (!code.trimmed().isEmpty()) {
    QString c = normalizeSignalingErrorCode(code);
    return c == "authenticationfailed" || c == "sessionexpired" || c == "unauthorized" || c == "tokenexpired" ||
           c == "invalidtoken";
  }
  QString m = message.trimmed().toLower();
  if (m.isEmpty()) return false;
  return m.contains("authentication required") || m.contains("session expired") || m.contains("token expired") ||
         m.contains("invalid token") || m.contains("unauthorized");
}

void SignalingService::cacheBounded(std::deque<messages::Value>& list, messages::Value message, int limit) {
  if (limit <= 0) return;
  while (static_cast<int>(list.size()) >= limit) list.pop_front();
  list.push_back(std::move(message));
}

// ---- connecting -------------------------------------------------------------------------------

Future<base::Status> SignalingService::connect() {
  if (gate_.closed()) return failedStep<void>(base::Err("SignalingService has been disposed"));
  if (connected_) return completedFuture(base::ok());
  if (inFlight_) return *inFlight_;
  const std::int64_t generation = gate_.beginGeneration();
  Promise<base::Status> result;
  inFlight_ = result.future();
  runAttempt(generation, result);
  return result.future();
}

void SignalingService::finishAttempt(Promise<base::Status> result, base::Status ended) {
  if (inFlight_ && inFlight_->sameAs(result.future())) inFlight_.reset();
  result.resolve(std::move(ended));
}

void SignalingService::runAttempt(std::int64_t generation, Promise<base::Status> result) {
  AuthAccess& auth = ports_.auth();
  if (auth.isTokenExpired()) {
    logs::info(kSignalingTag, "Access token expired before signaling connect; refreshing");
    Future<bool> refresh = auth.refreshAccessToken();
    // Not retired by a newer generation or the close: the attempt still ends its promise there.
    refresh.then(gate_.bindPresent([this, generation, result](bool refreshed) {
      if (!refreshed) {
        failAttempt(generation, result, base::Err("Session expired. Please log in again."));
        return;
      }
      openSocket(generation, result);
    }));
    return;
  }
  openSocket(generation, result);
}

void SignalingService::openSocket(std::int64_t generation, Promise<base::Status> result) {
  if (!gate_.isCurrent(generation)) {
    finishAttempt(result, base::ok());
    return;
  }
  const QString address = socketAddressForLog();
  // Tokens travel only over TLS, or to this machine.
  auto parsed = web::Url::parse(address.toStdString());
  if (!parsed) {
    failAttempt(generation, result, parsed.err());
    return;
  }
  if (auto secure = web::require_secure_transport(*parsed); !secure) {
    failAttempt(generation, result, secure.err());
    return;
  }
  logs::info(kSignalingTag, "Connecting to signaling server: " + address);

  auto* link = new Link;
  link->generation = generation;
  link->attempt = result;
  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  link->socket = socket;
  socket->setMaxAllowedIncomingMessageSize(kMaxSignalingMessageBytes);
  socket->setMaxAllowedIncomingFrameSize(kMaxSignalingMessageBytes);

  QObject::connect(socket, &QWebSocket::connected, this, [this, link] { onOpened(link); });
  QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this, link, socket](QAbstractSocket::SocketError error) {
                     // The peer closing its end is a close; the disconnected signal that follows reports it.
                     if (error == QAbstractSocket::RemoteHostClosedError && !link->opening) return;
                     if (link->opening)
                       onOpenFailed(link, socket->errorString());
                     else
                       onLoss(link->generation, true, socket->errorString());
                   });
  QObject::connect(socket, &QWebSocket::disconnected, this, [this, link, socket] {
    if (link->opening)
      onOpenFailed(link, socket->errorString().isEmpty() ? QStringLiteral("connection closed") : socket->errorString());
    else
      onLoss(link->generation, false, QString());
  });
  QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                   [this, link](const QString& text) { onFrame(link, text.toUtf8(), true); });
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                   [this, link](const QByteArray& data) { onFrame(link, data, false); });
  QObject::connect(socket, &QWebSocket::pong, this, [this, link](quint64, const QByteArray&) { touchSilence(link); });
  // The link lives as long as its socket.
  QObject::connect(socket, &QObject::destroyed, [link] { delete link; });

  // An open that never completes fails like any other attempt.
  link->openTimer = clock_.callLater(kSignalingOpenLimitMs, socket, [this, link] {
    link->openTimer = 0;
    if (!link->opening) return;
    onOpenFailed(link, QStringLiteral("Signaling connection did not open within 15s"), base::ErrorKind::timed_out);
  });

  const QString token = ports_.auth().accessToken();
  socket->open(QNetworkRequest(QUrl::fromEncoded(buildSocketAddress(serverUrl_, token).toUtf8(), QUrl::StrictMode)));
}

void SignalingService::onOpened(Link* link) {
  if (!link->opening) return;
  link->opening = false;
  clock_.cancel(link->openTimer);
  link->openTimer = 0;
  Promise<base::Status> result = link->attempt;
  if (!gate_.isCurrent(link->generation)) {
    dropLink(link);
    finishAttempt(result, base::ok());
    return;
  }
  Link* previous = current_;
  current_ = link;
  if (previous) dropLink(previous);
  setConnected(true);
  startPing();
  touchSilence(link);
  logs::info(kSignalingTag, "Connected to signaling server");
  if (registration_) {
    link->socket->sendTextMessage(QString::fromStdString(*registration_));
    registrationGeneration_ = link->generation;
    logs::info(kSignalingTag, "Replayed signaling registration after reconnect");
  }
  finishAttempt(result, base::ok());
}

void SignalingService::onOpenFailed(Link* link, const QString& error, base::ErrorKind kind) {
  if (!link->opening) return;
  link->opening = false;
  std::int64_t generation = link->generation;
  Promise<base::Status> result = link->attempt;
  dropLink(link);
  // Only a refused opening handshake speaks for the token; an open socket's errors never sign out.
  if (gate_.isCurrent(generation) && authenticationFailureText(error)) {
    logs::error(kSignalingTag, "Failed to connect to signaling server: " + cut(error));
    logs::warning(kSignalingTag, "WebSocket authentication error, forcing logout");
    connected_ = false;
    handleTokenExpired();
    finishAttempt(result, base::Err(kind, error.toStdString()));
    return;
  }
  failAttempt(generation, result, base::Err(kind, error.toStdString()));
}

void SignalingService::failAttempt(std::int64_t generation, Promise<base::Status> result, base::Err error) {
  logs::error(kSignalingTag, "Failed to connect to signaling server: " + cut(errText(error)));
  if (gate_.isCurrent(generation)) {
    setConnected(false);
    scheduleReconnect(generation);
  }
  finishAttempt(result, std::move(error));
}

void SignalingService::dropLink(Link* link) {
  if (current_ == link) current_ = nullptr;
  clock_.cancel(link->openTimer);
  clock_.cancel(link->silenceTimer);
  link->openTimer = link->silenceTimer = 0;
  QWebSocket* socket = link->socket;
  if (!socket) return;
  QObject::disconnect(socket, nullptr, this, nullptr);
  socket->abort();
  socket->deleteLater();
}

// ---- losing the connection ------------------------------------------------------------------

void SignalingService::onLoss(std::int64_t generation, bool isError, const QString& error) {
  if (!gate_.isCurrent(generation) || handledLossGeneration_ == generation) return;
  handledLossGeneration_ = generation;
  if (isError)
    logs::error(kSignalingTag, "WebSocket error: " + cut(error));
  else
    logs::info(kSignalingTag, "WebSocket connection closed");
  setConnected(false);
  setClientId(QString());
  correlator_.failAll(base::Err(isError ? "Signaling connection failed during GameStream setup"
                                        : "Signaling connection closed during GameStream setup"));
  stopPing();
  if (isError) {
    postMicrotask(gate_.bindPresent([this, error] { emit errorReceived(error); }));
  }
  scheduleReconnect(generation);
}

void SignalingService::touchSilence(Link* link) {
  clock_.cancel(link->silenceTimer);
  // A server that says nothing for a minute (its Pong answers every 25 s Ping) is gone.
  link->silenceTimer = clock_.callLater(kSignalingSilenceLimitMs, link->socket, [this, link] {
    link->silenceTimer = 0;
    if (link->opening || link != current_) return;
    logs::warning(kSignalingTag, "No signaling frame for 60s; treating the connection as closed");
    std::int64_t generation = link->generation;
    onLoss(generation, false, QString());
    if (current_ == link) dropLink(link);
  });
}

void SignalingService::scheduleReconnect(std::int64_t generation) {
  if (!gate_.isCurrent(generation) || connected_) return;
  if (reconnectAttempts_ >= kMaxScheduledReconnects) {
    logs::warning(kSignalingTag, "Max reconnect attempts reached");
    return;
  }
  clock_.cancel(reconnectTimer_);
  std::int64_t seconds = std::clamp<std::int64_t>(std::int64_t{1} << std::min(reconnectAttempts_, 30), 1, 30);
  ++reconnectAttempts_;
  logs::info(kSignalingTag,
             QStringLiteral("Scheduling reconnect in %1s (attempt %2)").arg(seconds).arg(reconnectAttempts_));
  reconnectTimer_ = clock_.callLater(seconds * 1000, this, [this, generation] {
    reconnectTimer_ = 0;
    if (!gate_.isCurrent(generation) || connected_) return;
    Future<base::Status> attempt = connect();
    attempt.then([](const base::Status& ended) {
      if (!ended.ok()) logs::warning(kSignalingTag, "Reconnect failed: " + cut(errText(ended.err())));
    });
  });
}

void SignalingService::startPing() {
  clock_.cancel(pingTimer_);
  pingTimer_ = clock_.callLater(kSignalingPingMs, this, [this] {
    pingTimer_ = 0;
    if (!connected_) return;
    // A send that cannot go out is logged there; the silence limit ends a dead connection.
    (void)trySendText(signaling::app::encode_app_message(signaling::app::Ping{}), QStringLiteral("Ping"));
    startPing();
  });
}

void SignalingService::stopPing() {
  clock_.cancel(pingTimer_);
  pingTimer_ = 0;
}

void SignalingService::handleTokenExpired() {
  logs::info(kSignalingTag, "Handling token expiration in SignalingService");
  close();
  postMicrotask(gate_.bindPresent([this] { ports_.auth().forceLogoutDueToExpiredToken(); }));
}

Future<void> SignalingService::close() {
  logs::info(kSignalingTag, "Closing signaling service");
  correlator_.failAll(base::Err("Signaling connection closed"));
  gate_.invalidate();
  stopPing();
  clock_.cancel(reconnectTimer_);
  reconnectTimer_ = 0;
  setConnected(false);
  // A later connect starts afresh instead of joining an attempt that can no longer win.
  inFlight_.reset();
  if (current_) dropLink(current_);
  setClientId(QString());
  registration_.reset();
  registrationGeneration_ = -1;
  clearPendingMessages();
  return completedFuture();
}

void SignalingService::dispose() {
  if (gate_.closed()) return;
  gate_.close();
  correlator_.close();
  close();
}

void SignalingService::setConnected(bool connected) {
  if (connected_ == connected) return;
  connected_ = connected;
  emit connectedChanged();
}

void SignalingService::setClientId(const QString& id) {
  if (clientId_ == id) return;
  clientId_ = id;
  emit clientIdChanged();
}

// ---- receiving --------------------------------------------------------------------------------

void SignalingService::onFrame(Link* link, const QByteArray& text, bool isText) {
  if (link->opening) return;
  touchSilence(link);
  if (!gate_.isCurrent(link->generation)) return;
  if (!isText) {
    logs::warning(kSignalingTag, "Failed to parse message: binary frame");
    return;
  }
  auto parsed = messages::parse_json_value(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  if (!parsed.ok()) {
    logs::warning(kSignalingTag, "Failed to parse message: " + cut(QString::fromStdString(parsed.error().text)));
    return;
  }
  auto read = signaling::app::read_incoming(*parsed);
  if (!read) {
    logs::warning(kSignalingTag, "Failed to parse message: " + QString::fromStdString(read.error()));
    return;
  }
  messages::Value message = std::move(*parsed);
  const QString type = QString::fromStdString(read->type);
  logs::debug(kSignalingTag, "Received message: " + cut(type));

  const bool attached = listened();
  namespace in = signaling::app::incoming;
  // Each arm says whether the message goes on to the listeners.
  base::Overloaded arms{
      [&](const signaling::msg::Registered& registration) {
        if (registration.client_id.empty()) {
          logs::warning(kSignalingTag, "Dropped malformed Registered message without client_id");
          return false;
        }
        const QString id = QString::fromStdString(registration.client_id);
        setClientId(id);
        if (registration.device_id) {
          postMicrotask(gate_.bindPresent([this, id = QString::fromStdString(*registration.device_id)] {
            ports_.preferences().setValue("device_id", id);
            ports_.preferences().setValue("device_id_is_server_canonical", true);
            logs::info(kSignalingTag, "Persisted canonical device ID: " + id);
          }));
        }
        reconnectAttempts_ = 0;
        logs::info(kSignalingTag, "Registered with client ID: " + id);
        return true;
      },
      [](const in::Pong&) { return false; },
      [&](const in::RequestLogs& logs) {
        // A log request counts only from the server itself: a peer's would carry a sender.
        if (logs.relayed) {
          logs::warning(kSignalingTag, "Ignored RequestLogs relayed from a peer");
        } else if (logs.request) {
          ports_.diagnostics().uploadDiagnostics(QString::fromStdString(logs.request->upload_url),
                                                 QString::fromStdString(logs.request->upload_token),
                                                 QString::fromStdString(logs.request->request_id));
        }
        return false;
      },
      [&](const in::SdpOffer&) {
        if (!attached) {
          cacheBounded(pendingOffers_, message, kMaxPendingSdpOffers);
          trace(QStringLiteral("Cached SdpOffer (pending offers: %1)").arg(pendingOffers_.size()));
        }
        return true;
      },
      [&](const in::IceCandidate&) {
        if (!attached) {
          cacheBounded(pendingCandidates_, message, kMaxPendingIceCandidates);
          trace(QStringLiteral("Cached IceCandidate (pending candidates: %1)").arg(pendingCandidates_.size()));
        }
        return true;
      },
      [&](const in::GameStreamControlResponse& response) {
        if (!response.reply)
          logs::warning(kSignalingTag, "Failed to parse message: " + QString::fromStdString(response.reply.error()));
        else
          handleGameStreamControlResponse(*response.reply);
        return false;
      },
      [&](const in::Error& server) {
        const auto& error = server.error;
        if (!error) {
          logs::warning(kSignalingTag, "Failed to parse message: " + QString::fromStdString(error.error()));
          return false;
        }
        const QString code = QString::fromStdString(error->code.value_or("null"));
        const QString text = QString::fromStdString(error->message.value_or("null"));
        logs::warning(kSignalingTag, "Server error: " + cut(code) + " - " + cut(text));
        if (isExplicitSignalingAuthenticationError(QString::fromStdString(error->code.value_or(std::string())),
                                                   QString::fromStdString(error->message.value_or(std::string())))) {
          logs::warning(kSignalingTag, "Token expired or invalid, forcing logout");
          handleTokenExpired();
          return false;
        }
        return true;
      },
      [](const in::Other&) { return true; },
  };
  if (!std::visit(arms, read->kind)) return;
  trace("Forwarding " + cut(type));
  deliver(std::move(message));
}

SignalingService::Listening::Listening(SignalingService& service) : service_(&service) { ++service.listeners_; }

SignalingService::Listening::~Listening() {
  if (service_) --service_->listeners_;
}

void SignalingService::deliver(messages::Value message) {
  postMicrotask(gate_.bindPresent([this, message = std::move(message)] { emit messageReceived(message); }));
}

void SignalingService::handleGameStreamControlResponse(const signaling::app::ControlReply& reply) {
  const std::optional<double> code = reply.status_code;
  if (!reply.from_id || !reply.request_id || !reply.body || !code || !(*code >= 100 && *code <= 599) ||
      reply.body->size() > static_cast<std::size_t>(kMaxGameStreamBodyBytes)) {
    logs::warning(kSignalingTag, "Dropped malformed GameStream control response");
    return;
  }
  const QString from = QString::fromStdString(*reply.from_id);
  const QString requestId = QString::fromStdString(*reply.request_id);
  const QString body = QString::fromStdString(*reply.body);
  GameStreamControlResponse response{from, requestId, static_cast<std::int64_t>(*code), body};
  if (!correlator_.complete(response)) {
    logs::warning(kSignalingTag, "Dropped unsolicited or source-mismatched GameStream control response " +
                                     cut(requestId) + " from " + cut(from));
  }
}

// ---- sending ----------------------------------------------------------------------------------

bool SignalingService::trySendText(const std::string& json, const QString& type) {
  if (!connected_ || !current_ || !current_->socket) {
    logs::warning(kSignalingTag, "Cannot send message: not connected");
    return false;
  }
  logs::debug(kSignalingTag, "Sending: " + type);
  current_->socket->sendTextMessage(QString::fromStdString(json));
  return true;
}

base::Status SignalingService::sendText(const std::string& json, const QString& type) {
  if (!trySendText(json, type)) return base::Err("Not connected to signaling server");
  return base::ok();
}

base::Status SignalingService::send(const messages::Value& message) {
  const messages::Value* type = message.find("type");
  return sendText(messages::to_json(message),
                  type && type->is_string() ? QString::fromStdString(type->as_string()) : QString());
}

QString SignalingService::deviceId(bool forHost) {
  QString id = ports_.preferences().value("device_id").toString();
  if (!id.isEmpty()) {
    if (forHost) logs::info(kSignalingTag, "Using existing device ID: " + id);
    return id;
  }
  auto uuid = base::Uuid::new_v4();
  id = uuid ? QString::fromStdString(uuid->hyphenated()) : QString();
  ports_.preferences().setValue("device_id", id);
  if (forHost) logs::info(kSignalingTag, "Created new device ID: " + id);
  return id;
}

base::Status SignalingService::registerViewer(const QString& deviceName) {
  const QString id = deviceId(false);
  std::string json = signaling::app::encode_app_message(signaling::app::RegisterViewer{utf8(deviceName), utf8(id)});
  logs::info(kSignalingTag, "Registering as viewer: " + deviceName + " (" + id + ")");
  return rememberAndSendRegistration(std::move(json));
}

base::Status SignalingService::registerHost(const QString& deviceName, const GameStreamHostDetails& gs) {
  const QString id = deviceId(true);
  const bool canonical = ports_.preferences().value("device_id_is_server_canonical").toBool();
  const bool advertised = gameStreamAdvertised(gs, isTlsProtected());
  QStringList addresses = gs.addresses;
  if (advertised) {
    // LAN candidates: the machine's IPv4 addresses in the system's order, up to four in all.
    for (const std::string& a : platform::net::offerable_addresses()) {
      if (addresses.size() >= 4) break;
      QString address = QString::fromStdString(a);
      if (address.contains(':') || addresses.contains(address)) continue;
      addresses.append(address);
    }
  }
  signaling::msg::RegisterHost message{utf8(deviceName), utf8(id), {}, utf8(addresses), {}, {}, {}};
  if (canonical) message.persistent_device_id = utf8(id);
  if (advertised) {
    message.gamestream_port = static_cast<std::uint16_t>(gs.port);
    message.gamestream_cert_sha256 = utf8(gs.certSha256.toLower());
    message.gamestream_udp_candidates = {utf8(gs.video.value_or(QStringList())), utf8(gs.audio.value_or(QStringList())),
                                         utf8(gs.control.value_or(QStringList()))};
  }
  std::string json = signaling::app::encode_app_message(message);
  logs::info(kSignalingTag, "Registering as host: " + deviceName + " (" + id + ")");
  return rememberAndSendRegistration(std::move(json));
}

base::Status SignalingService::rememberAndSendRegistration(std::string json) {
  const bool duplicate = registrationGeneration_ == gate_.generation() && registration_ && *registration_ == json;
  registration_ = json;
  if (duplicate) {
    logs::debug(kSignalingTag, "Skipped duplicate registration for current WebSocket");
    return base::ok();
  }
  // Fails when not connected; the registration stays remembered for the next open.
  VR_TRY_STATUS(sendText(json, QStringLiteral("Registration")));
  registrationGeneration_ = gate_.generation();
  return base::ok();
}

base::Status SignalingService::sendSdpOffer(const QString& targetId, const QString& sdp,
                                            const std::optional<QString>& connectionId) {
  return sendText(
      signaling::app::encode_app_message(signaling::msg::SdpOffer{utf8(targetId), utf8(sdp), utf8(connectionId), {}}),
      QStringLiteral("SdpOffer"));
}

base::Status SignalingService::sendSdpAnswer(const QString& targetId, const QString& sdp,
                                             const std::optional<QString>& connectionId) {
  return sendText(
      signaling::app::encode_app_message(signaling::msg::SdpAnswer{utf8(targetId), utf8(sdp), utf8(connectionId), {}}),
      QStringLiteral("SdpAnswer"));
}

base::Status SignalingService::sendIceCandidate(const QString& targetId, const QString& candidate,
                                                const std::optional<QString>& sdpMid,
                                                const std::optional<int>& sdpMLineIndex,
                                                const std::optional<QString>& connectionId) {
  logs::warning(kSignalingTag,
                "Sending ICE candidate to " + targetId + " (mid=" + sdpMid.value_or("null") +
                    ", index=" + (sdpMLineIndex ? QString::number(*sdpMLineIndex) : QStringLiteral("null")) + ")");
  return sendText(signaling::app::encode_app_message(signaling::app::IceCandidate{
                      utf8(targetId), utf8(candidate), utf8(sdpMid), sdpMLineIndex, utf8(connectionId)}),
                  QStringLiteral("IceCandidate"));
}

base::Status SignalingService::acceptConnection(const QString& viewerId, std::optional<std::int64_t> expiresAtMs,
                                                const std::optional<QString>& hostId,
                                                const std::optional<QString>& launchToken) {
  return sendText(signaling::app::encode_app_message(signaling::msg::ConnectionResponse{
                      utf8(viewerId), true, utf8(launchToken), expiresAtMs, utf8(hostId)}),
                  QStringLiteral("ConnectionResponse"));
}

base::Status SignalingService::rejectConnection(const QString& viewerId) {
  return sendText(
      signaling::app::encode_app_message(signaling::msg::ConnectionResponse{utf8(viewerId), false, {}, {}, {}}),
      QStringLiteral("ConnectionResponse"));
}

base::Status SignalingService::startFileTransport(const QString& targetId) {
  if (targetId.isEmpty()) return base::Err("must not be empty");
  return sendText(signaling::app::encode_app_message(signaling::app::StartFileTransport{utf8(targetId)}),
                  QStringLiteral("StartFileTransport"));
}

base::Status SignalingService::startDataTransport(const QString& targetId) {
  if (targetId.isEmpty()) return base::Err("must not be empty");
  return sendText(signaling::app::encode_app_message(signaling::app::StartDataTransport{utf8(targetId)}),
                  QStringLiteral("StartDataTransport"));
}

base::Status SignalingService::sendDisconnect() {
  if (!connected_) return base::ok();
  return sendText(signaling::app::encode_app_message(signaling::app::Disconnect{}), QStringLiteral("Disconnect"));
}

Future<base::Result<GameStreamControlResponse>> SignalingService::gameStreamControlRequest(
    const QString& targetId, const QString& path, const GameStreamQuery& query, std::chrono::microseconds timeout) {
  if (timeout.count() <= 0 || timeout > std::chrono::seconds(15))
    return failedStep<GameStreamControlResponse>(base::Err("must be between 1ms and 15s"));
  auto uuid = base::Uuid::new_v4();
  if (!uuid) return failedStep<GameStreamControlResponse>(uuid.err());
  const QString requestId = QString::fromStdString(uuid->hyphenated());
  Future<base::Result<GameStreamControlResponse>> result = correlator_.registerRequest(requestId, targetId, timeout);
  if (result.done()) return result;
  auto built = buildGameStreamControlRequestMessage(path, query, requestId, targetId);
  if (!built.ok()) {
    correlator_.fail(requestId, to_err(built.err()));
    return result;
  }
  // The body of a setup call is never logged: the launch carries the session's keys.
  if (base::Status sent = sendText(*built, QStringLiteral("GameStreamControlRequest")); !sent.ok())
    correlator_.fail(requestId, sent.err());
  return result;
}

base::Status SignalingService::sendGameStreamControlResponse(const QString& targetId, const QString& requestId,
                                                             std::int64_t statusCode, const QString& body) {
  auto built = buildGameStreamControlResponseMessage(targetId, requestId, statusCode, body);
  if (!built.ok()) return to_err(built.err());
  return sendText(*built, QStringLiteral("GameStreamControlResponse"));
}

// ---- pending messages -------------------------------------------------------------------------

std::vector<messages::Value> SignalingService::consumePendingSdpOffers() {
  std::vector<messages::Value> out(std::make_move_iterator(pendingOffers_.begin()),
                                   std::make_move_iterator(pendingOffers_.end()));
  pendingOffers_.clear();
  return out;
}

std::vector<messages::Value> SignalingService::consumePendingIceCandidates() {
  std::vector<messages::Value> out(std::make_move_iterator(pendingCandidates_.begin()),
                                   std::make_move_iterator(pendingCandidates_.end()));
  pendingCandidates_.clear();
  trace(QStringLiteral("Consuming %1 pending ICE candidates").arg(out.size()));
  return out;
}

void SignalingService::recacheSdpOffer(const messages::Value& offer) {
  cacheBounded(pendingOffers_, offer, kMaxPendingSdpOffers);
}

void SignalingService::clearPendingMessages() {
  std::size_t offers = pendingOffers_.size(), candidates = pendingCandidates_.size();
  pendingOffers_.clear();
  pendingCandidates_.clear();
  if (offers || candidates)
    logs::info(kSignalingTag,
               QStringLiteral("Cleared pending messages: offers=%1, candidates=%2").arg(offers).arg(candidates));
}

}  // namespace app
