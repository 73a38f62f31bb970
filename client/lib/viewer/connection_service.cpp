#include "connection_service.h"

#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpSocket>

#include <set>

#include "async_task.h"
#include "clock.h"
#include "connection_manager.h"
#include "remote_session_service.h"
#include "session_peer.h"
#include "session_signaling.h"
#include "app_log.h"
#include "messages/app_signaling.h"

namespace app {

namespace {
constexpr const char* kConnectionServiceTag = "ConnectionService";
constexpr int kGameStreamPort = 47989;
constexpr std::int64_t kEndpointMaxAheadMs = 120000;
constexpr std::int64_t kProbeBudgetMs = 2000;
constexpr std::int64_t kProbeAttemptMs = 500;
constexpr std::int64_t kProbeRetryMs = 100;

std::optional<int> parseInteger(const QString& text) {
  static const QRegularExpression digits("^[+-]?\\d+$");
  if (!digits.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  int v = text.toInt(&ok);
  return ok ? std::optional<int>(v) : std::nullopt;
}

bool validPort(int p) { return p >= 1 && p <= 65535; }

// A member read as it stands: none when absent or of another JSON type.
std::optional<QString> text(const messages::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return QString::fromStdString(v->as_string());
}
std::optional<double> number(const messages::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64()) return static_cast<double>(v->as_u64());
  if (v->is_i64()) return static_cast<double>(v->as_i64());
  if (v->is_f64()) return v->as_f64();
  return std::nullopt;
}
bool isTrue(const messages::Value* v) { return v && v->is_bool() && v->as_bool(); }
}  // namespace

bool isIpv4Text(const QString& host) {
  static const QRegularExpression dotted("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$");
  auto m = dotted.match(host);
  if (!m.hasMatch()) return false;
  for (int i = 1; i <= 4; ++i) {
    if (m.captured(i).toInt() > 255) return false;
  }
  return true;
}

std::pair<QString, int> splitGameStreamAddress(const QString& address, int defaultPort) {
  int colon = address.lastIndexOf(':');
  if (colon > 0 && colon < address.size() - 1) {
    if (auto port = parseInteger(address.mid(colon + 1))) return {address.left(colon), *port};
  }
  return {address, defaultPort};
}

std::vector<GameStreamUdpTarget> parseGameStreamUdpTargets(const messages::Value* value) {
  std::vector<GameStreamUdpTarget> out;
  if (!value || !value->is_object()) return out;
  const messages::Value* video = value->find("video");
  const messages::Value* audio = value->find("audio");
  const messages::Value* control = value->find("control");
  if (!video || !video->is_array() || !audio || !audio->is_array() || !control || !control->is_array()) return out;
  const std::size_t n =
      std::min({video->as_array().size(), audio->as_array().size(), control->as_array().size(), std::size_t{4}});
  for (std::size_t i = 0; i < n; ++i) {
    auto v = text(&video->as_array()[i]), a = text(&audio->as_array()[i]), c = text(&control->as_array()[i]);
    if (!v || !a || !c) continue;
    auto [vh, vp] = splitGameStreamAddress(*v, 0);
    auto [ah, ap] = splitGameStreamAddress(*a, 0);
    auto [ch, cp] = splitGameStreamAddress(*c, 0);
    if (vh != ah || vh != ch || !isIpv4Text(vh)) continue;
    if (!validPort(vp) || !validPort(ap) || !validPort(cp)) continue;
    out.push_back(GameStreamUdpTarget{vh, vp, ap, cp});
  }
  return out;
}

std::optional<DirectGameStreamEndpoint> parseDirectGameStreamEndpoint(const messages::Value& payload,
                                                                      std::int64_t nowMs) {
  static const QRegularExpression hostId("^[A-Za-z0-9._:-]{1,128}$");
  static const QRegularExpression sha("^[0-9a-f]{64}$");
  static const QRegularExpression token("^[A-Za-z0-9_-]{43}$");
  auto host = text(payload.find("host_client_id"));
  if (!host || !hostId.match(*host).hasMatch()) return std::nullopt;
  const messages::Value* addresses = payload.find("addresses");
  if (!addresses || !addresses->is_array()) return std::nullopt;
  auto port = number(payload.find("port"));
  if (!port || *port != kGameStreamPort) return std::nullopt;
  auto cert = text(payload.find("certificate_sha256"));
  if (!cert) return std::nullopt;
  QString certificate = cert->toLower();
  if (!sha.match(certificate).hasMatch()) return std::nullopt;
  auto launch = text(payload.find("launch_token"));
  if (!launch || !token.match(*launch).hasMatch()) return std::nullopt;
  auto expires = number(payload.find("expires_at_ms"));
  if (!expires) return std::nullopt;
  double e = *expires;
  if (e != std::floor(e)) return std::nullopt;
  auto expiresAt = static_cast<std::int64_t>(e);
  if (expiresAt <= nowMs || expiresAt > nowMs + kEndpointMaxAheadMs) return std::nullopt;

  DirectGameStreamEndpoint out;
  std::set<QString> seen;
  for (const messages::Value& entry : addresses->as_array()) {
    auto address = text(&entry);
    if (!address) continue;
    auto [h, p] = splitGameStreamAddress(*address, kGameStreamPort);
    if (!isIpv4Text(h) || !validPort(p)) continue;
    if (!seen.insert(*address).second) continue;
    out.addresses << *address;
    if (out.addresses.size() == 4) break;
  }
  if (out.addresses.isEmpty()) return std::nullopt;
  out.hostClientId = *host;
  out.port = kGameStreamPort;
  out.certificateSha256 = certificate;
  out.launchToken = *launch;
  out.expiresAtMs = expiresAt;
  out.udpTargets = parseGameStreamUdpTargets(payload.find("udp_candidates"));
  return out;
}

std::optional<GameStreamTcpRoute> selectPreferredGameStreamTcpRoute(
    const std::vector<std::optional<GameStreamTcpRoute>>& results) {
  std::optional<GameStreamTcpRoute> firstPublic;
  for (const auto& r : results) {
    if (!r) continue;
    if (!isPublicGameStreamIpv4Host(r->host)) return r;
    if (!firstPublic) firstPublic = r;
  }
  return firstPublic;
}

bool isPublicGameStreamUdpTarget(const GameStreamUdpTarget& target) {
  return isPublicGameStreamIpv4Host(target.ipv4Address);
}

namespace {
// One non-blocking connect on the loop; ends ok when connected, else with the reason.
Future<base::Status> connectOnce(Clock& clock, const QString& host, int port, std::int64_t limitMs) {
  auto socket = std::shared_ptr<QTcpSocket>(new QTcpSocket(), [](QTcpSocket* s) {
    s->abort();
    s->deleteLater();
  });
  Promise<base::Status> done;
  QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [done]() mutable { done.resolve(base::ok()); });
  QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                   [done, raw = socket.get()](QAbstractSocket::SocketError) mutable {
                     done.fail(base::Err(raw->errorString().toStdString()));
                   });
  socket->connectToHost(host, static_cast<quint16>(port));
  auto waiting = withTimeout(clock, done.future(), limitMs, "Connection timed out");
  // The socket lives until the attempt has ended either way.
  waiting.then([socket] {});
  return waiting;
}
}  // namespace

