#include "gamestream_client_session.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QStringDecoder>
#include <QUdpSocket>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <sys/socket.h>

#include <thread>

#include "base/byte_order.h"
#include "crypto/gcm.h"
#include "async_task.h"
#include "clock.h"
#include "native_bridge.h"
#include "app_log.h"
#include "web/http_client.h"
#include "web/url.h"

namespace app {

namespace {
constexpr const char* kGamestreamClientSessionTag = kGameStreamSessionLogTag;
constexpr const char* kDisposed = "GameStream session is disposed";

std::int64_t wallNowMs(const Clock& clock) { return clock.currentDateTime().toMSecsSinceEpoch(); }

// What Linux reports after the request (doubled, capped at rmem_max), or none.
std::optional<int> configureReceiveBuffer(QUdpSocket& socket, int size) {
  const int fd = static_cast<int>(socket.socketDescriptor());
  int value = size;
  socklen_t len = sizeof value;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0) {
    logs::warning(kGamestreamClientSessionTag, "Could not enlarge GameStream UDP receive buffer to " +
                                                   QString::number(size) +
                                                   " bytes: " + QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
  }
  return value;
}

base::Result<std::unique_ptr<QUdpSocket>> bindSocket() {
  auto s = std::make_unique<QUdpSocket>();
  if (!s->bind(QHostAddress::AnyIPv4, 0)) return base::Err(("UDP bind failed: " + s->errorString()).toStdString());
  return s;
}

QString urlHost(const QString& host) { return host.contains(':') ? "[" + host + "]" : host; }

QString trueFalse(bool b) { return b ? "true" : "false"; }
}  // namespace

GameStreamSessionNotifier::GameStreamSessionNotifier(QString host, NativeBridge& bridge, Clock& clock,
                                                     GameStreamSetupRelay relay)
    : host_(std::move(host)),
      bridge_(bridge),
      clock_(clock),
      relay_(std::move(relay)),
      control_(clock, gate_, this,
               {[this] {
                  if (onControlLiveness) onControlLiveness();
                },
                [this](const QByteArray& m) { return handleControlMessage(m); }}),
      media_(clock, gate_, this, bridge, counters_,
             {[this](GameStreamMediaFrame f) { onFrame(std::move(f)); },
              [this](const QString& reason) { requestIdr(reason); },
              [this](const std::vector<std::uint8_t>& unit) {
                if (audioSink_) audioSink_(unit);
              }}) {
  state_.width = 1920;
  state_.height = 1080;
}

GameStreamSessionNotifier::~GameStreamSessionNotifier() {
  gate_.close();
  closeLocalResources();
}

void GameStreamSessionNotifier::publish(const GameStreamSessionState& s) {
  if (gate_.closed()) return;
  state_ = s;
  if (onStateChanged) onStateChanged();
}

base::Status GameStreamSessionNotifier::setAuthenticatedEndpoint(const QString& certificateSha256, bool stunP2P,
                                                                 std::int64_t expiresAtMs, const QString& hostClientId,
                                                                 int hostNvhttpsPort, const QString& launchToken,
                                                                 const std::optional<GameStreamUdpTarget>& udpTarget,
                                                                 const QString& viewerClientId) {
  if (gate_.closed()) return base::Err(kDisposed);
  if (state_.status != GsSessionStatus::disconnected && state_.status != GsSessionStatus::error)
    return base::Err("Client identity cannot change during a session");
  // Signaling-relayed set-up is the path of a host reached only through STUN.
  auto checked = gsValidateEndpoint(viewerClientId, hostClientId, launchToken, expiresAtMs, certificateSha256,
                                    hostNvhttpsPort, udpTarget, stunP2P, wallNowMs(clock_));
  if (!checked) return to_err(checked.err());
  endpoint_ = std::move(checked).value();
  return base::ok();
}

base::Status GameStreamSessionNotifier::configureVideoDecoder(GameStreamVideoSink sink, std::vector<QString> codecs) {
  if (gate_.closed()) return base::Err(kDisposed);
  if (state_.status != GsSessionStatus::disconnected && state_.status != GsSessionStatus::error)
    return base::Err("Video decoder cannot change during a session");
  std::vector<GsVideoCodec> set;
  for (const auto& c : codecs)
    if (auto codec = gsCodecFromName(c); codec && std::find(set.begin(), set.end(), *codec) == set.end())
      set.push_back(*codec);
  if (set.empty()) return base::Err("must contain at least one real decoder capability");
  decodable_ = std::move(set);
  videoSink_ = std::move(sink);
  return base::ok();
}

base::Status GameStreamSessionNotifier::configureAudioDecoder(GameStreamFrameSink sink) {
  if (gate_.closed()) return base::Err(kDisposed);
  if (state_.status == GsSessionStatus::connecting || state_.status == GsSessionStatus::launching)
    return base::Err("Audio decoder cannot change during a session");
  audioSink_ = std::move(sink);
  return base::ok();
}

void GameStreamSessionNotifier::clearAudioDecoder() { audioSink_ = nullptr; }

void GameStreamSessionNotifier::forgetSinks() {
  control_.cancelDeferredIdr();
  videoSink_ = nullptr;
  decodable_.clear();
  audioSink_ = nullptr;
  onControlLiveness = nullptr;
}

// ---- connect, disconnect, dispose ----

Future<bool> GameStreamSessionNotifier::connect(int bitrateKbps, int maxBitrateKbps, const QString& codecPreference,
                                                bool dynamicResolution, int fps, int height, int width) {
  if (gate_.closed()) return completedFuture(false);
  if (connectFlight_ && !connectFlight_->done()) return *connectFlight_;
  if (state_.status == GsSessionStatus::streaming && control_.hasSocket() && media_.isOpen())
    return completedFuture(true);
  return singleFlight(*this, &GameStreamSessionNotifier::connectFlight_, [&] {
    return runConnect(bitrateKbps, maxBitrateKbps, codecPreference, dynamicResolution, fps, height, width);
  });
}

Future<bool> GameStreamSessionNotifier::runConnect(int bitrate, int maxBitrate, QString codecSetting,
                                                   bool dynamicResolution, int fps, int height, int width) {
  auto self = shared_from_this();
  if (disconnectFlight_ && !disconnectFlight_->done()) {
    auto pending = *disconnectFlight_;
    co_await pending;
  }
  if (gate_.closed()) co_return false;
  const std::int64_t g = gate_.beginGeneration();
  closeLocalResources();
  if (!current(g)) co_return false;
  resetSessionTracking();
  adaptiveResolution_ = dynamicResolution;

  bool launchStarted = false;
  auto steps = connectSteps(g, bitrate, maxBitrate, std::move(codecSetting), dynamicResolution, fps, height, width,
                            &launchStarted);
  const base::Result<bool> connected = co_await steps;
  if (connected) co_return *connected;
  const QString failure = QString::fromStdString(connected.error());
  logs::error(kGamestreamClientSessionTag, "Connection failed: " + failure);
  closeLocalResources();
  if (launchStarted && current(g)) {
    auto cancel = cancelRemoteSession();
    co_await cancel;
  }
  if (current(g)) {
    auto s = state_;
    s.status = GsSessionStatus::error;
    s.errorMessage = failure;
    publish(s);
  }
  co_return false;
}

Future<base::Result<bool>> GameStreamSessionNotifier::connectSteps(std::int64_t g, int bitrate, int maxBitrate,
                                                                   QString codecSetting, bool dynamicResolution,
                                                                   int fps, int height, int width,
                                                                   bool* launchStarted) {
  auto self = shared_from_this();
  const auto preference = gsParseCodecPreference(codecSetting);
  if (!preference) co_return preference.err();
  {
    auto s = state_;
    s.status = GsSessionStatus::connecting;
    s.errorMessage.clear();
    publish(s);
  }
  auto infoStep = getServerInfo();
  std::optional<ServerInfo> info = co_await infoStep;
  serverInfo_ = info;
  if (!current(g)) co_return false;
  if (!info) co_return base::Err("Failed to get server info");

  const auto codec = adoptServerInfo(*info, *preference, dynamicResolution, width, height);
  if (!codec) co_return codec.err();
  {
    auto s = state_;
    s.status = GsSessionStatus::launching;
    publish(s);
  }
  applyBitrateLimits(*codec, bitrate, maxBitrate, fps);

  *launchStarted = true;
  auto launchStep = launchStream(width, height, fps, bitrate, *codec);
  const base::Result<GsVideoCodec> replyCodec = co_await launchStep;
  if (!current(g)) {
    if (gate_.closed()) cancelRemoteSession();
    co_return false;
  }
  if (!replyCodec) co_return replyCodec.err();
  adoptLaunchReply(*codec, *replyCodec);
  auto udpStep = setupUdpSockets(g);
  VR_CO_TRY_STATUS(udpStep);
  if (!current(g)) co_return false;
  control_.startHeartbeat(g);
  startStatistics(g);
  {
    auto s = state_;
    s.status = GsSessionStatus::streaming;
    publish(s);
  }
  logs::info(kGamestreamClientSessionTag, "GameStream session started");
  co_return true;
}

// The codec both ends can use, and the host's name and encoder published; an error when this
// session cannot stream from the host.
base::Result<GsVideoCodec> GameStreamSessionNotifier::adoptServerInfo(const ServerInfo& info,
                                                                      std::optional<GsVideoCodec> preference,
                                                                      bool dynamicResolution, int width, int height) {
  if (!videoSink_)
    return base::Err("No GameStream video decoder is configured; falling back instead of advertising decode support");
  if (info.unknownCodecFlags)
    logs::debug(kGamestreamClientSessionTag,
                "Ignoring unknown host codec flags 0x" + QString::number(info.unknownCodecFlags, 16));
  const auto selected = selectGameStreamVideoCodec(decodable_, info.codecs, preference);
  if (!selected) return selected.err();
  const GsVideoCodec codec = *selected;
  if (preference && *preference != codec)
    logs::warning(kGamestreamClientSessionTag, "Preferred GameStream codec " + gsCodecDisplayName(*preference) +
                                                   " is not available on both peers; using " +
                                                   gsCodecDisplayName(codec));
  sessionCodec_ = codec;
  adaptiveResolution_ = dynamicResolution && codec != GsVideoCodec::av1;
  {
    auto s = state_;
    s.serverName = info.hostName;
    s.width = width;
    s.height = height;
    s.videoCodec = codec;
    s.encoderName = info.encoderName;
    publish(s);
  }
  logs::info(kGamestreamClientSessionTag, "Connected to " + info.hostName);
  if (!info.paired) return base::Err("Host rejected the authenticated GameStream launch capability");
  return codec;
}

void GameStreamSessionNotifier::applyBitrateLimits(GsVideoCodec codec, int bitrate, int maxBitrate, int fps) {
  startBitrate_ = bitrate;
  const int requestedCeiling = maxBitrate;
  ceilingBitrate_ = std::min(200000, std::max(std::clamp(maxBitrate, 1, 200000), bitrate));
  currentBitrate_ = bitrate;
  if (ceilingBitrate_ != std::clamp(maxBitrate, 1, 200000))
    logs::info(kGamestreamClientSessionTag,
               "Applied negotiated " + gsCodecWireName(codec) + " bitrate limits: start=" + QString::number(bitrate) +
                   "kbps, target=" + QString::number(ceilingBitrate_) + "kbps (requested start=" +
                   QString::number(bitrate) + "kbps, target=" + QString::number(requestedCeiling) + "kbps)");
  currentFps_ = targetFps_ = fps;
}

void GameStreamSessionNotifier::adoptLaunchReply(GsVideoCodec codec, GsVideoCodec replyCodec) {
  resolution_.emplace(qualityProtocol_ > 1, state_.width, state_.height);
  quality_.start(currentBitrate_, ceilingBitrate_, currentFps_);
  if (replyCodec != codec) {
    logs::info(kGamestreamClientSessionTag, "Adopting host stream codec " + gsCodecWireName(replyCodec) +
                                                " (requested " + gsCodecWireName(codec) + ")");
    sessionCodec_ = replyCodec;
    auto s = state_;
    s.videoCodec = replyCodec;
    publish(s);
  }
}

Future<void> GameStreamSessionNotifier::disconnect() {
  if (gate_.closed()) return completedFuture();
  return singleFlight(*this, &GameStreamSessionNotifier::disconnectFlight_, [this] { return runDisconnect(); });
}

Future<void> GameStreamSessionNotifier::runDisconnect() {
  auto self = shared_from_this();
  auto inFlight = connectFlight_;
  gate_.invalidate();
  const std::int64_t g = gate_.generation();
  forgetSinks();
  if (hasControlPath()) {
    auto [queued, acked] = control_.send(gsControlMessage(gsTerminate, nextSequence()), true);
    if (acked) {
      // Unacknowledged within the limit: the session ends all the same.
      auto wait = settled(withTimeout(clock_, *acked, 150, "terminate not acknowledged"));
      co_await wait;
    }
  }
  closeLocalResources();
  if (gate_.isCurrent(g)) {
    auto s = state_;
    s.status = GsSessionStatus::disconnected;
    s.errorMessage.clear();
    s.videoCodec.reset();
    s.encoderName.clear();
    publish(s);
  }
  if (inFlight) {
    auto c = *inFlight;
    co_await c;
  }
  auto cancel = cancelRemoteSession();
  co_await cancel;
  logs::info(kGamestreamClientSessionTag, "GameStream session disconnected");
}

void GameStreamSessionNotifier::dispose() {
  if (gate_.closed()) return;
  if (hasControlPath()) control_.send(gsControlMessage(gsTerminate, nextSequence()), false);
  gate_.close();
  forgetSinks();
  closeLocalResources();
  cancelRemoteSession();
  onStateChanged = nullptr;
}

void GameStreamSessionNotifier::closeLocalResources() {
  control_.close();
  if (statsTimer_) clock_.cancel(statsTimer_);
  statsTimer_ = 0;
  media_.close();
  resetSessionTracking();
}

void GameStreamSessionNotifier::resetSessionTracking() {
  lastDeliveredFrame_ = -1;
  sessionCodec_.reset();
  control_.reset();
  qualityProtocol_ = 1;
  adaptiveResolution_ = false;
  lastCommittedQuality_.reset();
  pendingQualitySequence_.reset();
  decoderReportedSize_ = false;
  resolution_.reset();
  framesReceivedWindow_ = framesDecodedWindow_ = 0;
  latency_.reset();
  lastDecodedIndex_.reset();
  firstFrameLogged_ = false;
  // FEC recoveries count for the notifier's life, across sessions.
  const auto fecRecoveries = counters_.fecRecoveries;
  counters_ = {};
  counters_.fecRecoveries = fecRecoveries;
  media_.reset();  // wipes the media keys
  control_.forgetKey();
}

// ---- set-up requests ----

Future<base::Result<GameStreamSetupReply>> GameStreamSessionNotifier::setupRequest(QString path, std::int64_t timeoutMs,
                                                                                   GameStreamQuery extra) {
  auto self = shared_from_this();
  const auto& e = endpoint_;
  if (e.viewerClientId.isEmpty() || e.hostClientId.isEmpty() || e.launchToken.isEmpty() ||
      e.certificateSha256.isEmpty())
    co_return base::Err("Authenticated GameStream signaling capability is not configured");
  if (wallNowMs(clock_) >= e.expiresAtMs) co_return base::Err("GameStream launch capability expired");
  GameStreamQuery query{{"uniqueid", e.viewerClientId}, {"hostid", e.hostClientId}, {"launch_token", e.launchToken}};
  for (auto& kv : extra) query.push_back(kv);
  if (!e.relaySetupOverSignaling) {
    QString url = "https://" + urlHost(host_) + ":" + QString::number(e.hostNvhttpsPort) + path + "?";
    for (std::size_t i = 0; i < query.size(); ++i) {
      if (i) url += "&";
      url += query[i].first + "=" + QString::fromStdString(web::percent_encode(query[i].second.toStdString()));
    }
    auto get = https_.pinnedGet(url, timeoutMs, endpoint_.certificateSha256);
    co_return co_await get;
  }
  if (!relay_) co_return base::Err("GameStream signaling relay is not available");
  auto ask = relay_(e.hostClientId, path, query, std::chrono::milliseconds(timeoutMs));
  VR_CO_TRY(GameStreamControlResponse answer, ask);
  if (answer.fromId != endpoint_.hostClientId) co_return base::Err("GameStream setup response source mismatch");
  co_return GameStreamSetupReply{static_cast<int>(answer.statusCode), answer.body};
}

struct GameStreamHttps::Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread{[this] {
    pthread_setname_np(pthread_self(), "gamestream-http");
    io.run();
  }};
};

