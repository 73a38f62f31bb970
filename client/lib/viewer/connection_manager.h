// The viewer's one active connection to a host: the GameStream route (committed only after the
// first decoded frame) or the WebRTC session, every GameStream failure ending in the WebRTC
// fallback with one StartWebRtcFallback; the committed route's input (`input()`), and the
// teardown that releases what the GameStream route holds before its session goes.
// Why one class of this size: the route choice, the attempt's media callbacks and liveness ticks
// and the fallback act on one attempt, one generation and one connection state. The callbacks
// write that state (hardware, dimensions, display modes) and end in the fallback, which must see
// the GameStream state as it fails, so a cut there would hand each part most of the manager's
// members. The GameStream input and its ledger are a part of their own (`GameStreamInput`).
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "async_task.h"
#include "gamestream_input.h"
#include "gamestream_session.h"
#include "session_lifecycle.h"

namespace app {

class ViewerContext;
class RemoteInput;
class RemoteSessionNotifier;

enum class ConnectionMode { gameStreamDirect, webrtcP2P, unknown };
enum class ConnectionPhase { idle, gameStreamConnecting, gameStreamConnected, webRtcFallbackConnecting, failed };
const char* connectionModeName(ConnectionMode mode);

struct DeviceInfo {
  std::optional<QString> hostAddress;
  std::optional<int> hostPort;
  std::optional<QString> viewerClientId;
  QString targetId;
  std::optional<QString> hostClientId;
  std::optional<QString> launchToken;
  std::optional<std::int64_t> expiresAtMs;
  std::optional<QString> certificateSha256;
  std::optional<GameStreamUdpTarget> udpTarget;
  bool usesStunP2P = false;
  QString codec = "auto";
};

struct GameStreamMediaInfo {
  GsVideoCodec codec = GsVideoCodec::h264;
  QString encoderName;
  QString decoderName;
  bool hardware = false;
  // The host was asked for its encoder after the stream began and named none.
  bool encoderUnreported = false;
  // Codec, " / ", decoder, " (", "HW" or "SW", ")".
  QString label() const;
};

struct ConnectionState {
  ConnectionMode mode = ConnectionMode::unknown;
  ConnectionPhase phase = ConnectionPhase::idle;
  bool isConnected = false;
  std::optional<QString> errorMessage;
  std::optional<GameStreamVideoSurface> videoSurface;
  std::optional<GameStreamMediaInfo> gameStreamMedia;
  std::optional<std::pair<int, int>> gameStreamVideoDimensions;
  bool gameStreamUsesStunP2P = false;
  std::optional<std::vector<GsHostDisplayMode>> gameStreamDisplayModes;
  std::optional<GsHostDisplayMode> gameStreamCurrentDisplay;
};

// The host's one-line form of a fallback reason: white space runs become one space, at most
// 240 characters (UTF-16 units), a longer text cut to 239 and "…".
QString gameStreamFallbackReasonForWire(const QString& reason);
// The public-IPv4 rule of the route choice; false for none and for anything not IPv4.
bool isPublicGameStreamIpv4Host(const QString& host);

class ConnectionManagerNotifier : public QObject, public std::enable_shared_from_this<ConnectionManagerNotifier> {
  Q_OBJECT

 public:
  using SessionLookup = std::function<std::shared_ptr<RemoteSessionNotifier>(const QString& sessionId)>;
  ConnectionManagerNotifier(ViewerContext& context, SessionLookup sessions);
  ~ConnectionManagerNotifier() override;

  const ConnectionState& state() const { return state_; }
  std::int64_t attemptGeneration() const { return gate_.generation(); }
  int requestedFrameRate() const { return frameRate_; }
  const GameStreamPressedInputLedger& ledger() const { return gameStreamInput_->ledger(); }

  Future<bool> connect(DeviceInfo info, ConnectionMode mode);
  Future<void> disconnect();
  Future<void> handleHostDisconnected(const QString& peerId);
  void dispose();
  bool managesSession(const QString& sessionId) const;
  // Why the connection to this session's host failed, while it stands failed: what its screen
  // shows (a WebRTC fallback that did not connect leaves its viewer session only connecting).
  std::optional<QString> failureFor(const QString& sessionId) const;

  // Where this session's screen sends its input: the GameStream route's once it is committed to
  // the session's host, the session's own input otherwise.
  RemoteInput& input(RemoteSessionNotifier& session);
  // The video view's size, which the GameStream route places positions in.
  void setViewSize(double width, double height) { gameStreamInput_->setViewSize(width, height); }
  // What the GameStream route holds goes up; false (nothing held any more) without that route.
  bool releaseGameStreamInput() { return gameStreamInput_->releaseHeld(); }
  bool requestHostDisplayModes();
  bool setGameStreamHostDisplayResolution(int width, int height);
  bool setGameStreamQuality(int bitrateKbps, int fps, int height);
  bool gameStreamDynamicResolutionSupported() const;