Future<std::optional<GameStreamTcpRoute>> probeGameStreamTcpRoute(Clock& clock, QString address, int defaultPort) {
  auto [host, port] = splitGameStreamAddress(address, defaultPort);
  std::int64_t start = clock.nowMs();
  int attempts = 0;
  QString lastError = "no attempt";
  while (clock.nowMs() - start < kProbeBudgetMs) {
    std::int64_t remaining = kProbeBudgetMs - (clock.nowMs() - start);
    std::int64_t limit = std::min(remaining, kProbeAttemptMs);
    if (limit <= 0) break;
    ++attempts;
    auto trying = connectOnce(clock, host, port, limit);
    const base::Status connected = co_await trying;
    if (!connected.ok()) lastError = errText(connected.err());
    if (connected.ok()) {
      logs::info(kConnectionServiceTag,
                 QString("GameStream reachable at %1:%2 after %3 attempt(s)").arg(host).arg(port).arg(attempts));
      co_return GameStreamTcpRoute{host, port};
    }
    remaining = kProbeBudgetMs - (clock.nowMs() - start);
    if (remaining > 0) {
      auto pause = delay(clock, std::min(remaining, kProbeRetryMs));
      co_await pause;
    }
  }
  logs::debug(
      kConnectionServiceTag,
      QString("GameStream probe failed for %1:%2 after %3 attempt(s): ").arg(host).arg(port).arg(attempts) + lastError);
  co_return std::nullopt;
}