GameStreamHttps::GameStreamHttps() : GameStreamHttps(web::fetch) {}
GameStreamHttps::GameStreamHttps(Fetch fetch) : fetch_(std::move(fetch)), loop_(std::make_unique<Loop>()) {}

// A request still in flight is abandoned: the loop's frames go with it, and its step ends here.
GameStreamHttps::~GameStreamHttps() {
  loop_->work.reset();
  loop_->io.stop();
  loop_->thread.join();
  for (auto& request : inFlight_) request.fail(base::Err(base::ErrorKind::cancelled, "GameStream request cancelled"));
}

Future<base::Result<GameStreamSetupReply>> GameStreamHttps::pinnedGet(const QString& url, std::int64_t timeoutMs,
                                                                      const QString& pin) {
  Promise<base::Result<GameStreamSetupReply>> done;
  struct Outcome {
    base::Result<web::Response> result;
    bool pinAccepted = false;
  };
  web::Request req;
  req.url = url.toStdString();
  req.timeout = std::chrono::milliseconds(timeoutMs);
  req.connect_timeout = std::chrono::milliseconds(timeoutMs);
  req.max_redirects = 0;
  req.max_body = static_cast<std::size_t>(kMaxGameStreamBodyBytes);
  req.headers.push_back({"accept", "application/xml", false});
  auto outcome = std::make_shared<Outcome>();
  // The system's verdict is not trusted: only a certificate it rejects, whose DER matches the
  // pin, is accepted; one it trusts by itself fails below.
  req.tls_verify = [outcome, pin](bool trusted, std::string_view der) {
    if (trusted) return true;
    if (gsPinMatchesDer(pin, QByteArrayView(der.data(), static_cast<qsizetype>(der.size())))) {
      outcome->pinAccepted = true;
      return true;
    }
    return false;
  };
  std::erase_if(inFlight_, [](const auto& request) { return request.done(); });
  inFlight_.push_back(done);
  boost::asio::co_spawn(
      loop_->io, fetch_(std::move(req)), [outcome, done](std::exception_ptr e, base::Result<web::Response> r) mutable {
        // The client reports its failures as results; what it throws still fails the request, by its text.
        outcome->result =
            e ? base::Err("GameStream request failed: " + exceptionMessage(e).value_or("unknown exception"))
              : std::move(r);
        // Read now, not at the start: an application gone meanwhile (the process ending) gets nothing.
        QObject* mainLoop = QCoreApplication::instance();
        if (!mainLoop) return;
        QMetaObject::invokeMethod(
            mainLoop,
            [outcome, done]() mutable {
              if (!outcome->result.ok()) {
                done.resolve(outcome->result.err());
                return;
              }
              QStringDecoder utf8(QStringDecoder::Utf8);
              const auto& body = outcome->result->body;
              QString text = utf8(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
              if (utf8.hasError()) {
                done.resolve(base::Err(base::ErrorKind::invalid_data, "GameStream response is not valid UTF-8"));
                return;
              }
              if (!outcome->pinAccepted) {
                done.resolve(base::Err("GameStream certificate was not validated against the signaling pin"));
                return;
              }
              done.resolve(GameStreamSetupReply{static_cast<int>(outcome->result->status), text});
            },
            Qt::QueuedConnection);
      });
  return done.future();
}

Future<std::optional<ServerInfo>> GameStreamSessionNotifier::getServerInfo() {
  auto self = shared_from_this();
  auto step = setupRequest("/serverinfo", 5000, {});
  const base::Result<GameStreamSetupReply> reply = co_await step;
  auto info = !reply                 ? base::Result<ServerInfo>(reply.err())
              : reply->status != 200 ? base::Result<ServerInfo>(base::Err("HTTP " + std::to_string(reply->status)))
                                     : ServerInfo::fromXml(reply->body);
  if (!info) {
    logs::warning(kGamestreamClientSessionTag, "Failed to get server info: " + QString::fromStdString(info.error()));
    co_return std::nullopt;
  }
  co_return std::move(info).value();
}

Future<std::optional<std::pair<int, int>>> GameStreamSessionNotifier::hostDesktopSize() {
  auto self = shared_from_this();
  if (gate_.closed()) co_return std::nullopt;
  auto asking = getServerInfo();
  const std::optional<ServerInfo> info = co_await asking;
  co_return info ? info->desktopSize : std::nullopt;
}

Future<std::optional<QString>> GameStreamSessionNotifier::hostEncoderName() {
  auto self = shared_from_this();
  if (gate_.closed()) co_return std::nullopt;
  auto asking = getServerInfo();
  const std::optional<ServerInfo> info = co_await asking;
  co_return info ? std::optional<QString>(info->encoderName) : std::nullopt;
}

// The codec the host streams in; "Failed to launch stream" when the request failed (logged
// here), or the reply's fault.
Future<base::Result<GsVideoCodec>> GameStreamSessionNotifier::launchStream(int width, int height, int fps, int bitrate,
                                                                           GsVideoCodec codec) {
  auto self = shared_from_this();
  const base::Err launchFailed("Failed to launch stream");
  auto step = setupRequest("/launch", 10000, launchQuery(width, height, fps, bitrate, codec));
  const base::Result<GameStreamSetupReply> reply = co_await step;
  if (!reply) {
    logs::error(kGamestreamClientSessionTag, "Launch failed: " + QString::fromStdString(reply.error()));
    co_return launchFailed;
  }
  if (reply->status != 200) {
    logs::warning(kGamestreamClientSessionTag, "Launch failed: " + QString::number(reply->status));
    co_return launchFailed;
  }
  auto read = GameStreamLaunchResponse::fromXml(reply->body, decodable_, codec);
  if (!read) {
    logs::error(kGamestreamClientSessionTag, "Invalid launch response: " + QString::fromStdString(read.error()));
    co_return read.err();
  }
  co_return takeLaunchResponse(std::move(read).value(), codec, width, height, fps);
}

GameStreamQuery GameStreamSessionNotifier::launchQuery(int width, int height, int fps, int bitrate,
                                                       GsVideoCodec codec) const {
  GameStreamQuery extra{{"appid", "1"},
                        {"mode", QString::number(width) + "x" + QString::number(height) + "x" + QString::number(fps)},
                        {"bitrate", QString::number(bitrate)},
                        {"codec", QString::number(gsCodecWireNumber(codec))},
                        {"localAudioPlayMode", "0"},
                        {"surroundAudioInfo", "0"}};
  if (bridge_.hasRecovery()) {
    extra.push_back({"fec", "1"});
    extra.push_back({"fecmb", "1"});
  }
  if (qualityControlVersion() > 1 && adaptiveResolution_) extra.push_back({"qualityprotocol", "2"});
  return extra;
}

// The launch's keys and session taken, the stream's shape published; the codec the host streams in.
GsVideoCodec GameStreamSessionNotifier::takeLaunchResponse(GameStreamLaunchResponse r, GsVideoCodec codec, int width,
                                                           int height, int fps) {
  const int qcv = qualityControlVersion();
  qualityProtocol_ = qcv >= 2 && adaptiveResolution_ && r.codec != GsVideoCodec::av1 && r.qualityProtocol >= 2 ? 2 : 1;
  media_.setKeys(r.keys, r.gameSession);
  r.keys.zeroize();
  const auto& keys = *media_.keys();
  control_.setKey(crypto::control_mac_key(keys.sessionKey, keys.iv));
  const bool inherited = r.codec != codec || (r.width && *r.width != width) || (r.height && *r.height != height) ||
                         (r.fps && *r.fps != fps);
  QString line = "Stream launched successfully with " + gsCodecWireName(r.codec);
  if (r.width) line += " " + QString::number(*r.width) + "x" + QString::number(r.height.value_or(0));
  if (r.fps) line += "@" + QString::number(*r.fps);
  if (r.legacy) line += " (legacy response)";
  if (inherited) line += " (inherited from the active host stream)";
  if (qualityProtocol_ == 2) line += " (quality-control v2)";
  logs::info(kGamestreamClientSessionTag, line);
  if (r.width && r.height) {
    auto s = state_;
    s.width = *r.width;
    s.height = *r.height;
    publish(s);
  }
  if (r.fps) currentFps_ = *r.fps;
  return r.codec;
}

Future<void> GameStreamSessionNotifier::cancelRemoteSession() {
  auto self = shared_from_this();
  const auto& e = endpoint_;
  if (e.viewerClientId.isEmpty() || e.hostClientId.isEmpty() || e.launchToken.isEmpty() ||
      e.certificateSha256.isEmpty())
    co_return;
  auto step = setupRequest("/cancel", 2000, {});
  const base::Result<GameStreamSetupReply> cancelled = co_await step;
  if (!cancelled)
    logs::debug(kGamestreamClientSessionTag,
                "Remote stream cancel failed: " + QString::fromStdString(cancelled.error()));
}

// ---- UDP set-up ----

Future<base::Status> GameStreamSessionNotifier::setupUdpSockets(std::int64_t g) {
  auto self = shared_from_this();
  QHostAddress resolved;
  if (!resolved.setAddress(host_) || resolved.protocol() != QAbstractSocket::IPv4Protocol) {
    auto looking = lookUpIpv4();
    VR_CO_TRY(resolved, looking);
  }
  if (!current(g)) co_return base::ok();
  auto opened = openMediaSockets(g, resolved);
  if (!opened) co_return opened.err();
  const auto [videoBuffer, audioBuffer] = *opened;
  auto hello = awaitControlHello(g);
  VR_CO_TRY_STATUS(hello);
  if (!current(g)) co_return base::ok();
  auto punching = punchMediaPath(g);
  if (!co_await punching) co_return base::ok();
  auto size = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString("system default"); };
  const auto& t = media_.target();
  logs::info(kGamestreamClientSessionTag,
             "UDP sockets initialized (target=" + t.address.toString() + ":" + QString::number(t.videoPort) + "/" +
                 QString::number(t.audioPort) + "/" + QString::number(t.controlPort) +
                 ", receive buffers: video=" + size(videoBuffer) + ", audio=" + size(audioBuffer) + " bytes)");
  co_return base::ok();
}

