#include "remote_session_service.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

#include "playback/remote_media.h"
#include "messages/app_signaling.h"

#include <atomic>
#include <cmath>

#include "async_task.h"
#include "clock.h"
#include "remote_video_view.h"
#include "connection_manager.h"
#include "connection_service.h"
#include "session_signaling.h"
#include "viewer_context.h"
#include "app_log.h"

namespace app {

namespace {
constexpr const char* kRemoteSessionServiceTag = "RemoteSession";
constexpr std::int64_t kCleanupLimitMs = 5000;
constexpr std::int64_t kStepLimitMs = 10000;
constexpr std::int64_t kChannelCloseMs = 2000;
constexpr std::int64_t kReconnectFirstMs = 5000;
constexpr std::int64_t kReconnectNextMs = 8000;
constexpr std::int64_t kReconnectRequestMs = 7000;

std::atomic<std::int64_t> peersCreated{0};

// Fields of a message payload: absent or null is none; another JSON type fails the message.
base::Result<std::optional<QString>> optText(const messages::Value& o, const char* key) {
  const messages::Value* v = o.find(key);
  if (!v || v->is_null()) return std::optional<QString>();
  if (!v->is_string()) return base::Err(base::ErrorKind::invalid_data, std::string("Field ") + key + " is not a text");
  return std::optional<QString>(QString::fromStdString(v->as_string()));
}
base::Result<std::optional<int>> optInt(const messages::Value& o, const char* key) {
  const messages::Value* v = o.find(key);
  if (!v || v->is_null()) return std::optional<int>();
  constexpr double kLimit = 2147483647.0;
  double d = 0;
  if (v->is_u64())
    d = v->as_u64() > 2147483647u ? kLimit + 1 : static_cast<double>(v->as_u64());
  else if (v->is_i64())
    d = static_cast<double>(v->as_i64());
  else if (v->is_f64())
    d = v->as_f64();
  else
    d = 0.5;
  if (std::floor(d) != d || std::abs(d) > kLimit)
    return base::Err(base::ErrorKind::invalid_data, std::string("Field ") + key + " is not an integer");
  return std::optional<int>(static_cast<int>(d));
}

// The routing fields of an offer or a candidate message, read before anything acts on them.
struct RouteFields {
  std::optional<QString> from, connectionId;
};
base::Result<RouteFields> readRoute(const messages::Value& payload) {
  VR_TRY(auto from, optText(payload, "from_id"));
  VR_TRY(auto connectionId, optText(payload, "connection_id"));
  return RouteFields{std::move(from), std::move(connectionId)};
}
struct CandidateFields {
  std::optional<QString> candidate;
  SessionIceCandidate c;
  RouteFields route;
};
base::Result<CandidateFields> readCandidate(const messages::Value& payload) {
  VR_TRY(auto candidate, optText(payload, "candidate"));
  VR_TRY(auto mid, optText(payload, "sdp_mid"));
  VR_TRY(auto index, optInt(payload, "sdp_m_line_index"));
  RouteFields route;
  VR_TRY(route.connectionId, optText(payload, "connection_id"));
  VR_TRY(route.from, optText(payload, "from_id"));
  SessionIceCandidate c{candidate.value_or(QString()), std::move(mid), index};
  return CandidateFields{std::move(candidate), std::move(c), std::move(route)};
}

std::int64_t residentMb() {
  QFile f("/proc/self/statm");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  QList<QByteArray> fields = f.readAll().split(' ');
  if (fields.size() < 2) return 0;
  return fields[1].toLongLong() * sysconf(_SC_PAGESIZE) / 1048576;
}

const char* sideLabel(bool file) { return file ? "file" : "data"; }

// The stack's tracks decoded into the stream's latest picture (published for the remote
// screen) and played on the default output; each decoded picture is reported to its track.
class RtcRemoteMedia final : public RemoteMediaSink {
 public:
  RtcRemoteMedia(QString sessionId, const QString& hostId, RemotePictures* pictures)
      : sessionId_(std::move(sessionId)),
        pictures_(pictures),
        media_(std::make_unique<playback::RemoteMedia>(hostId.toStdString())) {}
  ~RtcRemoteMedia() override { detachAll(); }
  void attachTrack(const std::shared_ptr<SessionTrack>& track) override {
    auto rtcTrack = track->rtcTrack();
    if (!rtcTrack || !media_) return;
    playback::RemoteStream& stream = media_->add_track(*rtcTrack);
    stream.set_audio_enabled(audioEnabled_);
    if (track->kind() == rtc::MediaKind::Video && pictures_) pictures_->setSlot(sessionId_, stream.shared_pictures());
  }
  void setAudioEnabled(bool enabled) override {
    audioEnabled_ = enabled;
    if (!media_) return;
    for (const auto& id : media_->stream_ids()) {
      if (auto* stream = media_->stream(id)) stream->set_audio_enabled(enabled);
    }
  }
  void detachAll() override {
    if (!media_) return;
    if (pictures_) pictures_->clear(sessionId_);
    media_.reset();
  }