// ---- the connect flow ----

struct ConnectionService::Waiter {
  Promise<base::Result<QString>> slot;
  std::shared_ptr<SignalingSubscription> subscription;
  QString deviceId, pin, effective, primary;
  bool gameStreamFirst = false;
  DirectConnectOptions options;
  bool requestSent = false;
  std::optional<QString> hostClientId;
  std::optional<DirectGameStreamEndpoint> endpoint;
  bool gameStreamStarted = false;
  bool fallbackStarted = false;
  bool fallbackRunning = false;

  void cancel() {
    if (subscription) subscription->cancel();
  }
};

ConnectionService::ConnectionService(ViewerContext& context, ManagerLookup manager)
    : context_(&context), manager_(std::move(manager)) {}

ViewerContext& ConnectionService::context() { return *context_; }

QString ConnectionService::effectiveCodec(const QString& codec) {
  if (codec == "auto" || codec == "h264") return codec;
  QStringList candidates = codec == "h265" ? QStringList{"video/h265", "video/hevc"} : QStringList{"video/av1"};
  std::vector<QString> mimes;
  for (const QString& m : context().peerFactory().videoReceiverMimeTypes()) mimes.push_back(m.toLower());
  for (const QString& c : candidates) {
    if (std::find(mimes.begin(), mimes.end(), c) != mimes.end()) return codec;
  }
  QStringList list;
  for (const auto& m : mimes) list << m;
  logs::warning(kConnectionServiceTag, "Codec \"" + codec + "\" is not decodable on this device (video decoders: " +
                                           list.join(", ") + ") — falling back to H.264");
  return "auto";
}

Future<base::Result<QString>> ConnectionService::directConnectToDevice(QString deviceId, QString pin, QString codec,
                                                                       DirectConnectOptions options) {
  auto w = std::make_shared<Waiter>();
  w->deviceId = deviceId;
  w->pin = pin;
  w->options = options;
  w->effective = effectiveCodec(codec);
  ViewerSettings settings = context().currentSettings();
  w->gameStreamFirst =
      !options.reuseExistingWebRtcSession && settings.gameStreamEnabled && settings.connectionMode != "webrtc";
  w->primary = w->gameStreamFirst ? codec : w->effective;
  logs::info(kConnectionServiceTag, "Direct connecting to device: " + logs::quoted(deviceId) +
                                        " (primary codec=" + w->primary + ", WebRTC fallback=" + w->effective + ")");
  SessionSignaling& signaling = context().signalingService();
  signaling.clearPendingMessages();
  auto connecting = signaling.connect();
  if (base::Status connected = co_await connecting; !connected.ok()) co_return connected.err();

  std::weak_ptr<Waiter> weak = w;
  w->subscription = signaling.subscribe(
      [this, weak](const messages::Value& message) {
        if (auto waiter = weak.lock()) handleMessage(waiter, message);
      },
      [this, weak](const QString& error) {
        auto waiter = weak.lock();
        if (!waiter) return;
        logs::error(kConnectionServiceTag, "Signaling error: " + logs::quoted(error));
        waiter->cancel();
        fail(waiter, base::Err(error.toStdString()));
      });
  base::Status sent;
  if (!signaling.clientId()) {
    sent = signaling.registerViewer(QSysInfo::machineHostName());
  } else {
    logs::info(kConnectionServiceTag, "Already registered (clientId=" + logs::quoted(*signaling.clientId()) +
                                          "), sending DirectConnectRequest directly");
    sent = sendRequest(w);
  }
  if (!sent.ok()) {
    // The wait below ends with this failure.
    w->cancel();
    fail(w, sent.err());
  }
  auto waiting = withTimeout(context().clock, w->slot.future(), options.timeoutMs, "Connection timeout");
  base::Result<QString> host = co_await waiting;
  if (host.ok() || host.kind() != base::ErrorKind::timed_out) co_return host;
  logs::warning(kConnectionServiceTag, "Connection timeout");
  w->cancel();
  base::Err timedOut(base::ErrorKind::timed_out, "Connection timeout");
  fail(w, timedOut);
  co_return timedOut;
}