// The first IPv4 address of the host's name.
Future<base::Result<QHostAddress>> GameStreamSessionNotifier::lookUpIpv4() {
  auto self = shared_from_this();
  Promise<QHostAddress> found;
  QHostInfo::lookupHost(host_, this, [found](const QHostInfo& info) mutable {
    for (const auto& a : info.addresses())
      if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        found.resolve(a);
        return;
      }
    found.resolve(QHostAddress());
  });
  auto step = found.future();
  const QHostAddress resolved = co_await step;
  if (resolved.isNull()) co_return base::Err(("No IPv4 address found for " + host_).toStdString());
  co_return resolved;
}

// The video, audio and control sockets bound and receiving; the video and audio receive buffers
// the system granted.
base::Result<std::pair<std::optional<int>, std::optional<int>>> GameStreamSessionNotifier::openMediaSockets(
    std::int64_t g, const QHostAddress& resolved) {
  VR_TRY(auto video, bindSocket());
  auto videoBuffer = configureReceiveBuffer(*video, 8388608);
  VR_TRY(auto audio, bindSocket());
  auto audioBuffer = configureReceiveBuffer(*audio, 1048576);
  VR_TRY(auto control, bindSocket());
  const GameStreamMediaTarget target = mediaTarget(resolved);
  media_.open(g, std::move(video), std::move(audio), target);
  control_.open(std::move(control), target.address, target.controlPort);
  return std::make_pair(videoBuffer, audioBuffer);
}

