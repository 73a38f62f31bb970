#include "connection_manager.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>

#include "async_task.h"
#include "clock.h"
#include "remote_session_service.h"
#include "session_signaling.h"
#include "viewer_context.h"
#include "app_log.h"
#include "messages/app_signaling.h"

namespace app {

namespace {
constexpr const char* kConnectionManagerTag = "ConnectionManager";
// A WebRTC fallback gets the viewer session's own connect limit.
const std::int64_t kFallbackConnectLimitMs = DirectConnectOptions{}.timeoutMs;
constexpr int kHostEncoderAsks = 3;
constexpr std::int64_t kHostEncoderAskGapMs = 1000;

// An attempt that broke on something of ours goes to WebRTC; the reason the viewer sees is the
// same whatever broke.
QString reportConnectionError(const QString& why) {
  logs::error(kConnectionManagerTag, "GameStream connection error: " + why);
  return QStringLiteral("GameStream connection error");
}

// A GameStream session's disconnect once its input release ended (the release reports its own
// failure), as a teardown step.
Future<void> disconnectAfterRelease(Future<bool> release, std::shared_ptr<GameStreamSession> session) {
  auto released = settled(release);
  co_await released;
  auto step = session->disconnect();
  co_await step;
}

// None for "Native" (and any other value): the host's own desktop size.
std::optional<std::pair<int, int>> resolutionFor(const QString& preset) {
  if (preset == "4K") return std::make_pair(3840, 2160);
  if (preset == "1440p") return std::make_pair(2560, 1440);
  if (preset == "1080p") return std::make_pair(1920, 1080);
  if (preset == "720p") return std::make_pair(1280, 720);
  if (preset == "480p") return std::make_pair(854, 480);
  return std::nullopt;
}
}  // namespace

const char* connectionModeName(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::gameStreamDirect: return "gameStreamDirect";
    case ConnectionMode::webrtcP2P: return "webrtcP2P";
    case ConnectionMode::unknown: return "unknown";
  }
  return "unknown";
}

QString GameStreamMediaInfo::label() const {
  return gsVideoCodecName(codec) + " / " + decoderName + " (" + (hardware ? "HW" : "SW") + ")";
}

QString gameStreamFallbackReasonForWire(const QString& reason) {
  static const QRegularExpression spaces("\\s+");
  QString text = QString(reason).replace(spaces, " ").trimmed();
  if (text.isEmpty()) return "GameStream unavailable";
  if (text.size() <= 240) return text;
  return text.left(239) + QChar(0x2026);
}

bool isPublicGameStreamIpv4Host(const QString& host) {
  QHostAddress address;
  static const QRegularExpression dotted("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$");
  if (!dotted.match(host).hasMatch() || !address.setAddress(host) ||
      address.protocol() != QAbstractSocket::IPv4Protocol) {
    return false;
  }
  quint32 v = address.toIPv4Address();
  int a = static_cast<int>(v >> 24);
  int b = static_cast<int>((v >> 16) & 0xff);
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 168) return false;
  if (a >= 224) return false;
  return true;
}

struct ConnectionManagerNotifier::Attempt {
  std::int64_t generation = 0;
  std::shared_ptr<GameStreamSession> session;
  std::shared_ptr<GameStreamVideoAdapter> video;
  std::shared_ptr<GameStreamAudioAdapter> audio;
  std::shared_ptr<RemoteSessionNotifier> companion;
  bool sessionConnected = false;
  bool committed = false;
  std::optional<Promise<std::optional<QString>>> firstFrame;  // none: a frame; a text: decoder failure
  std::uint64_t tickTimer = 0;
  std::int64_t stopwatchStart = 0;
  std::shared_ptr<GameStreamVideoLivenessTracker> firstTracker;
};

ConnectionManagerNotifier::ConnectionManagerNotifier(ViewerContext& context, SessionLookup sessions)
    : context_(context),
      sessions_(std::move(sessions)),
      gameStreamInput_(std::make_shared<GameStreamInput>(context.clock)) {}

ConnectionManagerNotifier::~ConnectionManagerNotifier() {
  if (livenessTimer_ != 0) context_.clock.cancel(livenessTimer_);
  if (fallbackLimitTimer_ != 0) context_.clock.cancel(fallbackLimitTimer_);
}

void ConnectionManagerNotifier::setState(ConnectionState s) {
  state_ = std::move(s);
  // Announced after the close too: the last state of a teardown reaches its watchers.
  postMicrotask(gate_.bindPresent([this] { emit stateChanged(); }));
}

// The state after a teardown: not connected, surface, media and display modes cleared, no error.
ConnectionState ConnectionManagerNotifier::clearedState() const {
  ConnectionState s = state_;
  s.isConnected = false;
  s.errorMessage.reset();
  s.videoSurface.reset();
  s.gameStreamMedia.reset();
  s.gameStreamVideoDimensions.reset();
  s.gameStreamDisplayModes.reset();
  s.gameStreamCurrentDisplay.reset();
  return s;
}

std::shared_ptr<GameStreamSession> ConnectionManagerNotifier::inputGameStream() const {
  return state_.mode == ConnectionMode::gameStreamDirect ? session_ : nullptr;
}

RemoteInput& ConnectionManagerNotifier::input(RemoteSessionNotifier& session) {
  const bool committed = state_.phase == ConnectionPhase::gameStreamConnected && gameStreamInput_->session() &&
                         gameStreamInput_->session() == inputGameStream();
  if (committed && info_ && info_->targetId == session.sessionId()) return *gameStreamInput_;
  return session.input();
}