 private:
  QString sessionId_;
  RemotePictures* pictures_;
  std::unique_ptr<playback::RemoteMedia> media_;
  bool audioEnabled_ = true;
};
}  // namespace

const char* sessionStatusName(SessionStatus s) {
  switch (s) {
    case SessionStatus::connecting: return "connecting";
    case SessionStatus::connected: return "connected";
    case SessionStatus::reconnecting: return "reconnecting";
    case SessionStatus::disconnected: return "disconnected";
    case SessionStatus::error: return "error";
  }
  return "unknown";
}

std::int64_t RemoteSessionNotifier::peerConnectionsCreated() { return peersCreated.load(); }

RemoteSessionNotifier::RemoteSessionNotifier(QString sessionId, ViewerContext& context)
    : sessionId_(sessionId),
      context_(context),
      binding_(std::move(sessionId)),
      files_(context.clock, [this] { return filePeer_ != nullptr; }),
      clipboardShare_(
          context.clock, [this] { return clipboardPorts(); },
          [this] { return context_.clipboard ? context_.clipboard->get() : nullptr; }),
      reconnect_(context.clock, this, kMaxReconnectAttempts),
      media_(context.clock, this, binding_.hostClientId(), [this]() -> std::unique_ptr<RemoteMediaSink> {
        if (context_.makeMediaSink) return context_.makeMediaSink(sessionId_);
        return std::make_unique<RtcRemoteMedia>(sessionId_, binding_.hostClientId(), context_.pictures);
      }) {
  media_.onVideo = [this](const RemoteMediaStream& stream) {
    // Only the log line asks whether anyone listens.
    if (!listened(&RemoteSessionNotifier::remoteStreamReady))
      logs::warning(kRemoteSessionServiceTag, "onRemoteStream callback is null - video will not render!");
    emit remoteStreamReady(stream);
  };
  input_.onCursorUpdate = [this](const CursorData& c) { cursorSink_(c); };
  input_.onDisplayModes = [this](const std::vector<HostDisplayMode>& modes, std::optional<QSize> current) {
    emit displayModesChanged(modes, current);
  };
  input_.onClipboardFrame = [this](const QString& text) { clipboardShare_.deliver(text); };
  clipboardShare_.onOtherText = [this](const QString& text) { emit inputChannelMessage(text); };
  files_.onChannel = [this](std::shared_ptr<SessionDataChannel> channel) { fileChannelSink_(std::move(channel)); };
}

RemoteSessionNotifier::~RemoteSessionNotifier() {
  gate_.close();
  for (auto id : {statsTimer_, keepaliveTimer_, memTimer_}) {
    if (id != 0) context_.clock.cancel(id);
  }
  QObject::disconnect(clipboardWatch_);
}

SessionSignaling& RemoteSessionNotifier::signaling() const { return context_.signalingService(); }

QString RemoteSessionNotifier::activePeerText(std::int64_t g) const {
  auto host = binding_.hostFor(g);
  return host ? logs::quoted(*host) : QStringLiteral("null");
}

void RemoteSessionNotifier::updateState(SessionStatus status, std::optional<QString> error) {
  if (gate_.closed()) return;
  postMicrotask(gate_.bind([this, status, error] {
    state_.status = status;
    state_.errorMessage = error;
    emit stateChanged();
  }));
}

// ---- connect ----

Future<void> RemoteSessionNotifier::connect() {
  if (gate_.closed()) return completedFuture();
  return singleFlight(*this, &RemoteSessionNotifier::connectInFlight_, [this] {
    std::int64_t g = gate_.beginGeneration();
    incoming_.restart();
    return connectOnce(g);
  });
}

Future<void> RemoteSessionNotifier::connectOnce(std::int64_t g) {
  auto self = shared_from_this();
  logs::info(kRemoteSessionServiceTag, "Connecting to host: " + logs::quoted(binding_.hostClientId()));
  if (!gate_.isCurrent(g)) co_return;
  if (mainPeer_ || filePeer_ || clipboardPeer_) {
    logs::info(kRemoteSessionServiceTag, "Cleaning up existing connection before reconnecting...");
    auto step1 = gate_.guard(
        g, withTimeout(context_.clock, cleanupConnection(), kCleanupLimitMs, "Connection cleanup timed out"));
    std::optional<base::Status> cleaned = co_await step1;
    if (cleaned && !cleaned->ok())
      logs::warning(kRemoteSessionServiceTag, "Connection cleanup before connect failed: " + errText(cleaned->err()));
    if (!cleaned) co_return;
  }
  updateState(SessionStatus::connecting);
  {
    base::Result<bool> created = createPeerConnection(g);
    if (!created.ok()) {
      QString e = errText(created.err());
      logs::error(kRemoteSessionServiceTag, "Failed to connect: " + e);
      updateState(SessionStatus::error, e);
      co_return;
    }
    if (!*created) co_return;
    incoming_.cancel();
    if (!gate_.isCurrent(g)) co_return;
    subscribeSignaling(g);
    auto offers = signaling().consumePendingSdpOffers();
    if (!offers.empty()) {
      logs::info(kRemoteSessionServiceTag, QString("Found %1 pending SDP offer(s), processing now").arg(offers.size()));
      for (const auto& o : offers) {
        if (!gate_.isCurrent(g)) co_return;
        enqueueSignalingMessage(o, g);
      }
    } else {
      logs::info(kRemoteSessionServiceTag, "Waiting for SDP offer from host...");
    }
    auto candidates = signaling().consumePendingIceCandidates();
    if (!candidates.empty()) {
      logs::info(kRemoteSessionServiceTag,
                 QString("Found %1 pending ICE candidates, processing them now").arg(candidates.size()));
      for (const auto& c : candidates) {
        if (!gate_.isCurrent(g)) co_return;
        enqueueSignalingMessage(c, g);
      }
    }
    // The queue reports each message's failure itself and never fails.
    auto step2 = incoming_.drained();
    co_await step2;
  }
}

SessionPeerConfig RemoteSessionNotifier::peerConfig() const {
  SessionPeerConfig config;
  for (const QString& host : context_.currentSettings().stunHosts) {
    config.stunUrls.push_back(("stun:" + host + ":19302").toStdString());
  }
  return config;
}

base::Result<bool> RemoteSessionNotifier::createPeerConnection(std::int64_t g) {
  logs::info(kRemoteSessionServiceTag, "Creating peer connection...");
  SessionPeerConfig config = peerConfig();
  if (!gate_.isCurrent(g)) return false;
  VR_TRY(std::shared_ptr<SessionPeer> peer, context_.peerFactory().create(config));
  if (!gate_.isCurrent(g)) {
    closeAndDisposePeer(peer);
    return false;
  }
  mainPeer_ = peer;
  main_.remoteApplied = false;
  main_.pending.clear();
  std::int64_t n = ++peersCreated;
  logs::info(kRemoteSessionServiceTag, QString("Peer connection #%1 created (rss=%2MB)").arg(n).arg(residentMb()));
  startMemDiag();
  installMainHandlers(g, peer);
  logs::info(kRemoteSessionServiceTag, "Peer connection created");
  return true;
}

bool RemoteSessionNotifier::isCurrentPeer(std::int64_t g, const SessionPeer* peer) const {
  return gate_.isCurrent(g) && mainPeer_.get() == peer;
}

void RemoteSessionNotifier::installMainHandlers(std::int64_t g, const std::shared_ptr<SessionPeer>& peer) {
  const SessionPeer* raw = peer.get();
  peer->onConnectionState = gate_.bind(g, [this, g, raw](rtc::PeerConnectionState s) {
    if (mainPeer_.get() != raw) return;
    logs::info(
        kRemoteSessionServiceTag,
        QString("Connection state: %1").arg(QString::fromUtf8(rtc::to_string(s).data(), rtc::to_string(s).size())));
    switch (s) {
      case rtc::PeerConnectionState::Failed:
        logs::error(kRemoteSessionServiceTag, "Connection failed");
        onConnectionDropped(g);
        break;
      case rtc::PeerConnectionState::Closed: onConnectionDropped(g); break;
      case rtc::PeerConnectionState::Disconnected:
        logs::warning(kRemoteSessionServiceTag, "Disconnected, attempting reconnect...");
        onConnectionDropped(g);
        break;
      case rtc::PeerConnectionState::Connected:
        logs::info(kRemoteSessionServiceTag, "Connected!");
        markConnected();
        break;
      default: break;
    }
  });
  peer->onIceConnectionState = gate_.bind(g, [this, g, raw](rtc::IceConnectionState s) {
    if (mainPeer_.get() != raw) return;
    logs::info(
        kRemoteSessionServiceTag,
        QString("ICE connection state: %1").arg(QString::fromUtf8(rtc::to_string(s).data(), rtc::to_string(s).size())));
    switch (s) {
      case rtc::IceConnectionState::Disconnected:
        logs::warning(kRemoteSessionServiceTag, "ICE Disconnected - attempting reconnect...");
        onConnectionDropped(g);
        break;
      case rtc::IceConnectionState::Closed:
        logs::info(kRemoteSessionServiceTag, "ICE Connection closed");
        onConnectionDropped(g);
        break;
      case rtc::IceConnectionState::Failed:
        logs::error(kRemoteSessionServiceTag, "ICE Connection failed");
        onConnectionDropped(g);
        break;
      case rtc::IceConnectionState::Connected:
      case rtc::IceConnectionState::Completed:
        if (state_.status != SessionStatus::connected) {
          logs::info(kRemoteSessionServiceTag, "ICE Connected - setting status to connected");
          markConnected();
        }
        break;
      default: break;
    }
  });
  peer->onIceGatheringState = gate_.bind(g, [this, raw](rtc::IceGatheringState s) {
    if (mainPeer_.get() != raw) return;
    logs::info(
        kRemoteSessionServiceTag,
        QString("ICE gathering state: %1").arg(QString::fromUtf8(rtc::to_string(s).data(), rtc::to_string(s).size())));
  });
  peer->onIceCandidate = gate_.bind(g, [this, g, raw](std::optional<SessionIceCandidate> c) {
    if (mainPeer_.get() != raw) return;
    if (!c || c->candidate.isEmpty()) return;
    auto target = binding_.hostFor(g);
    if (!target) {
      logs::warning(kRemoteSessionServiceTag,
                    QString("Dropped local ICE while reconnect peer id is not bound (generation=%1)").arg(g));
      return;
    }
    logs::warning(kRemoteSessionServiceTag, "ICE candidate for " + logs::quoted(*target) + ": " + c->candidate);
    if (base::Status sent =
            signaling().sendIceCandidate(*target, c->candidate, c->sdpMid, c->sdpMLineIndex, std::nullopt);
        !sent.ok())
      logs::warning(kRemoteSessionServiceTag, "Failed to send ICE candidate: " + errText(sent.err()));
  });
  peer->onDataChannel = gate_.bind(g, [this, raw](std::shared_ptr<SessionDataChannel> channel) {
    if (mainPeer_.get() != raw) return;
    QString label = channel->label();
    logs::info(kRemoteSessionServiceTag,
               "Data channel received: " + logs::quoted(label) + ", state: " +
                   QString::fromUtf8(rtc::to_string(channel->state()).data(), rtc::to_string(channel->state()).size()));
    SessionDataChannel* ch = channel.get();
    if (label == "input-reliable") {
      input_.attachReliable(channel);
      logs::info(kRemoteSessionServiceTag, "Input channel assigned");
      channel->onTextMessage = gate_.bind([this, ch](const QString& text) {
        if (input_.reliable().get() == ch) handleInputChannelMessage(text);
      });
      resetAdaptiveQualityIfAuto();
      applySavedQuality();
      emit inputChannelReady();
    } else if (label == "input-realtime") {
      input_.attachRealtime(channel);
      channel->onStateChange = [](rtc::DataChannelState st) {
        logs::debug(kRemoteSessionServiceTag,
                    QString("Realtime input channel state: %1")
                        .arg(QString::fromUtf8(rtc::to_string(st).data(), rtc::to_string(st).size())));
      };
    } else if (label == "file") {
      files_.assign(channel, false);
    }
  });
  peer->onTrack = gate_.bind(g, [this, g, raw](std::shared_ptr<SessionTrack> track) {
    if (mainPeer_.get() != raw) return;
    handleTrack(g, raw, std::move(track));
  });
}

void RemoteSessionNotifier::handleTrack(std::int64_t g, const SessionPeer* peer, std::shared_ptr<SessionTrack> track) {
  if (isCurrentPeer(g, peer)) media_.addTrack(track);
}

// ---- signaling chain ----

void RemoteSessionNotifier::subscribeSignaling(std::int64_t g) {
  incoming_.subscribe(
      signaling(), gate_.bind(g, [this, g](const messages::Value& message) { enqueueSignalingMessage(message, g); }));
}

// The queued message is handled in the generation it came in, or dropped; the frame holds the
// session until then.
void RemoteSessionNotifier::enqueueSignalingMessage(const messages::Value& message, std::int64_t g) {
  incoming_.enqueue(message, [self = shared_from_this(), g](messages::Value m) -> Future<base::Status> {
    if (!self->gate_.isCurrent(g)) return completedFuture(base::ok());
    return self->handleSignalingMessage(std::move(m), g);
  });
}

Future<base::Status> RemoteSessionNotifier::handleSignalingMessage(messages::Value message, std::int64_t g) {
  auto self = shared_from_this();
  const messages::Value* typeValue = message.find("type");
  if (!typeValue || !typeValue->is_string())
    co_return base::Err(base::ErrorKind::invalid_data, "Message type is not a text");
  QString type = QString::fromStdString(typeValue->as_string());
  const messages::Value* payloadValue = message.find("payload");
  if (payloadValue && !payloadValue->is_object() && !payloadValue->is_null()) {
    co_return base::Err(base::ErrorKind::invalid_data, "Message payload is not an object");
  }
  static const messages::Value kNoFields = messages::Value::object();
  const messages::Value& payload = payloadValue && payloadValue->is_object() ? *payloadValue : kNoFields;
  logs::debug(kRemoteSessionServiceTag, "Received message: " + logs::quoted(type));

  if (type == "SdpOffer") {
    auto routing = routeSdpOffer(payload, g);
    co_return co_await routing;
  } else if (type == "IceCandidate") {
    auto routing = routeIceCandidate(payload, g);
    co_return co_await routing;
  } else if (type == "PeerDisconnected") {
    base::Result<std::optional<QString>> peerField = optText(payload, "peer_id");
    if (!peerField.ok()) co_return peerField.err();
    const std::optional<QString>& peerId = *peerField;
    if (binding_.matches(peerId, g)) {
      logs::info(kRemoteSessionServiceTag, "Host disconnected");
      onConnectionDropped(g);
    } else {
      logs::info(kRemoteSessionServiceTag, "Ignoring disconnect from stale/non-session peer " +
                                               logs::quoted(peerId.value_or("null")) + " (active=" + activePeerText(g) +
                                               ")");
    }
  } else if (type == "RequestLogs") {
    co_return handleLogRequest(payload);
  } else if (type == "Error") {
    co_return handleServerError(payload);
  }
  co_return base::ok();
}

std::optional<RemoteSessionNotifier::Side> RemoteSessionNotifier::sideOf(const std::optional<QString>& connectionId) {
  if (connectionId == QString("data")) return Side::data;
  if (connectionId == QString("file")) return Side::file;
  return std::nullopt;
}

// An offer for the main peer or one of the side transports, from the bound host only.
Future<base::Status> RemoteSessionNotifier::routeSdpOffer(messages::Value payload, std::int64_t g) {
  auto self = shared_from_this();
  base::Result<std::optional<QString>> sdpField = optText(payload, "sdp");
  if (!sdpField.ok()) co_return sdpField.err();
  base::Result<RouteFields> route = readRoute(payload);
  if (!route.ok()) co_return route.err();
  const std::optional<QString>& sdp = *sdpField;
  const std::optional<QString>& from = route->from;
  const std::optional<QString>& connectionId = route->connectionId;
  if (!sdp || !from) co_return base::ok();
  if (auto side = sideOf(connectionId)) {
    const bool isFile = *side == Side::file;
    if (!binding_.matches(from, g)) {
      logs::warning(kRemoteSessionServiceTag, (isFile ? "Dropped file-transport offer from non-session peer "
                                                      : "Dropped companion-transport offer from non-session peer ") +
                                                  logs::quoted(*from));
      co_return base::ok();
    }
    logs::info(kRemoteSessionServiceTag, (isFile ? "Received isolated file-transport SDP offer from "
                                                 : "Received clipboard companion SDP offer from ") +
                                             logs::quoted(*from));
    auto answering = handleSideOffer(*side, *sdp, *from, g);
    co_await answering;
  } else if (mainPeer_) {
    if (binding_.matches(from, g)) {
      logs::info(kRemoteSessionServiceTag, "Received SDP offer from " + logs::quoted(*from));
      auto step6 = handleOffer(*sdp, *from, g);
      co_await step6;
    } else {
      logs::warning(kRemoteSessionServiceTag, "Dropped main offer from stale/non-session peer " + logs::quoted(*from) +
                                                  " (active=" + activePeerText(g) + ")");
    }
  }
  co_return base::ok();
}

// A candidate for the main peer or one of the side transports, from the bound host only.
Future<base::Status> RemoteSessionNotifier::routeIceCandidate(messages::Value payload, std::int64_t g) {
  auto self = shared_from_this();
  logs::warning(kRemoteSessionServiceTag, "Received IceCandidate message from signaling");
  base::Result<CandidateFields> fields = readCandidate(payload);
  if (!fields.ok()) co_return fields.err();
  const std::optional<QString>& candidate = fields->candidate;
  const SessionIceCandidate& c = fields->c;
  const std::optional<QString>& connectionId = fields->route.connectionId;
  const std::optional<QString>& from = fields->route.from;
  if (!candidate) co_return base::ok();
  if (auto side = sideOf(connectionId)) {
    if (binding_.matches(from, g)) {
      auto adding = handleSideIceCandidate(*side, c, g);
      co_await adding;
    } else {
      logs::warning(kRemoteSessionServiceTag,
                    (*side == Side::file ? "Dropped file ICE candidate from non-session peer "
                                         : "Dropped companion ICE candidate from non-session peer ") +
                        logs::quoted(from.value_or("null")));
    }
  } else if (!mainPeer_) {
    logs::warning(kRemoteSessionServiceTag,
                  "ICE candidate before the peer connection exists; not applied: " + logs::quoted(c.candidate));
  } else if (binding_.matches(from, g)) {
    auto step7 = handleIceCandidate(c, g);
    co_await step7;
  } else {
    logs::warning(kRemoteSessionServiceTag, "Dropped main ICE candidate from stale/non-session peer " +
                                                logs::quoted(from.value_or("null")) + " (active=" + activePeerText(g) +
                                                ")");
  }
  co_return base::ok();
}

// A server error: one about a side transport ends only that request; any other is the session's.
base::Status RemoteSessionNotifier::handleLogRequest(const messages::Value& payload) {
  VR_TRY(auto requestId, optText(payload, "request_id"));
  VR_TRY(auto uploadUrl, optText(payload, "upload_url"));
  VR_TRY(auto uploadToken, optText(payload, "upload_token"));
  if (!requestId || !uploadUrl || !uploadToken) return base::ok();
  // Only the server asks for logs: a request a peer relayed carries its sender.
  if (signaling::app::relayed_from_peer(&payload)) {
    logs::warning(kRemoteSessionServiceTag, "Ignored RequestLogs relayed from a peer");
    return base::ok();
  }
  uploadDiagnosticLogs(*requestId, *uploadUrl, *uploadToken);
  return base::ok();
}

void RemoteSessionNotifier::uploadDiagnosticLogs(const QString& requestId, const QString& uploadUrl,
                                                 const QString& uploadToken) {
  if (!context_.uploadDiagnosticLogs) return;
  // Not awaited: the signaling chain goes on while the upload runs.
  context_.uploadDiagnosticLogs(uploadUrl, uploadToken, requestId, [requestId](const std::optional<QString>& failure) {
    if (failure)
      logs::error(kRemoteSessionServiceTag, "Diagnostic log upload failed: " + *failure);
    else
      logs::info(kRemoteSessionServiceTag, "Android diagnostic logs uploaded: " + requestId);
  });
}

base::Status RemoteSessionNotifier::handleServerError(const messages::Value& payload) {
  VR_TRY(auto message, optText(payload, "message"));
  QString lower = message.value_or(QString()).toLower();
  std::optional<QString> side;
  if (lower.contains("startdatatransport"))
    side = "data";
  else if (lower.contains("startfiletransport"))
    side = "file";
  if (!side) {
    logs::error(kRemoteSessionServiceTag, "Server error: " + logs::quoted(message.value_or("")));
    updateState(SessionStatus::error, message.value_or(QString()));
  } else {
    logs::warning(kRemoteSessionServiceTag,
                  "Side-transport signaling error (" + *side + "), contained: " + logs::quoted(message.value_or("")));
    if (*side == "data")
      companionRequested_ = false;
    else
      files_.setRequested(false);
  }
  return base::ok();
}

// ---- offers and candidates ----

Future<void> RemoteSessionNotifier::handleOffer(QString sdp, QString from, std::int64_t g) {
  auto self = shared_from_this();
  std::shared_ptr<SessionPeer> peer = mainPeer_;
  if (!peer || !gate_.isCurrent(g)) co_return;
  auto checkpoint = [this, peer, g] { return gate_.isCurrent(g) && mainPeer_ == peer; };
  auto fail = [this](const QString& e) {
    logs::error(kRemoteSessionServiceTag, "Failed to handle offer: " + e);
    updateState(SessionStatus::error, "Failed to establish connection: " + e);
  };
  if (base::Status safe = checkRemoteSdpForNative(sdp); !safe.ok()) {
    fail(errText(safe.err()));
    co_return;
  }
  logs::info(kRemoteSessionServiceTag, QString("Validated remote SDP offer: chars=%1, lines=%2, media=%3")
                                           .arg(sdp.size())
                                           .arg(sdp.count(u'\n') + 1)
                                           .arg(countRemoteSdpMediaSections(sdp)));
  logs::info(kRemoteSessionServiceTag, "Using host SDP offer unchanged on desktop");
  main_.remoteApplied = false;
  main_.mids = parseIceMediaMids(sdp);
  logs::info(kRemoteSessionServiceTag, "Applying remote SDP offer...");
  auto step8 = withTimeout(context_.clock, peer->setRemoteDescription(rtc::SdpType::Offer, sdp), kStepLimitMs,
                           "Remote SDP offer was not applied within 10 seconds");
  if (base::Status applied = co_await step8; !applied.ok()) {
    fail(errText(applied.err()));
    co_return;
  }
  if (!checkpoint()) co_return;
  logs::info(kRemoteSessionServiceTag, "Remote SDP offer applied");
  auto step9 = flushBufferedCandidates(peer, g);
  co_await step9;
  if (!checkpoint()) co_return;
  logs::info(kRemoteSessionServiceTag, "Creating SDP answer...");
  auto answering = answerAppliedOffer(peer, checkpoint);
  base::Result<std::optional<QString>> answer = co_await answering;
  if (!answer.ok()) {
    fail(errText(answer.err()));
    co_return;
  }
  if (!*answer) co_return;
  if (base::Status sent = signaling().sendSdpAnswer(from, **answer, std::nullopt); !sent.ok()) {
    fail(errText(sent.err()));
    co_return;
  }
  logs::info(kRemoteSessionServiceTag, "SDP answer sent");
}

// The answer to the offer the peer has applied, set as its local description; none once the
// checkpoint says the peer is no longer the one asked.
Future<base::Result<std::optional<QString>>> RemoteSessionNotifier::answerAppliedOffer(
    std::shared_ptr<SessionPeer> peer, std::function<bool()> checkpoint) {
  auto self = shared_from_this();
  auto creating =
      withTimeout(context_.clock, peer->createAnswer(), kStepLimitMs, "SDP answer was not created within 10 seconds");
  base::Result<QString> answer = co_await creating;
  if (!answer.ok()) co_return answer.err();
  if (!checkpoint()) co_return std::optional<QString>();
  auto setting = withTimeout(context_.clock, peer->setLocalDescription(rtc::SdpType::Answer, *answer), kStepLimitMs,
                             "Local SDP answer was not applied within 10 seconds");
  if (base::Status set = co_await setting; !set.ok()) co_return set.err();
  if (!checkpoint()) co_return std::optional<QString>();
  co_return std::optional<QString>(*answer);
}

Future<void> RemoteSessionNotifier::flushBufferedCandidates(std::shared_ptr<SessionPeer> peer, std::int64_t g) {
  auto self = shared_from_this();
  main_.remoteApplied = true;
  if (main_.pending.empty()) co_return;
  std::deque<SessionIceCandidate> copy = std::move(main_.pending);
  main_.pending.clear();
  logs::info(kRemoteSessionServiceTag, QString("Flushing %1 buffered ICE candidate(s)").arg(copy.size()));
  for (const auto& c : copy) {
    if (mainPeer_ != peer || !gate_.isCurrent(g)) co_return;
    auto step12 = addCandidateSafely(peer, c, main_.mids, "buffered main");
    co_await step12;
  }
}

Future<void> RemoteSessionNotifier::handleIceCandidate(SessionIceCandidate c, std::int64_t g) {
  auto self = shared_from_this();
  logs::warning(kRemoteSessionServiceTag,
                "Received remote ICE candidate: " + logs::quoted(c.candidate) +
                    " (mid=" + logs::quoted(c.sdpMid.value_or("null")) +
                    ", index=" + (c.sdpMLineIndex ? QString::number(*c.sdpMLineIndex) : QString("null")) + ")");
  if (!mainPeer_ || !gate_.isCurrent(g)) {
    logs::warning(kRemoteSessionServiceTag, "Cannot add ICE candidate: peerConnection is null");
    co_return;
  }
  if (!main_.remoteApplied) {
    cachePendingIce(main_.pending, std::move(c));
    logs::warning(kRemoteSessionServiceTag, "Buffered ICE candidate (remote description not set yet)");
    co_return;
  }
  auto step13 = addCandidateSafely(mainPeer_, c, main_.mids, "main");
  bool ok = co_await step13;
  if (ok) logs::warning(kRemoteSessionServiceTag, "Added remote ICE candidate successfully");
}

Future<void> RemoteSessionNotifier::handleSideIceCandidate(Side side, SessionIceCandidate c, std::int64_t g) {
  auto self = shared_from_this();
  if (!gate_.isCurrent(g)) co_return;
  bool isFile = side == Side::file;
  Negotiation& n = isFile ? file_ : data_;
  std::shared_ptr<SessionPeer> peer = isFile ? filePeer_ : clipboardPeer_;
  if (!peer || !n.remoteApplied) {
    cachePendingIce(n.pending, std::move(c));
    co_return;
  }
  auto step14 = addCandidateSafely(peer, c, n.mids, sideLabel(isFile));
  co_await step14;
}

void RemoteSessionNotifier::cachePendingIce(std::deque<SessionIceCandidate>& list, SessionIceCandidate c) {
  if (list.size() >= kMaxPendingCandidates) list.pop_front();
  list.push_back(std::move(c));
}

Future<bool> RemoteSessionNotifier::addCandidateSafely(std::shared_ptr<SessionPeer> peer, SessionIceCandidate c,
                                                       IceMediaIds mids, QString label) {
  if (c.candidate.isNull()) {
    logs::warning(kRemoteSessionServiceTag, "Dropped " + label + " ICE candidate with no candidate value");
    co_return false;
  }
  auto normalized = normalizeRemoteIceCandidate(c.candidate, mids, c.sdpMLineIndex, c.sdpMid);
  if (!normalized) {
    logs::warning(kRemoteSessionServiceTag,
                  "Dropped unsafe " + label + " ICE candidate (mid=" + logs::quoted(c.sdpMid.value_or("null")) +
                      ", index=" + (c.sdpMLineIndex ? QString::number(*c.sdpMLineIndex) : QString("null")) + ")");
    co_return false;
  }
  auto step15 =
      peer->addIceCandidate(SessionIceCandidate{normalized->candidate, normalized->sdpMid, normalized->sdpMLineIndex});
  if (base::Status added = co_await step15; !added.ok()) {
    logs::warning(kRemoteSessionServiceTag, "Failed to add " + label + " ICE candidate: " + errText(added.err()));
    co_return false;
  }
  co_return true;
}

Future<void> RemoteSessionNotifier::handleSideOffer(Side side, QString sdp, QString from, std::int64_t g) {
  auto self = shared_from_this();
  if (!gate_.isCurrent(g)) co_return;
  const bool isFile = side == Side::file;
  Negotiation& n = isFile ? file_ : data_;
  std::shared_ptr<SessionPeer>& slot = isFile ? filePeer_ : clipboardPeer_;
  std::shared_ptr<SessionDataChannel> channel = isFile ? files_.channel() : clipboard_;
  if (slot && channel && channel->isOpen()) {
    logs::warning(kRemoteSessionServiceTag,
                  isFile ? "Ignoring duplicate file-transport offer: the existing file transport is open and may be "
                           "carrying a transfer"
                         : "Ignoring duplicate clipboard companion offer: the existing companion transport is open");
    co_return;
  }
  auto giveUp = [this, isFile](const QString& e) {
    if (isFile) {
      files_.setRequested(false);
      logs::error(kRemoteSessionServiceTag, "Failed to negotiate isolated file transport: " + e);
    } else {
      companionRequested_ = false;
      logs::error(kRemoteSessionServiceTag,
                  "Failed to negotiate clipboard companion transport. GameStream video/input is unaffected; clipboard "
                  "stays local.: " +
                      e);
    }
  };
  // The host's side offers are held to the same limits as its main one before anything reads them.
  if (base::Status safe = checkRemoteSdpForNative(sdp); !safe.ok()) {
    giveUp(errText(safe.err()));
    co_return;
  }
  n.remoteApplied = false;
  n.mids = parseIceMediaMids(sdp);
  if (slot) {
    std::shared_ptr<SessionPeer> old = std::move(slot);
    slot.reset();
    auto step16 = gate_.guard(g, closeAndDisposePeer(old));
    if (!co_await step16) co_return;
  }
  // Made right after the GameStream picture's first frame: the stack's start-up, still under way
  // off the loop, is waited for there rather than paid on the loop that takes each frame.
  auto warm = gate_.guard(g, context_.peersWarm());
  if (!co_await warm) co_return;
  base::Result<std::shared_ptr<SessionPeer>> made = context_.peerFactory().create(peerConfig());
  if (!made.ok()) {
    giveUp(errText(made.err()));
    co_return;
  }
  std::shared_ptr<SessionPeer> peer = *made;
  if (!gate_.isCurrent(g)) {
    auto step17 = closeAndDisposePeer(peer);
    co_await step17;
    co_return;
  }
  slot = peer;
  ++peersCreated;
  installSideHandlers(side, peer, from, g);
  auto negotiating = answerSideOffer(side, peer, sdp, from, g);
  if (base::Status answered = co_await negotiating; !answered.ok()) {
    giveUp(errText(answered.err()));
    if (slot == peer) {
      slot.reset();
      closeAndDisposePeer(peer);
    }
  }
}

// A side peer's events count while it is the side's peer in the generation it was made in.
void RemoteSessionNotifier::installSideHandlers(Side side, const std::shared_ptr<SessionPeer>& peer,
                                                const QString& from, std::int64_t g) {
  const bool isFile = side == Side::file;
  const QString connectionId = sideLabel(isFile);
  const SessionPeer* raw = peer.get();
  // Bound to the generation; then the side's peer still the one.
  auto live = [this, raw, isFile] { return (isFile ? filePeer_ : clipboardPeer_).get() == raw; };
  peer->onIceCandidate = gate_.bind(g, [this, live, from, connectionId](std::optional<SessionIceCandidate> c) {
    if (!live() || !c || c->candidate.isEmpty()) return;
    std::optional<QString> mid = c->sdpMid;
    if (!mid || mid->trimmed().isEmpty()) {
      mid = c->sdpMLineIndex ? std::optional<QString>(QString::number(*c->sdpMLineIndex)) : std::nullopt;
    }
    if (!mid) return;
    if (base::Status sent = signaling().sendIceCandidate(from, c->candidate, mid, c->sdpMLineIndex, connectionId);
        !sent.ok())
      logs::warning(kRemoteSessionServiceTag,
                    "Failed to send " + connectionId + " ICE candidate: " + errText(sent.err()));
  });
  peer->onIceConnectionState = gate_.bind(g, [live, isFile](rtc::IceConnectionState st) {
    if (!live()) return;
    QString name = QString::fromUtf8(rtc::to_string(st).data(), rtc::to_string(st).size());
    logs::info(kRemoteSessionServiceTag, (isFile ? "File ICE state: " : "Clipboard companion ICE state: ") + name);
    if (!isFile && st == rtc::IceConnectionState::Failed) {
      logs::warning(kRemoteSessionServiceTag,
                    "Clipboard companion ICE failed (STUN-only, no relay). GameStream video/input is unaffected; "
                    "clipboard stays local.");
    }
  });
  peer->onConnectionState = gate_.bind(g, [live, isFile](rtc::PeerConnectionState st) {
    if (!live()) return;
    QString name = QString::fromUtf8(rtc::to_string(st).data(), rtc::to_string(st).size());
    logs::info(kRemoteSessionServiceTag, (isFile ? "File peer state: " : "Clipboard companion peer state: ") + name);
  });
  peer->onDataChannel = gate_.bind(g, [this, live, isFile](std::shared_ptr<SessionDataChannel> ch) {
    if (!live()) return;
    QString label = ch->label();
    if (isFile && (label == "file" || label == "file-bulk"))
      files_.assign(ch, true);
    else if (!isFile && label == "clipboard")
      assignClipboardChannel(ch);
  });
}

// The host's offer applied to the side peer, the candidates that came first, and the answer.
Future<base::Status> RemoteSessionNotifier::answerSideOffer(Side side, std::shared_ptr<SessionPeer> peer, QString sdp,
                                                            QString from, std::int64_t g) {
  auto self = shared_from_this();
  const bool isFile = side == Side::file;
  const QString connectionId = sideLabel(isFile);
  Negotiation& n = isFile ? file_ : data_;
  auto checkpoint = [this, g, isFile, peer] {
    return gate_.isCurrent(g) && (isFile ? filePeer_ : clipboardPeer_) == peer;
  };
  auto step18 = withTimeout(context_.clock, peer->setRemoteDescription(rtc::SdpType::Offer, sdp), kStepLimitMs,
                            "Remote SDP offer was not applied within 10 seconds");
  if (base::Status applied = co_await step18; !applied.ok()) co_return applied;
  if (!checkpoint()) co_return base::ok();
  n.remoteApplied = true;
  std::deque<SessionIceCandidate> pending = std::move(n.pending);
  n.pending.clear();
  for (const auto& c : pending) {
    if (!checkpoint()) co_return base::ok();
    auto step19 = addCandidateSafely(peer, c, n.mids, connectionId);
    co_await step19;
  }
  if (!checkpoint()) co_return base::ok();
  auto answering = answerAppliedOffer(peer, checkpoint);
  base::Result<std::optional<QString>> answer = co_await answering;
  if (!answer.ok()) co_return answer.err();
  if (!*answer) co_return base::ok();
  if (base::Status sent = signaling().sendSdpAnswer(from, **answer, connectionId); !sent.ok()) co_return sent;
  logs::info(kRemoteSessionServiceTag,
             isFile ? "Isolated file transport answer sent" : "Clipboard companion transport answer sent");
  co_return base::ok();
}

// ---- channels ----

void RemoteSessionNotifier::assignClipboardChannel(const std::shared_ptr<SessionDataChannel>& channel) {
  clipboard_ = channel;
  logs::info(kRemoteSessionServiceTag, "Clipboard companion channel assigned");
  SessionDataChannel* raw = channel.get();
  channel->onTextMessage = gate_.bind([this, raw](const QString& text) {
    if (clipboard_.get() == raw) handleInputChannelMessage(text);
  });
  channel->onStateChange = gate_.bind([this, raw](rtc::DataChannelState st) {
    if (clipboard_.get() != raw) return;
    logs::info(kRemoteSessionServiceTag, "Clipboard companion channel state: " +
                                             QString::fromUtf8(rtc::to_string(st).data(), rtc::to_string(st).size()));
    if (st == rtc::DataChannelState::Open) clipboardShare_.start();
  });
  if (channel->isOpen()) clipboardShare_.start();
}

// ---- drop and reconnect ----

void RemoteSessionNotifier::markConnected() {
  finishReconnect();
  updateState(SessionStatus::connected);
  state_.status = SessionStatus::connected;  // ICE and connection state may both report it in one turn
  startStatsCollection();
}

void RemoteSessionNotifier::onConnectionDropped(std::int64_t g) {
  if (!gate_.isCurrent(g)) return;
  stopTransportPolling();
  if (reconnect_.running()) return;
  if (!reconnect_.deviceId()) {
    updateState(SessionStatus::error, QString("Connection lost"));
    return;
  }
  reconnect_.begin();
  updateState(SessionStatus::reconnecting);
  armReconnectTimer(kReconnectFirstMs, g);
}

void RemoteSessionNotifier::armReconnectTimer(std::int64_t ms, std::int64_t g) {
  reconnect_.arm(ms, gate_.bind([this, g] { attemptReconnect(g); }));
}

Future<void> RemoteSessionNotifier::attemptReconnect(std::int64_t g) {
  if (!reconnect_.running() || !gate_.isCurrent(g)) return completedFuture();
  return singleFlight(*this, &RemoteSessionNotifier::reconnectInFlight_, [this, g] { return runReconnectAttempt(g); });
}

Future<void> RemoteSessionNotifier::runReconnectAttempt(std::int64_t g) {
  auto self = shared_from_this();
  if (!reconnect_.running() || !gate_.isCurrent(g)) co_return;
  if (state_.status == SessionStatus::connected) {
    finishReconnect();
    co_return;
  }
  if (!reconnect_.deviceId()) {
    reconnect_.abandon();
    updateState(SessionStatus::error, QString("Connection lost"));
    co_return;
  }
  const auto attempt = reconnect_.nextAttempt();
  if (!attempt) {
    finishReconnect();
    updateState(SessionStatus::error, QString("Reconnection failed — tap to try again"));
    co_return;
  }
  QString deviceId = *reconnect_.deviceId();
  logs::warning(
      kRemoteSessionServiceTag,
      QString("Reconnect attempt %1/%2 to ").arg(*attempt).arg(kMaxReconnectAttempts) + logs::quoted(deviceId));
  std::int64_t c = gate_.beginGeneration();
  binding_.unbindFor(c);
  incoming_.restart();
  auto step23 =
      gate_.guard(c, withTimeout(context_.clock, cleanupConnection(), kCleanupLimitMs, "Connection cleanup timed out"));
  std::optional<base::Status> cleaned = co_await step23;
  if (cleaned && !cleaned->ok())
    logs::warning(kRemoteSessionServiceTag, "Reconnect cleanup did not finish: " + errText(cleaned->err()));
  if (!cleaned || !reconnect_.running()) co_return;
  updateState(SessionStatus::reconnecting);
  auto requesting = gate_.guard(c, requestReconnect(c, deviceId));
  std::optional<bool> requested = co_await requesting;
  if (!requested || !*requested) co_return;
  if (reconnect_.running() && state_.status != SessionStatus::connected) {
    armReconnectTimer(kReconnectNextMs, c);
  }
}

// A fresh peer and subscription, and the host asked again (the new host id is bound when the
// connect service resolves it). False when the attempt was retired before the request; a failed
// request is logged and the next attempt follows.
Future<bool> RemoteSessionNotifier::requestReconnect(std::int64_t c, QString deviceId) {
  auto self = shared_from_this();
  auto asking = askReconnect(c, deviceId);
  base::Result<bool> asked = co_await asking;
  if (asked.ok()) co_return *asked;
  if (asked.kind() == base::ErrorKind::timed_out)
    logs::warning(kRemoteSessionServiceTag, "Reconnect request timed out: " + errText(asked.err()));
  else
    logs::warning(kRemoteSessionServiceTag, "Reconnect attempt error: " + errText(asked.err()));
  co_return true;
}

Future<base::Result<bool>> RemoteSessionNotifier::askReconnect(std::int64_t c, QString deviceId) {
  auto self = shared_from_this();
  {
    base::Result<bool> created = createPeerConnection(c);
    if (!created.ok()) co_return created.err();
    if (!*created) co_return false;
    if (!gate_.isCurrent(c)) co_return false;
    incoming_.cancel();
    subscribeSignaling(c);
    DirectConnectOptions options;
    options.reuseExistingWebRtcSession = true;
    options.timeoutMs = kReconnectRequestMs;
    options.onHostResolved = gate_.bind(c, [this, c](const QString& hostId) {
      if (binding_.bind(hostId, c)) {
        logs::info(kRemoteSessionServiceTag, "Reconnect signaling peer rebound: " + logs::quoted(sessionId_) + " -> " +
                                                 logs::quoted(hostId) + QString(" (generation=%1)").arg(c));
      }
    });
    QString codec = context_.currentSettings().preferredCodec;
    // The viewer's services give every context the app's connect flow.
    if (!context_.directConnect) co_return base::Err("Reconnect has no connect flow");
    auto step24 = context_.directConnect(deviceId, reconnect_.pin(), codec, options);
    base::Result<QString> resolved = co_await step24;
    if (!resolved.ok()) co_return resolved.err();
    if (gate_.isCurrent(c) && binding_.hostFor(c) != *resolved)
      co_return base::Err("Reconnect host identity was not bound before SDP");
  }
  co_return true;
}

void RemoteSessionNotifier::finishReconnect() { reconnect_.finish(); }

void RemoteSessionNotifier::retryReconnect() {
  if (gate_.closed() || !reconnect_.deviceId() || reconnect_.running()) return;
  reconnect_.begin();
  reconnect_.cancelTimer();
  updateState(SessionStatus::reconnecting);
  armReconnectTimer(0, gate_.generation());
}

void RemoteSessionNotifier::setReconnectInfo(const QString& deviceId, const QString& pin) {
  reconnect_.setTarget(deviceId, pin);
}

// ---- teardown ----

Future<void> RemoteSessionNotifier::cleanupConnection() {
  // Run by the gate, which lives as long as this session: the clean-up starts at once.
  return gate_.runCleanup([this] { return cleanupConnectionOnce(); });
}

Future<void> RemoteSessionNotifier::closeAndDisposePeer(std::shared_ptr<SessionPeer> peer) {
  if (!peer) co_return;
  peer->clearHandlers();
  auto step25 = peer->close();
  co_await step25;
  // Disposal is dropping the last reference once closed.
  peer.reset();
}

Future<void> RemoteSessionNotifier::cleanupConnectionOnce() {
  // The frame holds the session and its transports until the clean-up ends, even when the
  // session is disposed or the disconnect gave up waiting.
  auto self = shared_from_this();
  logs::info(kRemoteSessionServiceTag, "Cleaning up connection resources...");
  emit transportReset();
  stopTransportPolling();
  incoming_.cancel();
  auto closingChannels = closeChannels();
  co_await closingChannels;
  main_.reset();
  file_.reset();
  data_.reset();
  std::shared_ptr<SessionPeer> file = std::move(filePeer_);
  std::shared_ptr<SessionPeer> clip = std::move(clipboardPeer_);
  filePeer_.reset();
  clipboardPeer_.reset();
  auto step28 = closeAndDisposePeer(file);
  co_await step28;
  auto step29 = closeAndDisposePeer(clip);
  co_await step29;
  media_.release();
  std::shared_ptr<SessionPeer> mainPeer = std::move(mainPeer_);
  mainPeer_.reset();
  auto step30 = closeAndDisposePeer(mainPeer);
  co_await step30;
}

// Every channel forgotten at once, then closed together, each within its limit.
Future<void> RemoteSessionNotifier::closeChannels() {
  std::vector<std::pair<QString, std::shared_ptr<SessionDataChannel>>> channels;
  if (input_.reliable()) channels.emplace_back("Input", input_.reliable());
  if (input_.realtime()) channels.emplace_back("Realtime input", input_.realtime());
  if (files_.channel()) channels.emplace_back("File", files_.channel());
  if (clipboard_) channels.emplace_back("Clipboard companion", clipboard_);
  input_.detachChannels();
  files_.reset();
  clipboard_.reset();
  companionRequested_ = false;
  std::vector<Future<void>> closes;
  for (auto& entry : channels) {
    std::shared_ptr<SessionDataChannel> channel = entry.second;
    channel->clearHandlers();
    QString l = entry.first;
    Future<void> closing = channel->close();
    closes.push_back([](Clock& clock, Future<void> f, QString l) -> Future<void> {
      auto step26 = withTimeout(clock, f, kChannelCloseMs, "channel did not close within 2 seconds");
      if (base::Status closed = co_await step26; !closed.ok())
        logs::debug(kRemoteSessionServiceTag, l + " channel close failed or timed out: " + errText(closed.err()));
    }(context_.clock, closing, l));
  }
  auto step27 = whenAllSettled(std::move(closes));
  co_await step27;
}

Future<void> RemoteSessionNotifier::disconnect() {
  return singleFlight(*this, &RemoteSessionNotifier::disconnectInFlight_, [this] { return disconnectOnce(); });
}

Future<void> RemoteSessionNotifier::disconnectOnce() {
  auto self = shared_from_this();
  logs::info(kRemoteSessionServiceTag, "Disconnecting from host: " + logs::quoted(binding_.hostClientId()));
  gate_.invalidate();
  stopMemDiag();
  // A cursor or file channel still arriving on the closing channels reaches no screen.
  cursorSink_.clear();
  fileChannelSink_.clear();
  finishReconnect();
  reconnect_.forgetTarget();
  updateState(SessionStatus::disconnected);
  if (base::Status sent = signaling().sendDisconnect(); !sent.ok())
    logs::debug(kRemoteSessionServiceTag, "Failed to send disconnect signal: " + errText(sent.err()));
  signaling().clearPendingMessages();
  auto step31 = withTimeout(context_.clock, cleanupConnection(), kCleanupLimitMs, "Connection cleanup timed out");
  if (base::Status cleaned = co_await step31; !cleaned.ok()) {
    if (cleaned.kind() == base::ErrorKind::timed_out)
      logs::warning(kRemoteSessionServiceTag, "Connection cleanup timed out");
    else
      logs::warning(kRemoteSessionServiceTag, "Connection cleanup error: " + errText(cleaned.err()));
  }
}

void RemoteSessionNotifier::dispose() {
  if (gate_.closed()) return;
  gate_.close();
  statsGate_.close();
  finishReconnect();
  reconnect_.forgetTarget();
  stopMemDiag();
  releaseClipboardSettingWatch();
  emit transportReset();
  cursorSink_.clear();
  fileChannelSink_.clear();
  input_.dispose();
  media_.close();
  files_.close();
  cleanupConnection();
}

// ---- side transports ----

Future<void> RemoteSessionNotifier::startCompanionTransport() {
  if (gate_.closed()) return completedFuture();
  ViewerSettings settings = context_.currentSettings();
  if (!settings.clipboardSync) {
    logs::info(kRemoteSessionServiceTag, "Clipboard sync disabled in settings; companion deferred");
    if (!clipboardWatch_) {
      clipboardWatch_ = QObject::connect(&context_, &ViewerContext::settingsChanged, this, gate_.bind([this] {
        if (companionRequested_) return;
        if (context_.currentSettings().clipboardSync) {
          releaseClipboardSettingWatch();
          startCompanionTransport();
        }
      }));
    }
    return completedFuture();
  }
  if (companionRequested_ || (clipboard_ && clipboard_->isOpen())) return completedFuture();
  if (!signaling().isConnected()) {
    logs::warning(kRemoteSessionServiceTag,
                  "Clipboard companion not started: signaling is not connected. GameStream video/input is unaffected; "
                  "clipboard stays local.");
    return completedFuture();
  }
  if (gate_.generation() == 0) {
    gate_.beginGeneration();
    incoming_.restart();
  }
  if (!incoming_.subscribed()) subscribeSignaling(gate_.generation());
  companionRequested_ = true;
  if (base::Status asked = signaling().startDataTransport(binding_.hostClientId()); asked.ok()) {
    logs::info(kRemoteSessionServiceTag,
               "Requested clipboard companion transport from " + logs::quoted(binding_.hostClientId()));
  } else {
    companionRequested_ = false;
    logs::error(kRemoteSessionServiceTag,
                "Failed to request clipboard companion transport. GameStream video/input is unaffected; clipboard "
                "stays local.");
  }
  return completedFuture();
}

void RemoteSessionNotifier::releaseClipboardSettingWatch() {
  if (clipboardWatch_) QObject::disconnect(clipboardWatch_);
  clipboardWatch_ = {};
}

Future<void> RemoteSessionNotifier::stopCompanionTransport() {
  auto self = shared_from_this();
  releaseClipboardSettingWatch();
  clipboardShare_.stop();
  companionRequested_ = false;
  data_.reset();
  if (clipboard_) {
    std::shared_ptr<SessionDataChannel> ch = std::move(clipboard_);
    clipboard_.reset();
    ch->clearHandlers();
    auto step32 = withTimeout(context_.clock, ch->close(), kChannelCloseMs, "channel did not close within 2 seconds");
    if (base::Status closed = co_await step32; !closed.ok())
      logs::debug(kRemoteSessionServiceTag, "Clipboard companion channel close failed: " + errText(closed.err()));
  }
  std::shared_ptr<SessionPeer> peer = std::move(clipboardPeer_);
  clipboardPeer_.reset();
  auto step33 = closeAndDisposePeer(peer);
  co_await step33;
}

base::Status RemoteSessionNotifier::startFileTransport() {
  if (gate_.closed()) return base::Err("Remote session is disposed");
  if ((files_.channel() && files_.channel()->isOpen()) || files_.requested()) return base::ok();
  if (!signaling().isConnected()) return base::Err("Signaling is not connected");
  std::int64_t g = gate_.generation();
  if (g == 0) {
    g = gate_.beginGeneration();
    incoming_.restart();
  }
  if (!incoming_.subscribed()) subscribeSignaling(g);
  files_.setRequested(true);
  if (base::Status asked = signaling().startFileTransport(binding_.hostClientId()); !asked.ok()) {
    files_.setRequested(false);
    return asked;
  }
  logs::info(kRemoteSessionServiceTag,
             "Requested on-demand STUN/ICE file transport from " + logs::quoted(binding_.hostClientId()));
  return base::ok();
}

// ---- audio ----

void RemoteSessionNotifier::setRemoteAudioEnabled(bool enabled) { media_.setAudioEnabled(enabled); }

void RemoteSessionNotifier::refreshAudioOutput() { media_.refreshAudio(); }

// ---- timers ----

void RemoteSessionNotifier::startStatsCollection() {
  stopTransportPolling();
  quality_.restartLossCount();
  armStatsTick();
  clipboardShare_.start();
  armKeepalive();
}

// Statistics every second through the single-flight gate (a slow answer skips ticks).
void RemoteSessionNotifier::armStatsTick() {
  statsTimer_ = context_.clock.callLater(1000, this, gate_.bind([this] {
    if (collectStats) {
      auto collect = collectStats;
      statsGate_.run([collect] { return collect(); });
    } else if (mainPeer_) {
      statsGate_.run([self = shared_from_this()] { return self->sampleStats(); });
    }
    armStatsTick();
  }));
}

void RemoteSessionNotifier::armKeepalive() {
  keepaliveTimer_ = context_.clock.callLater(5000, this, gate_.bind([this] {
    if (const auto& reliable = input_.reliable(); reliable && reliable->isOpen()) {
      if (base::Status sent = reliable->sendText(R"({"type":"keepalive"})"); !sent.ok())
        logs::debug(kRemoteSessionServiceTag, "Keepalive send failed: " + errText(sent.err()));
    }
    armKeepalive();
  }));
}

void RemoteSessionNotifier::stopTransportPolling() {
  if (statsTimer_ != 0) context_.clock.cancel(statsTimer_);
  if (keepaliveTimer_ != 0) context_.clock.cancel(keepaliveTimer_);
  statsTimer_ = 0;
  keepaliveTimer_ = 0;
  clipboardShare_.stop();
}

void RemoteSessionNotifier::startMemDiag() {
  if (memTimer_ != 0) return;
  lastRssMb_ = residentMb();
  armMemDiag();
}

void RemoteSessionNotifier::armMemDiag() {
  memTimer_ = context_.clock.callLater(3000, this, gate_.bind([this] {
    std::int64_t now = residentMb();
    double d = static_cast<double>(now - lastRssMb_) / 3.0;
    lastRssMb_ = now;
    if (std::abs(d) >= 5) {
      logs::warning(kRemoteSessionServiceTag, QString("MEM: rss=%1MB (%2%3MB/s), pcCreated=%4, status=%5")
                                                  .arg(now)
                                                  .arg(d >= 0 ? "+" : "")
                                                  .arg(QString::number(d, 'f', 0))
                                                  .arg(peersCreated.load())
                                                  .arg(sessionStatusName(state_.status)));
    } else {
      logs::info(kRemoteSessionServiceTag, QString("MEM: rss=%1MB, pcCreated=%2, status=%3")
                                               .arg(now)
                                               .arg(peersCreated.load())
                                               .arg(sessionStatusName(state_.status)));
    }
    armMemDiag();
  }));
}

void RemoteSessionNotifier::stopMemDiag() {
  if (memTimer_ != 0) context_.clock.cancel(memTimer_);
  memTimer_ = 0;
}

// ---- registry ----

RemoteSessions::RemoteSessions(ViewerContext& context) : context_(context) {}

RemoteSessions::~RemoteSessions() {
  if (manager_) manager_->dispose();
  for (auto& [id, s] : sessions_) s->dispose();
}

std::shared_ptr<ConnectionManagerNotifier> RemoteSessions::connectionManager() {
  if (!manager_) {
    manager_ = std::make_shared<ConnectionManagerNotifier>(context_, [this](const QString& id) { return session(id); });
  }
  return manager_;
}

std::shared_ptr<RemoteSessionNotifier> RemoteSessions::session(const QString& sessionId) {
  auto it = sessions_.find(sessionId);
  if (it != sessions_.end()) return it->second;
  auto s = std::make_shared<RemoteSessionNotifier>(sessionId, context_);
  sessions_.emplace(sessionId, s);
  return s;
}

std::shared_ptr<RemoteSessionNotifier> RemoteSessions::find(const QString& sessionId) const {
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? nullptr : it->second;
}

void RemoteSessions::discard(const QString& sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  it->second->dispose();
  sessions_.erase(it);
}

}  // namespace app