// The hello on the control path, acknowledged by the host; ok also once the generation retired.
Future<base::Status> GameStreamSessionNotifier::awaitControlHello(std::int64_t g) {
  auto self = shared_from_this();
  auto [queued, acked] = control_.send(gsControlMessage(gsHello, nextSequence()), true);
  bool ok = false;
  if (acked) {
    // Unacknowledged in time counts as not acknowledged.
    auto wait = withTimeout(clock_, *acked, 2500, "hello");
    const base::Status answered = co_await wait;
    ok = answered.ok();
  }
  if (!current(g)) co_return base::ok();
  if (!ok) co_return base::Err("GameStream authenticated control path was not acknowledged");
  co_return base::ok();
}

// The punches that open the media path, then the first key frame asked for and the punches kept
// up; false once the generation retired.
Future<bool> GameStreamSessionNotifier::punchMediaPath(std::int64_t g) {
  auto self = shared_from_this();
  const QByteArray punch = media_.punchDatagram();
  media_.punchReceiver();
  for (int i = 0; i < 3; ++i) {
    media_.sendPunches(punch);
    if (i < 2) {
      auto pause = gate_.guard(g, delay(clock_, 20));
      if (!co_await pause) co_return false;
    }
  }
  auto settle = gate_.guard(g, delay(clock_, 20));
  if (!co_await settle) co_return false;
  requestIdr("initial media path synchronization");
  media_.keepPunching(g, punch);
  co_return true;
}