bool ConnectionManagerNotifier::managesSession(const QString& sessionId) const {
  if (!info_ || info_->targetId != sessionId) return false;
  return state_.phase == ConnectionPhase::gameStreamConnecting ||
         state_.phase == ConnectionPhase::gameStreamConnected ||
         state_.phase == ConnectionPhase::webRtcFallbackConnecting;
}

std::optional<QString> ConnectionManagerNotifier::failureFor(const QString& sessionId) const {
  if (state_.phase != ConnectionPhase::failed || !info_ || info_->targetId != sessionId) return std::nullopt;
  return state_.errorMessage;
}

bool ConnectionManagerNotifier::attemptActive(const Attempt& a) const {
  return isCurrent(a.generation) && session_ == a.session && video_ == a.video;
}

// ---- connect ----

Future<bool> ConnectionManagerNotifier::connect(DeviceInfo info, ConnectionMode mode) {
  if (gate_.closed()) return completedFuture(false);
  return singleFlight(*this, &ConnectionManagerNotifier::connectInFlight_,
                      [this, &info, mode] { return connectOnce(std::move(info), mode, gate_.beginGeneration()); });
}

Future<bool> ConnectionManagerNotifier::connectOnce(DeviceInfo info, ConnectionMode mode, std::int64_t g) {
  auto self = shared_from_this();
  if (disconnectInFlight_) {
    auto teardown = settled(*disconnectInFlight_);
    co_await teardown;
  }
  if (!isCurrent(g)) co_return false;
  info_ = info;
  logs::info(kConnectionManagerTag, QString("Connecting with mode: ") + connectionModeName(mode));
  if (mode == ConnectionMode::gameStreamDirect) {
    auto step = connectGameStream(info, g);
    co_return co_await step;
  }
  if (mode == ConnectionMode::webrtcP2P) {
    auto step = connectWebRtc(info, g, std::nullopt, false);
    co_return co_await step;
  }
  if (isCurrent(g)) {
    ConnectionState s = state_;
    s.errorMessage = "Unknown connection mode";
    setState(s);
  }
  co_return false;
}

// How one GameStream attempt ended: connected, retired (a newer attempt or the teardown owns the
// state now), or over to WebRTC for a reason.
struct ConnectionManagerNotifier::AttemptEnd {
  enum class Kind { connected, retired, fallback };
  Kind kind = Kind::retired;
  QString reason;

  static AttemptEnd connected() { return {Kind::connected, {}}; }
  static AttemptEnd retired() { return {Kind::retired, {}}; }
  static AttemptEnd fallback(QString reason) { return {Kind::fallback, std::move(reason)}; }
};

// What an attempt asks of the host; the size may still come from the host's own desktop.
struct ConnectionManagerNotifier::GameStreamPlan {
  ViewerSettings settings;
  bool sizeFromHost = false;
  int width = 1920;
  int height = 1080;
  int fps = 60;
  int bitrate = 0;
  bool isPublic = false;
};

template <class Owns>
auto ConnectionManagerNotifier::attemptGuard(const std::shared_ptr<Attempt>& a, Owns owns) {
  std::weak_ptr<Attempt> wa = a;
  return [this, life = gate_.ticket(a->generation), wa, owns]() -> std::shared_ptr<Attempt> {
    if (!life.current()) return nullptr;
    auto at = wa.lock();
    if (!at || !owns(*this, *at)) return nullptr;
    return at;
  };
}

Future<bool> ConnectionManagerNotifier::connectGameStream(DeviceInfo info, std::int64_t g) {
  auto self = shared_from_this();
  if (!isCurrent(g)) co_return false;
  {
    ConnectionState s = clearedState();
    s.mode = ConnectionMode::gameStreamDirect;
    s.phase = ConnectionPhase::gameStreamConnecting;
    s.gameStreamUsesStunP2P = info.usesStunP2P;
    setState(s);
  }
  GameStreamPlan plan = planGameStream(info);
  auto a = std::make_shared<Attempt>();
  a->generation = g;
  attempt_ = a;
  QString fallbackReason;
  auto attempting = attemptGameStream(a, info, std::move(plan));
  if (base::Result<AttemptEnd> end = co_await attempting; end.ok()) {
    if (end->kind == AttemptEnd::Kind::connected) co_return true;
    if (end->kind == AttemptEnd::Kind::retired) co_return false;
    fallbackReason = end->reason;
  } else {
    fallbackReason = reportConnectionError(errText(end.err()));
  }
  auto step = useWebRtcFallback(a, fallbackReason);
  co_return co_await step;
}

ConnectionManagerNotifier::GameStreamPlan ConnectionManagerNotifier::planGameStream(const DeviceInfo& info) {
  GameStreamPlan plan;
  plan.settings = context_.currentSettings();
  const auto preset = resolutionFor(plan.settings.streamResolution);
  // Without a preset and until the host names its own size, the session's initial size.
  plan.sizeFromHost = !preset;
  if (preset) std::tie(plan.width, plan.height) = *preset;
  plan.fps = std::clamp(plan.settings.streamFps, 1, 240);
  plan.bitrate = std::clamp(plan.settings.bitrate, 1, 200000);
  frameRate_ = plan.fps;
  plan.isPublic =
      info.usesStunP2P || (info.udpTarget ? isPublicGameStreamIpv4Host(info.udpTarget->ipv4Address)
                                          : (info.hostAddress && isPublicGameStreamIpv4Host(*info.hostAddress)));
  return plan;
}