  std::shared_ptr<GameStreamSession> activeGameStream() const { return session_; }

 signals:
  void stateChanged();

 private:
  struct Attempt;
  struct AttemptEnd;
  struct GameStreamPlan;

  bool isCurrent(std::int64_t g) const { return gate_.isCurrent(g); }
  std::shared_ptr<GameStreamSession> inputGameStream() const;
  void setState(ConnectionState s);
  ConnectionState clearedState() const;

  Future<bool> connectOnce(DeviceInfo info, ConnectionMode mode, std::int64_t g);
  // A GameStream attempt, one step per phase; any end but a connection falls back to WebRTC.
  Future<bool> connectGameStream(DeviceInfo info, std::int64_t g);
  GameStreamPlan planGameStream(const DeviceInfo& info);
  Future<base::Result<AttemptEnd>> attemptGameStream(std::shared_ptr<Attempt> a, DeviceInfo info, GameStreamPlan plan);
  // The attempt's phases: each ends it (an end) or lets the next one run (none).
  Future<base::Result<std::optional<AttemptEnd>>> prepareGameStream(std::shared_ptr<Attempt> a, const DeviceInfo& info,
                                                                    GameStreamPlan& plan);
  Future<std::optional<AttemptEnd>> launchGameStream(std::shared_ptr<Attempt> a, const GameStreamPlan& plan);
  Future<std::optional<AttemptEnd>> awaitFirstFrame(std::shared_ptr<Attempt> a, int waitSeconds);
  Future<AttemptEnd> commitGameStreamMedia(std::shared_ptr<Attempt> a);
  Future<AttemptEnd> retireAttempt(std::shared_ptr<Attempt> a);
  base::Status openGameStreamSession(const std::shared_ptr<Attempt>& a, const DeviceInfo& info);
  Future<bool> startGameStreamVideo(const std::shared_ptr<Attempt>& a, const GameStreamPlan& plan);
  Future<bool> startGameStreamAudio(const std::shared_ptr<Attempt>& a);
  void commitGameStream(const std::shared_ptr<Attempt>& a);
  Future<void> learnHostEncoder(std::shared_ptr<Attempt> a);
  // A callback's manager and attempt while the attempt is current and owns the part `owns` names.
  template <class Owns>
  auto attemptGuard(const std::shared_ptr<Attempt>& a, Owns owns);
  Future<bool> connectWebRtc(DeviceInfo info, std::int64_t g, std::optional<QString> fallbackReason,
                             bool requestHostFallback);
  Future<bool> useWebRtcFallback(std::shared_ptr<Attempt> a, QString reason);
  void limitWebRtcFallback(std::int64_t g, std::shared_ptr<RemoteSessionNotifier> session, QString reason);
  Future<void> cleanUpAttempt(std::shared_ptr<Attempt> a);
  bool attemptActive(const Attempt& a) const;
  void stopFirstFrameRecovery(Attempt& a);
  void firstFrameTick(std::shared_ptr<Attempt> a);
  void startLivenessWatch(std::shared_ptr<Attempt> a);
  void stopLivenessWatch();
  void livenessTick(std::shared_ptr<Attempt> a, std::shared_ptr<GameStreamVideoLivenessTracker> tracker);
  void scheduleGameStreamFallback(std::shared_ptr<Attempt> a, QString reason);
  Future<void> runScheduledFallback(std::shared_ptr<Attempt> a, QString reason);
  void watchGameStreamState(std::shared_ptr<Attempt> a);
  void releaseGameStreamStateWatch();
  void restoreWebRtcAudio();

  Future<void> disconnectOnce();

  ViewerContext& context_;
  SessionLookup sessions_;
  ConnectionState state_;
  std::optional<DeviceInfo> info_;
  std::shared_ptr<Attempt> attempt_;  // the latest GameStream attempt; its callbacks hold it weakly
  std::shared_ptr<GameStreamSession> session_;
  std::shared_ptr<GameStreamVideoAdapter> video_;
  std::shared_ptr<GameStreamAudioAdapter> audio_;
  std::shared_ptr<RemoteSessionNotifier> mutedSession_;
  std::shared_ptr<RemoteSessionNotifier> companion_;
  std::optional<Future<bool>> connectInFlight_;
  std::optional<Future<void>> disconnectInFlight_;
  std::optional<Future<void>> scheduledFallback_;
  std::uint64_t livenessTimer_ = 0;
  std::uint64_t fallbackLimitTimer_ = 0;
  std::shared_ptr<GameStreamVideoLivenessTracker> livenessTracker_;
  std::int64_t livenessStart_ = 0;
  bool stateWatch_ = false;
  SessionLifecycleGate gate_;  // closed once disposed
  int frameRate_ = 60;
  std::shared_ptr<GameStreamInput> gameStreamInput_;
  std::optional<bool> lastHardware_;
};

}  // namespace app