// The host's address and ports for the media path: the NVHTTPS port's neighbours, or the relayed
// UDP target when the set-up named one.
GameStreamMediaTarget GameStreamSessionNotifier::mediaTarget(const QHostAddress& resolved) const {
  GameStreamMediaTarget target{resolved};
  const int base = endpoint_.hostNvhttpsPort;
  target.videoPort = static_cast<quint16>(base + 9);
  target.audioPort = static_cast<quint16>(base + 11);
  target.controlPort = static_cast<quint16>(base + 10);
  if (endpoint_.udpTarget) {
    QHostAddress t;
    if (t.setAddress(endpoint_.udpTarget->ipv4Address)) target.address = t;
    target.videoPort = static_cast<quint16>(endpoint_.udpTarget->videoPort);
    target.audioPort = static_cast<quint16>(endpoint_.udpTarget->audioPort);
    target.controlPort = static_cast<quint16>(endpoint_.udpTarget->controlPort);
  }
  return target;
}

// ---- control channel ----

base::Status GameStreamSessionNotifier::handleControlMessage(const QByteArray& m) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(m.constData());
  switch (d[0]) {
    case gsDisplayModes: {
      auto read = gsParseDisplayModes(m);
      if (!read) return read.err();
      auto& a = *read;
      control_.retire(a.sequence, true);
      const auto count = a.modes.size();
      if (onDisplayModes) onDisplayModes(std::move(a.modes), a.current);
      logs::info(kGamestreamClientSessionTag,
                 "Received " + QString::number(count) + " host display modes over GameStream control");
      break;
    }
    case gsDisplayChange: {
      const auto read = gsParseDisplayChange(m);
      if (!read) return read.err();
      const auto& a = *read;
      control_.retire(a.sequence, true);
      if (onDisplayChangeResult) onDisplayChangeResult(a.ok, a.width, a.height);
      logs::info(kGamestreamClientSessionTag,
                 "Host display change result over GameStream: " + QString::number(a.width) + "x" +
                     QString::number(a.height) + " ok=" + trueFalse(a.ok));
      break;
    }
    case gsQualityCommit: return handleQualityCommit(m);
    default: break;
  }
  return base::ok();
}