Future<base::Result<ConnectionManagerNotifier::AttemptEnd>> ConnectionManagerNotifier::attemptGameStream(
    std::shared_ptr<Attempt> a, DeviceInfo info, GameStreamPlan plan) {
  auto self = shared_from_this();
  auto preparing = prepareGameStream(a, info, plan);
  base::Result<std::optional<AttemptEnd>> prepared = co_await preparing;
  if (!prepared.ok()) co_return prepared.err();
  if (*prepared) co_return **prepared;
  auto launching = launchGameStream(a, plan);
  auto launched = co_await launching;
  if (launched) co_return *launched;
  auto waiting = awaitFirstFrame(a, plan.isPublic ? 4 : 8);
  auto firstFrame = co_await waiting;
  if (firstFrame) co_return *firstFrame;
  auto committing = commitGameStreamMedia(a);
  co_return co_await committing;
}

// The session with its endpoint, the size the host names where the plan leaves it to the host,
// and the media of an earlier attempt gone.
Future<base::Result<std::optional<ConnectionManagerNotifier::AttemptEnd>>> ConnectionManagerNotifier::prepareGameStream(
    std::shared_ptr<Attempt> a, const DeviceInfo& info, GameStreamPlan& plan) {
  auto self = shared_from_this();
  const std::int64_t g = a->generation;
  if (base::Status opened = openGameStreamSession(a, info); !opened.ok()) co_return opened.err();
  if (!info.viewerClientId || info.viewerClientId->isEmpty())
    co_return std::optional(AttemptEnd::fallback("No signaling-authorized GameStream identity"));
  if (!info.hostClientId || !info.launchToken || !info.expiresAtMs || !info.certificateSha256)
    co_return std::optional(AttemptEnd::fallback("No authenticated GameStream capability"));
  base::Status endpoint = a->session->setAuthenticatedEndpoint(
      *info.certificateSha256, info.usesStunP2P, *info.expiresAtMs, *info.hostClientId, info.hostPort.value_or(47989),
      *info.launchToken, info.udpTarget, *info.viewerClientId);
  if (!endpoint.ok()) co_return std::optional(AttemptEnd::fallback(reportConnectionError(errText(endpoint.err()))));
  if (!info.targetId.isEmpty() && sessions_) a->companion = sessions_(info.targetId);

  if (plan.sizeFromHost) {
    // The decoder is made for the stream's size before the launch, so the host is asked first.
    auto asking = gate_.guard(g, a->session->hostDesktopSize());
    auto own = co_await asking;
    if (!own) co_return std::optional(AttemptEnd::retired());
    if (*own) std::tie(plan.width, plan.height) = **own;
    logs::info(kConnectionManagerTag, QString("Native GameStream resolution %1x%2 (%3)")
                                          .arg(plan.width)
                                          .arg(plan.height)
                                          .arg(*own ? "the host's desktop" : "the host named no desktop size"));
  }
  if (audio_) {
    auto old = audio_;
    auto disposing = gate_.guard(g, old->dispose());
    if (!co_await disposing) co_return std::optional(AttemptEnd::retired());
    audio_.reset();
    restoreWebRtcAudio();
  }
  if (video_) {
    auto old = video_;
    auto disposing = gate_.guard(g, old->dispose());
    if (!co_await disposing) co_return std::optional(AttemptEnd::retired());
  }
  co_return std::optional<AttemptEnd>();
}

// The decoder for the planned stream, then the host's launch.
Future<std::optional<ConnectionManagerNotifier::AttemptEnd>> ConnectionManagerNotifier::launchGameStream(
    std::shared_ptr<Attempt> a, const GameStreamPlan& plan) {
  auto self = shared_from_this();
  const std::int64_t g = a->generation;
  auto initializing = gate_.guard(g, startGameStreamVideo(a, plan));
  auto initialized = co_await initializing;
  if (!initialized) co_return co_await retireAttempt(a);
  if (!*initialized) co_return AttemptEnd::fallback("Native GameStream decoder initialization failed");

  auto surface = a->video->surface();
  bool dynamic = surface && surface->dynamicResolutionSupported.value_or(false);
  auto launching = a->session->connect(plan.bitrate, plan.bitrate, plan.settings.preferredCodec, dynamic, plan.fps,
                                       plan.height, plan.width);
  // Kept even when retired: the clean-up disconnects a launched session.
  a->sessionConnected = co_await launching;
  if (!isCurrent(g)) co_return co_await retireAttempt(a);
  if (!a->sessionConnected) {
    QString m = a->session->state().errorMessage.trimmed();
    co_return AttemptEnd::fallback(m.isEmpty() ? QString("GameStream launch failed")
                                               : "GameStream launch failed: " + m);
  }
  co_return std::nullopt;
}

// The launched session's first decoded picture, within waitSeconds.
Future<std::optional<ConnectionManagerNotifier::AttemptEnd>> ConnectionManagerNotifier::awaitFirstFrame(
    std::shared_ptr<Attempt> a, int waitSeconds) {
  auto self = shared_from_this();
  session_ = a->session;
  watchGameStreamState(a);
  a->stopwatchStart = context_.clock.nowMs();
  a->firstTracker = std::make_shared<GameStreamVideoLivenessTracker>();
  a->firstFrame.emplace();
  firstFrameTick(a);
  auto waiting = withTimeout(context_.clock, a->firstFrame->future(), waitSeconds * 1000, "first frame");
  base::Result<std::optional<QString>> first = co_await waiting;
  // The first frame's promise ends with a value or the time limit, never a failure of its own.
  if (!first.ok()) {
    stopFirstFrameRecovery(*a);
    co_return AttemptEnd::fallback(QString("GameStream produced no decoded video within %1 seconds").arg(waitSeconds));
  }
  if (const std::optional<QString>& decoderFailure = *first) {
    stopFirstFrameRecovery(*a);
    co_return AttemptEnd::fallback("Native GameStream decoder failed before first frame: " + *decoderFailure);
  }
  if (!attemptActive(*a)) co_return co_await retireAttempt(a);
  if (!a->video->ready() || !a->video->surface())
    co_return AttemptEnd::fallback("Native GameStream decoder failed before first-frame commit");
  if (!a->session->state().videoCodec)
    co_return AttemptEnd::fallback("GameStream did not publish its negotiated video codec");
  co_return std::nullopt;
}