base::Status ConnectionService::sendRequest(const std::shared_ptr<Waiter>& w) {
  w->requestSent = true;
  return context().signalingService().send(signaling::app::direct_connect_request(
      w->deviceId.toStdString(), w->pin.toStdString(), w->primary.toStdString(), w->gameStreamFirst));
}

void ConnectionService::fail(const std::shared_ptr<Waiter>& w, base::Err error) { w->slot.resolve(std::move(error)); }

void ConnectionService::handleMessage(const std::shared_ptr<Waiter>& w, const messages::Value& message) {
  static const messages::Value kNoFields = messages::Value::object();
  QString type = text(message.find("type")).value_or(QString());
  const messages::Value* payloadValue = message.find("payload");
  const messages::Value& payload = payloadValue && payloadValue->is_object() ? *payloadValue : kNoFields;
  logs::debug(kConnectionServiceTag, "Received message: " + logs::quoted(type));
  if (w->slot.done()) return;
  SessionSignaling& signaling = context().signalingService();
  {
    if (type == "GameStreamEndpoint") {
      if (!signaling.isTlsProtected()) return;
      auto endpoint = parseDirectGameStreamEndpoint(payload, context().clock.currentDateTime().toMSecsSinceEpoch());
      if (!endpoint || !w->gameStreamFirst) return;
      w->endpoint = endpoint;
      if (w->hostClientId) startGameStream(w);
    } else if (type == "Registered") {
      if (!w->requestSent) {
        logs::info(kConnectionServiceTag, "Registered, sending DirectConnectRequest");
        if (base::Status sent = sendRequest(w); !sent.ok()) {
          logs::error(kConnectionServiceTag, "Signaling error: " + errText(sent.err()));
          w->cancel();
          fail(w, sent.err());
        }
      }
    } else if (type == "DirectConnectResult") {
      bool success = isTrue(payload.find("success"));
      auto host = text(payload.find("host_client_id"));
      if (success && host) {
        w->hostClientId = *host;
        if (w->options.onHostResolved) w->options.onHostResolved(*w->hostClientId);
        logs::info(kConnectionServiceTag,
                   QString("DirectConnectResult success; ") +
                       (w->gameStreamFirst ? "waiting for GameStream endpoint" : "waiting for WebRTC offer"));
        if (w->gameStreamFirst && w->endpoint && w->endpoint->hostClientId == *w->hostClientId) startGameStream(w);
      } else {
        QString error = text(payload.find("error")).value_or(QString());
        logs::warning(kConnectionServiceTag, "DirectConnectResult failed: " + logs::quoted(error));
        w->cancel();
        fail(w, base::Err((error.isEmpty() ? QString("Connection failed") : error).toStdString()));
      }
    } else if (type == "ConnectionResponse") {
      if (!isTrue(payload.find("accepted"))) {
        QString reason = text(payload.find("reason")).value_or(QString("Connection rejected"));
        w->cancel();
        fail(w, base::Err(reason.toStdString()));
        return;
      }
      std::optional<QString> host = text(payload.find("host_id"));
      if (!host) host = w->hostClientId;
      if (host && !w->endpoint && !w->gameStreamStarted)
        logs::info(kConnectionServiceTag, "Connection accepted; waiting for host SDP offer");
    } else if (type == "SdpOffer") {
      auto from = text(payload.find("from_id"));
      logs::info(kConnectionServiceTag, "Received SDP offer from host: " + logs::quoted(from.value_or(QString())));
      if (!from) return;
      if (!w->options.reuseExistingWebRtcSession) signaling.recacheSdpOffer(message);
      if (w->gameStreamFirst && !w->fallbackStarted && (w->endpoint || w->gameStreamStarted)) return;
      completeWithWebRtcFallback(w, *from, false);
    } else if (type == "Error") {
      QString m = text(payload.find("message")).value_or(QString("Unknown error"));
      logs::error(kConnectionServiceTag, "Server error: " + logs::quoted(m));
      w->cancel();
      fail(w, base::Err(m.toStdString()));
    }
  }
}