base::Status GameStreamSessionNotifier::handleQualityCommit(const QByteArray& m) {
  const auto read = GsQualityCommit::fromPacket(m);
  if (!read) return read.err();
  const GsQualityCommit& c = *read;
  control_.retire(c.sequence, true);
  if (c.sequence != 0 && lastCommittedQuality_ && isNewerUint32(*lastCommittedQuality_, c.sequence)) return base::ok();
  if (c.sequence != 0) lastCommittedQuality_ = c.sequence;
  if (!pendingQualitySequence_ || c.sequence == 0 || !isNewerUint32(*pendingQualitySequence_, c.sequence)) {
    if (resolution_) resolution_->commitHeight(static_cast<int>(c.height), clock_.nowMs());
    pendingQualitySequence_.reset();
  }
  if (!decoderReportedSize_) {
    auto s = state_;
    s.width = static_cast<int>(c.width);
    s.height = static_cast<int>(c.height);
    publish(s);
  }
  logs::info(kGamestreamClientSessionTag, "Host committed GameStream quality " + QString::number(c.width) + "x" +
                                              QString::number(c.height) + " (sequence=" + QString::number(c.sequence) +
                                              ")");
  return base::ok();
}

void GameStreamSessionNotifier::startStatistics(std::int64_t g) {
  windowStart_ = counters_;
  windowStartMs_ = clock_.nowMs();
  statsTimer_ = clock_.callLater(1000, this, [this, g] {
    statsTimer_ = 0;
    if (!current(g)) return;
    statisticsTick();
    startStatistics(g);
  });
}