// Audio where it starts (video and input go on without it), then the attempt's media become the
// manager's.
Future<ConnectionManagerNotifier::AttemptEnd> ConnectionManagerNotifier::commitGameStreamMedia(
    std::shared_ptr<Attempt> a) {
  auto self = shared_from_this();
  auto audioInit = startGameStreamAudio(a);
  bool audioReady = co_await audioInit;
  if (!attemptActive(*a)) co_return co_await retireAttempt(a);
  if (!audioReady) {
    auto failedAudio = a->audio;
    auto step = failedAudio->dispose();
    co_await step;
    if (audio_ == failedAudio) audio_.reset();
    a->audio.reset();
    logs::warning(kConnectionManagerTag,
                  "Native GameStream Opus playback initialization failed; continuing with GameStream video and input");
  }
  if (!a->video->ready() || !a->video->surface())
    co_return AttemptEnd::fallback("Native GameStream decoder failed during media commit");
  commitGameStream(a);
  co_return AttemptEnd::connected();
}

Future<ConnectionManagerNotifier::AttemptEnd> ConnectionManagerNotifier::retireAttempt(std::shared_ptr<Attempt> a) {
  auto self = shared_from_this();
  auto step = cleanUpAttempt(a);
  co_await step;
  co_return AttemptEnd::retired();
}

base::Status ConnectionManagerNotifier::openGameStreamSession(const std::shared_ptr<Attempt>& a,
                                                              const DeviceInfo& info) {
  if (!info.hostAddress) return base::Err("No host address available");
  if (!context_.gameStream) return base::Err("GameStream client is not available");
  a->session = context_.gameStream->session(*info.hostAddress);
  auto sessionGuard =
      attemptGuard(a, [](const ConnectionManagerNotifier& s, const Attempt& at) { return s.session_ == at.session; });
  a->session->onControlLiveness = [this, sessionGuard] {
    if (sessionGuard() && livenessTracker_) livenessTracker_->recordControl(context_.clock.nowMs() - livenessStart_);
  };
  a->session->onDisplayModes = [this, sessionGuard](std::vector<GsHostDisplayMode> modes,
                                                    std::optional<GsHostDisplayMode> current) {
    if (!sessionGuard()) return;
    ConnectionState st = state_;
    st.errorMessage.reset();
    st.gameStreamDisplayModes = std::move(modes);
    st.gameStreamCurrentDisplay = current;
    setState(st);
  };
  a->session->onDisplayChangeResult = [this, sessionGuard](bool success, int w, int h) {
    auto at = sessionGuard();
    if (!at) return;
    if (success) {
      ConnectionState st = state_;
      st.errorMessage.reset();
      st.gameStreamCurrentDisplay = GsHostDisplayMode{w, h, 0};
      setState(st);
    } else {
      at->session->requestDisplayModes();
    }
  };
  return base::ok();
}

Future<bool> ConnectionManagerNotifier::startGameStreamVideo(const std::shared_ptr<Attempt>& a,
                                                             const GameStreamPlan& plan) {
  // Every callback here runs on the loop: the adapter calls them from its steps' continuations
  // (the runner replies on the GUI thread), and the session's frame sink is fed from the
  // reception thread's mailbox, which the loop reads.
  std::weak_ptr<Attempt> wa = a;
  auto sessionGuard =
      attemptGuard(a, [](const ConnectionManagerNotifier& s, const Attempt& at) { return s.session_ == at.session; });
  auto videoGuard =
      attemptGuard(a, [](const ConnectionManagerNotifier& s, const Attempt& at) { return s.video_ == at.video; });
  GameStreamVideoCallbacks vc;
  vc.frameDecoded = [this, wa, sessionGuard, videoGuard](std::int64_t index) {
    auto at = wa.lock();
    if (!at) return;
    at->session->reportFrameDecoded(index);
    if (!sessionGuard() || !videoGuard()) return;
    if (livenessTracker_ && at->committed)
      livenessTracker_->recordDecodedFrame(context_.clock.nowMs() - livenessStart_);
    if (at->firstFrame && !at->firstFrame->done()) {
      stopFirstFrameRecovery(*at);
      at->firstFrame->resolve(std::optional<QString>());
    }
  };
  // Telemetry and backpressure of the attempt's decoder are taken after the close too, while
  // the adapter drains.
  vc.telemetry = gate_.bindPresent([this, wa](const GameStreamVideoTelemetry& t) {
    auto at = wa.lock();
    if (!at) return;
    at->session->reportVideoTelemetry(t);
    if (!t.framePublished) return;
    lastHardware_ = !t.cpuFallback;
    if (at->committed && state_.gameStreamMedia && state_.gameStreamMedia->hardware != !t.cpuFallback) {
      ConnectionState st = state_;
      st.errorMessage.reset();
      st.gameStreamMedia->hardware = !t.cpuFallback;
      setState(st);
    }
  });
  vc.requestKeyFrame = [wa](const QString& reason) {
    if (auto at = wa.lock()) at->session->requestIdr(reason);
  };
  vc.decodedDimensions = [wa](int w, int h) {
    if (auto at = wa.lock()) at->session->reportDecodedDimensions(w, h);
  };
  vc.failed = [this, videoGuard](std::optional<QString> message) {
    auto at = videoGuard();
    if (!at) return;
    QString m = message.value_or("Native video decoder failed");
    logs::warning(kConnectionManagerTag,
                  "Native GameStream decoder failed: " + QString::fromStdString(logs::peerText(m)));
    if (at->firstFrame && !at->firstFrame->done()) at->firstFrame->resolve(std::optional<QString>(m));
    if (at->committed) scheduleGameStreamFallback(at, m);
  };
  vc.backpressure = gate_.bindPresent([this, wa] {
    auto at = wa.lock();
    if (!at) return;
    logs::warning(kConnectionManagerTag,
                  QString("GameStream decoder backpressure detected; requested %1 FPS, recovering with a fresh IDR")
                      .arg(frameRate_));
    at->session->reportDecoderBackpressure();
  });
  a->video = context_.gameStream->makeVideoAdapter(std::move(vc));
  video_ = a->video;
  auto surfaceReady = [this, wa, sessionGuard, videoGuard](GameStreamVideoSink sink, std::vector<QString> codecs) {
    auto at = wa.lock();
    if (!at) return base::ok();
    return at->session->configureVideoDecoder(
        [this, sessionGuard, videoGuard, sink](const GsVideoFrame& frame) {
          if (sessionGuard() && videoGuard() && livenessTracker_)
            livenessTracker_->recordEncodedFrame(context_.clock.nowMs() - livenessStart_);
          sink(frame);
        },
        std::move(codecs));
  };
  return a->video->initialize(plan.fps, plan.height, plan.width, surfaceReady);
}