Future<void> ConnectionService::startGameStream(std::shared_ptr<Waiter> w) {
  if (w->gameStreamStarted || w->slot.done() || !w->endpoint) co_return;
  if (!w->hostClientId || *w->hostClientId != w->endpoint->hostClientId) {
    logs::warning(kConnectionServiceTag, "Ignoring GameStream endpoint for unexpected host " +
                                             logs::quoted(w->endpoint->hostClientId) + " (expected " +
                                             logs::quoted(w->hostClientId.value_or("null")) + ")");
    co_return;
  }
  w->gameStreamStarted = true;
  auto fast = startGameStreamFastPath(*w->endpoint, w->effective);
  bool selected = co_await fast;
  if (w->slot.done()) co_return;
  if (selected) {
    w->cancel();
    w->slot.resolve(base::Result<QString>(*w->hostClientId));
    co_return;
  }
  auto fallback = completeWithWebRtcFallback(w, *w->hostClientId, true);
  co_await fallback;
}

Future<void> ConnectionService::completeWithWebRtcFallback(std::shared_ptr<Waiter> w, QString hostId,
                                                           bool requestHostFallback) {
  if (w->slot.done() || w->fallbackRunning) co_return;
  w->fallbackRunning = true;
  w->fallbackStarted = true;
  w->cancel();
  auto setUp = webRtcFallback(w, hostId, requestHostFallback);
  base::Status set = co_await setUp;
  if (!set.ok()) {
    logs::error(kConnectionServiceTag, "WebRTC fallback setup failed: " + errText(set.err()));
    fail(w, set.err());
    co_return;
  }
  w->slot.resolve(base::Result<QString>(hostId));
}

Future<base::Status> ConnectionService::webRtcFallback(std::shared_ptr<Waiter> w, QString hostId,
                                                       bool requestHostFallback) {
  if (!w->options.reuseExistingWebRtcSession) {
    DeviceInfo info;
    info.targetId = hostId;
    info.usesStunP2P = false;
    info.codec = w->effective;
    auto manager = manager_ ? manager_() : nullptr;
    if (!manager) co_return base::Err("No connection manager available");
    auto connecting = manager->connect(info, ConnectionMode::webrtcP2P);
    co_await connecting;
  }
  if (!requestHostFallback) co_return base::ok();
  co_return context().signalingService().send(signaling::app::viewer_webrtc_fallback(
      hostId.toStdString(), "gamestream_endpoint_unavailable", w->effective.toStdString()));
}