void GameStreamSessionNotifier::statisticsTick() {
  const auto now = clock_.nowMs();
  const auto elapsed = now - windowStartMs_;
  if (elapsed <= 0) return;
  const std::int64_t handoffMaxUs = media_.takeWindow(gameStreamSessionNowUs(clock_));
  const auto& k = counters_;
  const auto& b = windowStart_;
  GsQualityWindow w;
  w.packetsReceived = k.receivedPackets - b.receivedPackets;
  w.packetsLost = k.lostPackets - b.lostPackets;
  w.incompleteFrames = k.incompleteFrames - b.incompleteFrames;
  w.backpressureEvents = k.backpressureEvents - b.backpressureEvents;
  w.framesReceived = framesReceivedWindow_;
  const auto handoffs = k.handoffCount - b.handoffCount;
  const auto latency = latency_.snapshotAndReset();
  w.presentationSkips = latency.lateOutputDrops;
  if (latency.records > 0 || handoffs > 0) {
    const auto total = w.packetsReceived + w.packetsLost;
    const double loss = total > 0 ? static_cast<double>(w.packetsLost) / static_cast<double>(total) : 0.0;
    auto ms = [](double v) { return QString::number(v, 'f', 1); };
    const double handoffAvgMs = handoffs > 0 ? static_cast<double>(k.handoffAgeSumUs - b.handoffAgeSumUs) /
                                                   static_cast<double>(handoffs) / 1000.0
                                             : 0.0;
    logs::info(
        kGamestreamClientSessionTag,
        "GS video: " + QString::number(std::lround(framesDecodedWindow_ * 1000.0 / static_cast<double>(elapsed))) +
            "fps decode=" + ms(latency.decodeMs) + "ms nativeQ=" + ms(latency.queueMs) +
            "ms nativeTotal=" + ms(latency.nativeTotalMs) + "ms dispatch=" + ms(latency.completionDispatchMs) +
            "ms roundTrip=" + ms(latency.roundTripMs) + "ms handoff=" + ms(handoffAvgMs) + "ms/" +
            ms(static_cast<double>(handoffMaxUs) / 1000.0) +
            "ms handoffDrop=" + QString::number(k.handoffDrops - b.handoffDrops) +
            " texPull=" + ms(latency.texturePullMs) + "ms loss=" + QString::number(loss * 100.0, 'f', 2) +
            "% fecFix=" + QString::number(k.fecRecoveries) + " bitrate=" + QString::number(quality_.currentBitrate()) +
            "k/" + QString::number(quality_.ceilingBitrate()) + "k fps=" + QString::number(quality_.currentFps()) +
            "/" + QString::number(quality_.targetFps()) + " presentSkip=" + QString::number(w.presentationSkips) +
            " backpressure=" + QString::number(w.backpressureEvents) + "/" +
            QString::number(quality_.consecutiveBackpressureWindows()));
  }
  if (state_.status == GsSessionStatus::streaming) {
    std::vector<QString> lines;
    for (const auto& r : quality_.tick(w, now, &lines)) sendQualityRequest(r.bitrateKbps, r.fps, std::nullopt);
    for (const auto& l : lines) logs::info(kGamestreamClientSessionTag, l);
    currentBitrate_ = quality_.currentBitrate();
    currentFps_ = quality_.currentFps();
    const bool congested = quality_.congested(w);
    if ((w.framesReceived > 0 || congested) && qualityProtocol_ == 2 && resolution_) {
      if (auto d = resolution_->observe(congested, now)) {
        sendQualityRequest(currentBitrate_, currentFps_, d);
        logs::info(kGamestreamClientSessionTag, "Adaptive resolution: requesting " + QString::number(d->width) + "x" +
                                                    QString::number(d->height) + " (" +
                                                    (d->congestion ? "congestion" : "clean recovery") + ")");
      }
    }
  }
  framesReceivedWindow_ = framesDecodedWindow_ = 0;
}

void GameStreamSessionNotifier::sendQualityRequest(int bitrate, int fps,
                                                   std::optional<GsAdaptiveResolutionDecision> decision) {
  if (!hasControlPath()) return;
  const std::uint32_t seq = nextSequence();
  if (qualityProtocol_ < 2 || !resolution_ || !resolution_->enabled()) {
    QByteArray payload;
    for (int v : {bitrate, fps})
      for (int i = 0; i < 4; ++i) payload.append(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF));
    control_.send(gsControlMessage(gsQualityV1, seq, payload), true);
    logs::info(kGamestreamClientSessionTag,
               "Requested quality change: " + QString::number(bitrate) + "kbps @ " + QString::number(fps) + "fps");
    return;
  }
  const auto size = decision ? *decision
                             : resolution_->dimensionsForHeight(
                                   resolution_->pendingHeight().value_or(resolution_->currentHeight()), false);
  const auto encoded = encodeGameStreamQualityV2Request(bitrate, fps, size.width, size.height, seq);
  if (!encoded) {
    logs::warning(kGamestreamClientSessionTag, "Quality change not sent: " + QString::fromStdString(encoded.error()));
    return;
  }
  const QByteArray& message = *encoded;
  if (decision) pendingQualitySequence_ = seq;
  logs::info(kGamestreamClientSessionTag, "Requested quality change v2: " + QString::number(bitrate) + "kbps @ " +
                                              QString::number(fps) + "fps, " + QString::number(size.width) + "x" +
                                              QString::number(size.height));
  auto [queued, acked] = control_.send(message, true);
  if (decision && acked) {
    auto f = *acked;
    const int height = decision->height;
    f.then(gate_.bind([this, seq, height](const base::Status& accepted) {
      if (accepted.ok()) return;
      if (pendingQualitySequence_ == seq) {
        if (resolution_) resolution_->rejectPending(height, clock_.nowMs());
        pendingQualitySequence_.reset();
      }
    }));
  }
}

void GameStreamSessionNotifier::requestIdr(const QString& reason) { control_.requestIdr(reason); }

std::optional<Future<void>> GameStreamSessionNotifier::requestDisplayModes() {
  if (!hasControlPath()) return std::nullopt;
  logs::info(kGamestreamClientSessionTag, "Requested host display modes over GameStream control");
  auto [queued, acked] = control_.send(gsControlMessage(gsDisplayModesRequest, nextSequence()), true);
  if (!acked) return std::nullopt;
  Promise<void> done;
  auto f = *acked;
  f.then([done]() mutable { done.resolve(); });
  return done.future();
}

std::optional<Future<void>> GameStreamSessionNotifier::setHostDisplayResolution(int width, int height) {
  if (!hasControlPath() || width < 1 || width > 65535 || height < 1 || height > 65535) return std::nullopt;
  QByteArray payload(4, Qt::Uninitialized);
  auto* size = reinterpret_cast<std::uint8_t*>(payload.data());
  base::store_le(size, static_cast<std::uint16_t>(width));
  base::store_le(size + 2, static_cast<std::uint16_t>(height));
  logs::info(kGamestreamClientSessionTag, "Requested host display resolution " + QString::number(width) + "x" +
                                              QString::number(height) + " over GameStream control");
  auto [queued, acked] = control_.send(gsControlMessage(gsDisplayResolution, nextSequence(), payload), true);
  if (!acked) return std::nullopt;
  Promise<void> done;
  auto f = *acked;
  f.then([done]() mutable { done.resolve(); });
  return done.future();
}