Future<bool> ConnectionManagerNotifier::startGameStreamAudio(const std::shared_ptr<Attempt>& a) {
  auto audioGuard = attemptGuard(
      a, [](const ConnectionManagerNotifier& s, const Attempt& at) { return s.audio_ == at.audio && at.audio; });
  GameStreamAudioCallbacks ac;
  ac.firstPacketPlayed = [this, audioGuard] {
    auto at = audioGuard();
    if (!at || !at->companion) return;
    at->companion->setRemoteAudioEnabled(false);
    mutedSession_ = at->companion;
  };
  ac.failed = [this, audioGuard](std::optional<QString> message) {
    auto at = audioGuard();
    if (!at) return;
    logs::warning(kConnectionManagerTag,
                  "GameStream audio failed; keeping video/input active: " +
                      QString::fromStdString(logs::peerText(message.value_or("Native audio decoder failed"))));
    if (at->committed) {
      audio_.reset();
      at->audio.reset();
      restoreWebRtcAudio();
    }
  };
  a->audio = context_.gameStream->makeAudioAdapter(std::move(ac));
  audio_ = a->audio;
  std::weak_ptr<Attempt> wa = a;
  return a->audio->initialize(
      [wa](GameStreamFrameSink sink) {
        if (auto at = wa.lock()) return at->session->configureAudioDecoder(std::move(sink));
        return base::ok();
      },
      [wa] {
        if (auto at = wa.lock()) at->session->clearAudioDecoder();
      });
}

void ConnectionManagerNotifier::commitGameStream(const std::shared_ptr<Attempt>& a) {
  a->committed = true;
  GameStreamSessionState gs = a->session->state();
  ConnectionState s = state_;
  s.errorMessage.reset();
  s.mode = ConnectionMode::gameStreamDirect;
  s.phase = ConnectionPhase::gameStreamConnected;
  s.isConnected = true;
  s.videoSurface = a->video->surface();
  s.gameStreamMedia = GameStreamMediaInfo{*gs.videoCodec, gs.encoderName, context_.gameStream->decoderName(),
                                          lastHardware_.value_or(false)};
  s.gameStreamVideoDimensions = std::make_pair(gs.width, gs.height);
  gameStreamInput_->attach(a->session,
                           s.videoSurface ? QSizeF(s.videoSurface->width, s.videoSurface->height) : QSizeF());
  setState(s);
  if (gs.encoderName.isEmpty()) (void)learnHostEncoder(a);
  QStringList names;
  for (const auto& c : s.videoSurface->supportedCodecs) names << c;
  logs::info(kConnectionManagerTag, "GameStream connection established after native first-frame decode (" +
                                        context_.gameStream->platformName() + "; codecs: " + names.join(",") + ")");
  startLivenessWatch(a);
  if (!a->companion) {
    logs::warning(kConnectionManagerTag,
                  "No WebRTC signaling session id for this GameStream connection; clipboard sync and file transfer "
                  "are unavailable");
  } else {
    companion_ = a->companion;
    a->companion->startCompanionTransport();
  }
}

void ConnectionManagerNotifier::stopFirstFrameRecovery(Attempt& a) {
  if (a.tickTimer != 0) context_.clock.cancel(a.tickTimer);
  a.tickTimer = 0;
  a.firstTracker.reset();
}