namespace {

// The route the session takes: the probed TCP address, else the first public STUN UDP candidate.
DeviceInfo gameStreamDeviceInfo(const DirectGameStreamEndpoint& endpoint, const std::optional<GameStreamTcpRoute>& tcp,
                                const std::vector<GameStreamUdpTarget>& publicUdp) {
  DeviceInfo info;
  info.usesStunP2P = !tcp;
  if (info.usesStunP2P) {
    const GameStreamUdpTarget& t = publicUdp.front();
    info.hostAddress = t.ipv4Address;
    info.hostPort = endpoint.port;
    info.udpTarget = t;
    logs::info(kConnectionServiceTag,
               QString("Selecting GameStream STUN P2P candidate %1:%2/%3/%4; setup uses authenticated signaling RPC")
                   .arg(t.ipv4Address)
                   .arg(t.videoPort)
                   .arg(t.audioPort)
                   .arg(t.controlPort));
    return info;
  }
  info.hostAddress = tcp->host;
  info.hostPort = tcp->port;
  logs::info(kConnectionServiceTag,
             QString("Selecting %1 GameStream route %2:%3")
                 .arg(isPublicGameStreamIpv4Host(tcp->host) ? "public" : "LAN/private", tcp->host)
                 .arg(tcp->port));
  int offset = tcp->port - kGameStreamPort;
  std::optional<GameStreamUdpTarget> first;
  for (const auto& t : endpoint.udpTargets) {
    if (t.ipv4Address != tcp->host) continue;
    if (!first) first = t;
    if (t.videoPort == 47998 + offset && t.audioPort == 48000 + offset && t.controlPort == 47999 + offset) {
      info.udpTarget = t;
      break;
    }
  }
  if (!info.udpTarget) info.udpTarget = first;
  return info;
}

}  // namespace

// Every address probed at once; the preferred one that answered.
Future<std::optional<GameStreamTcpRoute>> ConnectionService::probeGameStreamRoutes(DirectGameStreamEndpoint endpoint) {
  std::vector<Future<std::optional<GameStreamTcpRoute>>> probes;
  for (const QString& a : endpoint.addresses) probes.push_back(probe(a, endpoint.port));
  std::vector<std::optional<GameStreamTcpRoute>> results;
  for (auto& p : probes) {
    std::optional<GameStreamTcpRoute> found = co_await p;
    results.push_back(std::move(found));
  }
  co_return selectPreferredGameStreamTcpRoute(results);
}

Future<bool> ConnectionService::startGameStreamFastPath(DirectGameStreamEndpoint endpoint, QString effective) {
  ViewerSettings settings = context().currentSettings();
  if (!settings.gameStreamEnabled || settings.connectionMode == "webrtc") {
    logs::info(kConnectionServiceTag, "GameStream disabled by settings; staying on WebRTC");
    co_return false;
  }
  logs::info(kConnectionServiceTag, "GameStream endpoint received from host " + logs::quoted(endpoint.hostClientId) +
                                        QString(": probing %1 address(es)").arg(endpoint.addresses.size()));
  auto probing = probeGameStreamRoutes(endpoint);
  std::optional<GameStreamTcpRoute> tcp = co_await probing;
  std::vector<GameStreamUdpTarget> publicUdp;
  for (const auto& t : endpoint.udpTargets) {
    if (isPublicGameStreamUdpTarget(t)) publicUdp.push_back(t);
  }
  if (!tcp && publicUdp.empty()) {
    logs::info(kConnectionServiceTag,
               "No reachable GameStream TCP address or public STUN UDP candidate is available; staying on WebRTC");
    co_return false;
  }
  DeviceInfo info = gameStreamDeviceInfo(endpoint, tcp, publicUdp);
  info.viewerClientId = context().signalingService().clientId();
  info.targetId = endpoint.hostClientId;
  info.hostClientId = endpoint.hostClientId;
  info.launchToken = endpoint.launchToken;
  info.expiresAtMs = endpoint.expiresAtMs;
  info.certificateSha256 = endpoint.certificateSha256;
  info.codec = effective;
  auto manager = manager_ ? manager_() : nullptr;
  if (!manager) {
    logs::info(kConnectionServiceTag, "GameStream primary path was not selected: No connection manager available");
    co_return false;
  }
  // Not awaited: the manager reports how the primary path ends.
  manager->connect(info, ConnectionMode::gameStreamDirect);
  co_return true;
}

}  // namespace app