void GameStreamSessionNotifier::requestQualityChange(int bitrateKbps, int fps, int height) {
  const auto now = clock_.nowMs();
  ceilingBitrate_ = currentBitrate_ = bitrateKbps;
  currentFps_ = targetFps_ = fps;
  quality_.userChange(bitrateKbps, fps, now);
  std::optional<GsAdaptiveResolutionDecision> decision;
  if (resolution_ && resolution_->enabled()) decision = resolution_->requestUserHeight(height, now);
  sendQualityRequest(bitrateKbps, fps, decision);
}

bool GameStreamSessionNotifier::sendInput(GsInputType type, const QVariantMap& fields) {
  if (gate_.closed() || !hasControlPath()) return false;
  const std::uint32_t seq = nextSequence();  // used up even when the event is not sent
  auto payload = gsInputPayload(type, fields);
  if (!payload) return false;
  const bool reliable = gameStreamInputRequiresReliability(type, fields);
  auto [queued, acked] = control_.send(gsControlMessage(gsInput, seq, *payload), reliable,
                                       reliable ? gameStreamReliableInputTarget(type, fields) : std::nullopt);
  return queued;
}

Future<bool> GameStreamSessionNotifier::releaseInput(std::vector<std::pair<int, int>> gamepadButtons,
                                                     std::vector<int> mouseButtons, std::vector<int> keys) {
  auto self = shared_from_this();
  bool all = true;
  std::vector<Future<base::Status>> acks;
  auto send = [&](GsInputType type, const QVariantMap& fields) {
    if (gate_.closed() || !hasControlPath()) {
      all = false;
      return;
    }
    const std::uint32_t seq = nextSequence();
    auto payload = gsInputPayload(type, fields);
    if (!payload) {
      all = false;
      return;
    }
    auto [queued, acked] =
        control_.send(gsControlMessage(gsInput, seq, *payload), true, gameStreamReliableInputTarget(type, fields));
    if (!queued) all = false;
    if (acked) acks.push_back(*acked);
  };
  for (int b : mouseButtons) send(GsInputType::mouseButton, {{"button", b}, {"pressed", false}});
  for (int k : keys) send(GsInputType::keyUp, {{"keyCode", k}, {"modifiers", 0}});
  for (auto [pad, button] : gamepadButtons)
    send(GsInputType::gamepadState,
         {{"eventType", "button"}, {"gamepadId", pad}, {"button", button}, {"pressed", false}});
  if (acks.empty()) co_return all;
  auto results = std::make_shared<std::vector<bool>>();
  std::vector<Future<void>> settled;
  for (auto& a : acks) {
    Promise<void> p;
    a.then([p, results](const base::Status& acked) mutable {
      results->push_back(acked.ok());
      p.resolve();
    });
    settled.push_back(p.future());
  }
  auto everything = whenAllSettled(std::move(settled));
  // Not all acknowledged in time counts as not acknowledged.
  auto bounded = withTimeout(clock_, everything, 2500, "release not acknowledged");
  const base::Status inTime = co_await bounded;
  const bool acked = inTime.ok() && std::all_of(results->begin(), results->end(), [](bool b) { return b; });
  co_return all&& acked;
}

// ---- decoding ----

void GameStreamSessionNotifier::onFrame(GameStreamMediaFrame f) {
  if (f.keyFrame) control_.cancelDeferredIdr();
  lastDeliveredFrame_ = f.frameIndex;
  ++framesReceivedWindow_;
  if (!sessionCodec_ || !videoSink_) {
    logs::warning(kGamestreamClientSessionTag, "Dropping encoded frame without a configured decoder");
    return;
  }
  ++counters_.assembledFrames;
  if (!firstFrameLogged_) {
    firstFrameLogged_ = true;
    logs::info(kGamestreamClientSessionTag,
               "Assembled first GameStream " + gsVideoCodecName(*sessionCodec_) +
                   " frame (frame=" + QString::number(f.frameIndex) + ", packets=" + QString::number(f.packetCount) +
                   ", bytes=" + QString::number(f.data ? f.data->size() : 0) + ", keyframe=" + trueFalse(f.keyFrame) +
                   (f.viaWorker ? ", isolate=true)" : ")"));
  }
  videoSink_(GsVideoFrame{std::move(f.data), *sessionCodec_, f.frameIndex, f.timestamp, f.keyFrame});
}

void GameStreamSessionNotifier::reportVideoTelemetry(const GameStreamVideoTelemetry& telemetry) {
  if (gate_.closed() || state_.status != GsSessionStatus::streaming) return;
  latency_.record(telemetry);
}

void GameStreamSessionNotifier::reportFrameDecoded(std::int64_t frameIndex) {
  if (gate_.closed() || state_.status != GsSessionStatus::streaming) return;
  if (frameIndex < 0 || frameIndex > 0xFFFFFFFFLL) throw NamedArgumentError("frameIndex", "must fit in 32 bits");
  const auto index = static_cast<std::uint32_t>(frameIndex);
  if (lastDecodedIndex_ && !isNewerUint32(index, *lastDecodedIndex_)) return;
  lastDecodedIndex_ = index;
  ++framesDecodedWindow_;
}

void GameStreamSessionNotifier::reportDecodedDimensions(int width, int height) {
  if (gate_.closed() || state_.status != GsSessionStatus::streaming) return;
  if (width < 1 || width > 65535 || height < 1 || height > 65535) return;
  if (resolution_) resolution_->commitHeight(height, clock_.nowMs());
  pendingQualitySequence_.reset();
  decoderReportedSize_ = true;
  if (state_.width == width && state_.height == height) return;
  auto s = state_;
  s.width = width;
  s.height = height;
  publish(s);
  logs::info(kGamestreamClientSessionTag,
             "Decoder output dimensions changed to " + QString::number(width) + "x" + QString::number(height));
}

void GameStreamSessionNotifier::reportDecoderBackpressure() {
  if (!gate_.closed()) ++counters_.backpressureEvents;
}

}  // namespace app