void ConnectionManagerNotifier::firstFrameTick(std::shared_ptr<Attempt> a) {
  std::weak_ptr<Attempt> wa = a;
  // The clock drops the tick with its context; it acts after the close too (it stops the
  // recovery of a retired attempt).
  a->tickTimer = context_.clock.callLater(250, this, [this, wa] {
    auto at = wa.lock();
    if (!at) return;
    at->tickTimer = 0;
    if (!attemptActive(*at) || !at->firstFrame || at->firstFrame->done() || !at->firstTracker) {
      stopFirstFrameRecovery(*at);
      return;
    }
    auto action = at->firstTracker->poll(context_.clock.nowMs() - at->stopwatchStart);
    if (action == GameStreamVideoLivenessTracker::Action::requestIdr) {
      at->session->requestIdr("startup video has no decoded frame after 2 seconds");
    } else if (action == GameStreamVideoLivenessTracker::Action::fallback) {
      stopFirstFrameRecovery(*at);
      at->session->requestIdr("startup video still has no decoded frame after bounded recovery");
      return;
    }
    firstFrameTick(at);
  });
}

Future<bool> ConnectionManagerNotifier::useWebRtcFallback(std::shared_ptr<Attempt> a, QString reason) {
  auto self = shared_from_this();
  logs::info(kConnectionManagerTag, reason + "; retaining WebRTC");
  auto step = cleanUpAttempt(a);
  co_await step;
  if (!isCurrent(a->generation) || !info_) co_return false;
  auto connecting = connectWebRtc(*info_, a->generation, reason, true);
  co_return co_await connecting;
}

Future<void> ConnectionManagerNotifier::cleanUpAttempt(std::shared_ptr<Attempt> a) {
  auto self = shared_from_this();
  stopFirstFrameRecovery(*a);
  if (a->session && session_ == a->session) {
    session_.reset();
    if (gameStreamInput_->session() == a->session) gameStreamInput_->detach();
    releaseGameStreamStateWatch();
  }
  if (a->video && video_ == a->video) video_.reset();
  if (a->audio && audio_ == a->audio) audio_.reset();
  if (a->session && a->sessionConnected) {
    auto step = a->session->disconnect();
    co_await step;
  }
  if (a->session) {
    a->session->onControlLiveness = nullptr;
    a->session->onDisplayModes = nullptr;
    a->session->onDisplayChangeResult = nullptr;
  }
  if (a->audio) {
    auto step = a->audio->dispose();
    co_await step;
  }
  if (a->video) {
    auto step = a->video->dispose();
    co_await step;
  }
  if (isCurrent(a->generation)) {
    restoreWebRtcAudio();
    setState(clearedState());
  }
}

Future<bool> ConnectionManagerNotifier::connectWebRtc(DeviceInfo info, std::int64_t g,
                                                      std::optional<QString> fallbackReason, bool requestHostFallback) {
  auto self = shared_from_this();
  if (!isCurrent(g)) co_return false;
  restoreWebRtcAudio();
  {
    ConnectionState s = state_;
    s.errorMessage.reset();
    s.mode = ConnectionMode::webrtcP2P;
    s.phase = ConnectionPhase::webRtcFallbackConnecting;
    s.isConnected = false;
    s.gameStreamMedia.reset();
    s.gameStreamVideoDimensions.reset();
    setState(s);
  }
  logs::info(kConnectionManagerTag, "WebRTC STUN P2P fallback selected (TURN disabled)");
  std::optional<QString> failure;
  std::shared_ptr<RemoteSessionNotifier> session =
      sessions_ && !info.targetId.isEmpty() ? sessions_(info.targetId) : nullptr;
  if (!session) failure = QString("No WebRTC fallback session is available");
  if (session) {
    companion_ = session;
    // The session reports its own failures in its state.
    auto connecting = session->connect();
    co_await connecting;
    if (!isCurrent(g)) co_return false;
    if (requestHostFallback) {
      QString wire = gameStreamFallbackReasonForWire(fallbackReason.value_or(QString()));
      base::Status sent = context_.signalingService().send(signaling::app::viewer_webrtc_fallback(
          info.targetId.toStdString(), wire.toStdString(), info.codec.toStdString()));
      if (!sent.ok()) {
        failure = errText(sent.err());
      } else {
        logs::info(kConnectionManagerTag, "Requested on-demand WebRTC fallback from " + info.targetId + ": " + wire);
        limitWebRtcFallback(g, session, fallbackReason.value_or(QString()));
      }
    }
    if (!failure) co_return true;
  }
  logs::error(kConnectionManagerTag, "WebRTC connection error: " + *failure);
  ConnectionState s = state_;
  s.isConnected = false;
  s.phase = ConnectionPhase::failed;
  s.errorMessage = "WebRTC connection failed: " + *failure;
  setState(s);
  co_return false;
}

// The host may never answer the fallback: without a connection by the limit the connection
// fails with its reason, and the viewer session stops waiting.
void ConnectionManagerNotifier::limitWebRtcFallback(std::int64_t g, std::shared_ptr<RemoteSessionNotifier> session,
                                                    QString reason) {
  if (fallbackLimitTimer_ != 0) context_.clock.cancel(fallbackLimitTimer_);
  std::weak_ptr<RemoteSessionNotifier> ws = session;
  // The clock drops the limit with its context.
  fallbackLimitTimer_ = context_.clock.callLater(kFallbackConnectLimitMs, this, [this, ws, g, reason] {
    fallbackLimitTimer_ = 0;
    auto rs = ws.lock();
    if (!isCurrent(g) || state_.phase != ConnectionPhase::webRtcFallbackConnecting) return;
    if (rs && rs->state().status == SessionStatus::connected) return;
    QString text = QString("WebRTC fallback did not connect within %1 seconds").arg(kFallbackConnectLimitMs / 1000);
    if (!reason.trimmed().isEmpty()) text += " after GameStream failed: " + gameStreamFallbackReasonForWire(reason);
    logs::error(kConnectionManagerTag, text);
    ConnectionState st = state_;
    st.isConnected = false;
    st.phase = ConnectionPhase::failed;
    st.errorMessage = text;
    setState(st);
    if (rs) rs->disconnect();
  });
}

// ---- after the commit ----

void ConnectionManagerNotifier::startLivenessWatch(std::shared_ptr<Attempt> a) {
  stopLivenessWatch();
  livenessTracker_ = std::make_shared<GameStreamVideoLivenessTracker>();
  livenessStart_ = context_.clock.nowMs();
  livenessTick(a, livenessTracker_);
}

void ConnectionManagerNotifier::livenessTick(std::shared_ptr<Attempt> a,
                                             std::shared_ptr<GameStreamVideoLivenessTracker> tracker) {
  std::weak_ptr<Attempt> wa = a;
  std::weak_ptr<GameStreamVideoLivenessTracker> wt = tracker;
  // The clock drops the tick with its context.
  livenessTimer_ = context_.clock.callLater(1000, this, [this, wa, wt] {
    auto at = wa.lock();
    auto t = wt.lock();
    livenessTimer_ = 0;
    if (!at || !t || !attemptActive(*at) || livenessTracker_ != t) return;
    std::int64_t now = context_.clock.nowMs() - livenessStart_;
    auto action = t->poll(now);
    std::int64_t ms = t->silenceAt(now);
    switch (action) {
      case GameStreamVideoLivenessTracker::Action::requestIdr:
        logs::warning(kConnectionManagerTag,
                      QString("GameStream decoded video stalled for %1ms; requesting recovery IDR").arg(ms));
        at->session->requestIdr("decoded video liveness timeout");
        break;
      case GameStreamVideoLivenessTracker::Action::holdStaticFrame:
        logs::info(
            kConnectionManagerTag,
            "GameStream capture is idle while authenticated control remains healthy; retaining the last decoded frame");
        break;
      case GameStreamVideoLivenessTracker::Action::fallback:
        logs::warning(kConnectionManagerTag, QString("GameStream decoded video did not recover after %1ms").arg(ms));
        scheduleGameStreamFallback(at, "GameStream video stalled after bounded IDR recovery");
        return;
      case GameStreamVideoLivenessTracker::Action::none: break;
    }
    livenessTick(at, t);
  });
}

void ConnectionManagerNotifier::stopLivenessWatch() {
  if (livenessTimer_ != 0) context_.clock.cancel(livenessTimer_);
  livenessTimer_ = 0;
  livenessTracker_.reset();
}

void ConnectionManagerNotifier::scheduleGameStreamFallback(std::shared_ptr<Attempt> a, QString reason) {
  if (!attemptActive(*a) || scheduledFallback_) return;
  Promise<void> done;
  scheduledFallback_ = done.future();
  // From a timer, never inside the adapter's callback. Its end is taken after the close too
  // (the fallback's own step retires itself); only this manager waits for `done`.
  context_.clock.callLater(0, nullptr, gate_.bindPresent([this, a, reason, done]() mutable {
    auto run = runScheduledFallback(a, reason);
    run.then(gate_.bindPresent([this, done]() mutable {
      done.resolve();
      if (scheduledFallback_ && scheduledFallback_->sameAs(done.future())) scheduledFallback_.reset();
    }));
  }));
}

Future<void> ConnectionManagerNotifier::runScheduledFallback(std::shared_ptr<Attempt> a, QString reason) {
  auto self = shared_from_this();
  if (!attemptActive(*a)) co_return;
  auto session = a->session;
  auto release = gameStreamInput_->releaseForGood(session);
  gameStreamInput_->detach();
  session_.reset();
  releaseGameStreamStateWatch();
  auto video = a->video;
  auto audio = a->audio;
  video_.reset();
  if (audio && audio_ == audio) audio_.reset();
  restoreWebRtcAudio();
  ConnectionState s = clearedState();
  s.mode = ConnectionMode::webrtcP2P;
  s.phase = ConnectionPhase::webRtcFallbackConnecting;
  setState(s);
  session->onDisplayModes = nullptr;
  session->onDisplayChangeResult = nullptr;
  logs::warning(kConnectionManagerTag, "Committed GameStream path failed; WebRTC fallback is active: " +
                                           QString::fromStdString(logs::peerText(reason)));
  {
    auto step = disconnectAfterRelease(release, session);
    co_await step;
  }
  if (audio) {
    auto step = audio->dispose();
    co_await step;
  }
  if (video) {
    auto step = video->dispose();
    co_await step;
  }
  if (isCurrent(a->generation) && info_) {
    auto step = connectWebRtc(*info_, a->generation, reason, true);
    co_await step;
  }
}

void ConnectionManagerNotifier::watchGameStreamState(std::shared_ptr<Attempt> a) {
  releaseGameStreamStateWatch();
  stateWatch_ = true;
  auto watching = attemptGuard(a, [](const ConnectionManagerNotifier& s, const Attempt& at) {
    return s.stateWatch_ && s.session_ == at.session;
  });
  auto check = [this, watching] {
    auto at = watching();
    if (!at) return;
    GameStreamSessionState st = at->session->state();
    if (st.status != GsSessionStatus::streaming || st.width <= 0 || st.height <= 0) return;
    auto dims = std::make_pair(st.width, st.height);
    if (state_.gameStreamVideoDimensions == dims) return;
    ConnectionState next = state_;
    next.errorMessage.reset();
    next.gameStreamVideoDimensions = dims;
    setState(next);
  };
  a->session->onStateChanged = check;
  check();
}

void ConnectionManagerNotifier::releaseGameStreamStateWatch() {
  stateWatch_ = false;
  stopLivenessWatch();
}

void ConnectionManagerNotifier::restoreWebRtcAudio() {
  if (!mutedSession_) return;
  mutedSession_->setRemoteAudioEnabled(true);
  mutedSession_.reset();
}

// ---- the GameStream route's controls ----

bool ConnectionManagerNotifier::requestHostDisplayModes() {
  auto gs = inputGameStream();
  return gs && gs->requestDisplayModes().has_value();
}

bool ConnectionManagerNotifier::setGameStreamHostDisplayResolution(int width, int height) {
  auto gs = inputGameStream();
  if (!gs || !gs->setHostDisplayResolution(width, height)) return false;
  ConnectionState s = state_;
  s.errorMessage.reset();
  s.gameStreamCurrentDisplay = GsHostDisplayMode{width, height, 0};
  setState(s);
  return true;
}

bool ConnectionManagerNotifier::setGameStreamQuality(int bitrateKbps, int fps, int height) {
  auto gs = inputGameStream();
  if (!gs) return false;
  frameRate_ = std::clamp(fps, 1, 240);
  if (video_) video_->updateFrameRate(frameRate_);
  gs->requestQualityChange(std::clamp(bitrateKbps, 1, 200000), frameRate_, height);
  return true;
}

bool ConnectionManagerNotifier::gameStreamDynamicResolutionSupported() const {
  auto gs = inputGameStream();
  return gs && gs->qualityControlVersion() >= 2 && gs->adaptiveResolutionEnabled();
}

// The host names its encoder once its capture runs, which is after the launch's server
// information: it is asked again once the first picture is here, a few times a second apart.
Future<void> ConnectionManagerNotifier::learnHostEncoder(std::shared_ptr<Attempt> a) {
  auto self = shared_from_this();
  const std::int64_t g = a->generation;
  QString named;
  for (int ask = 0; ask < kHostEncoderAsks && named.isEmpty(); ++ask) {
    if (ask > 0) {
      auto pause = gate_.guard(g, delay(context_.clock, kHostEncoderAskGapMs));
      if (!co_await pause) co_return;
    }
    auto asking = gate_.guard(g, a->session->hostEncoderName());
    auto answer = co_await asking;
    if (!answer) co_return;
    named = answer->value_or(QString()).trimmed();
  }
  if (!a->committed || !state_.gameStreamMedia) co_return;
  ConnectionState s = state_;
  s.errorMessage.reset();
  s.gameStreamMedia->encoderName = named;
  s.gameStreamMedia->encoderUnreported = named.isEmpty();
  setState(s);
  if (named.isEmpty())
    logs::info(kConnectionManagerTag, "The host names no encoder");
  else
    logs::info(kConnectionManagerTag, "Host encoder: " + QString::fromStdString(logs::peerText(named)));
}

// ---- teardown ----

Future<void> ConnectionManagerNotifier::disconnect() {
  gate_.invalidate();
  gameStreamInput_->cancelRetry();
  if (fallbackLimitTimer_ != 0) context_.clock.cancel(fallbackLimitTimer_);
  fallbackLimitTimer_ = 0;
  // An attempt waiting for its first frame ends its wait now instead of at its deadline.
  if (attempt_ && attempt_->firstFrame && !attempt_->firstFrame->done()) {
    stopFirstFrameRecovery(*attempt_);
    attempt_->firstFrame->resolve(std::optional<QString>());
  }
  return singleFlight(*this, &ConnectionManagerNotifier::disconnectInFlight_, [this] { return disconnectOnce(); });
}

Future<void> ConnectionManagerNotifier::disconnectOnce() {
  auto self = shared_from_this();
  auto audio = audio_;
  auto video = video_;
  auto session = session_;
  std::optional<Future<bool>> release;
  if (session)
    release = gameStreamInput_->releaseForGood(session);
  else
    gameStreamInput_->forget();
  gameStreamInput_->detach();
  session_.reset();
  releaseGameStreamStateWatch();
  video_.reset();
  audio_.reset();
  frameRate_ = 60;
  auto webrtc = std::move(companion_);
  companion_.reset();
  attempt_.reset();
  if (session) {
    session->onDisplayModes = nullptr;
    session->onDisplayChangeResult = nullptr;
    auto step = disconnectAfterRelease(*release, session);
    co_await step;
  }
  if (webrtc) {
    auto step = webrtc->stopCompanionTransport();
    co_await step;
  }
  if (audio) {
    auto step = audio->dispose();
    co_await step;
  }
  restoreWebRtcAudio();
  if (video) {
    auto step = video->dispose();
    co_await step;
  }
  if (!gate_.closed()) {
    ConnectionState s = clearedState();
    s.mode = ConnectionMode::unknown;
    s.phase = ConnectionPhase::idle;
    setState(s);
  }
}

Future<void> ConnectionManagerNotifier::handleHostDisconnected(const QString& peerId) {
  if (gate_.closed() || !info_ || peerId != info_->targetId || state_.mode != ConnectionMode::gameStreamDirect) {
    return completedFuture();
  }
  logs::warning(kConnectionManagerTag,
                "GameStream host disconnected: " + QString::fromStdString(logs::peerText(peerId)));
  setState(clearedState());
  return disconnect();
}

void ConnectionManagerNotifier::dispose() {
  if (gate_.closed()) return;
  gate_.close();
  disconnect();
}

}  // namespace app
