// The viewer's WebRTC session with one host: the main peer (answerer), the isolated file peer
// and the clipboard companion, the signaling chain that answers the host's offers and applies
// its candidates, reconnection and the bounded teardown. Everything runs on the Qt main loop;
// every asynchronous step carries the generation it started in and stops when it is stale. The
// signaling, input, clipboard, files, media, quality and reconnection parts are its own, each
// testable alone.
// Why one class of this size: the three peers share one generation, one signaling chain and one
// bounded teardown, and each negotiation step reads the others' state; what stands alone is
// already cut out into the parts above.
#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSize>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async_task.h"
#include "ice_candidate_safety.h"
#include "remote_session_clipboard.h"
#include "remote_session_files.h"
#include "remote_session_input.h"
#include "remote_session_media.h"
#include "remote_session_signaling.h"
#include "session_lifecycle.h"
#include "session_peer.h"
#include "session_quality.h"
#include "session_reconnect.h"
#include "messages/value.h"

namespace app {

class ViewerContext;
class SessionSignaling;

enum class SessionStatus { connecting, connected, reconnecting, disconnected, error };
const char* sessionStatusName(SessionStatus s);

struct SessionStats {
  QString resolution;
  QString codec;
  QString encoder;
};

struct SessionState {
  SessionStatus status = SessionStatus::connecting;
  SessionStats stats;
  std::optional<QString> errorMessage;
};

// The one consumer of what the session hands out through a setter: a newer one takes over, and it
// is dropped with its context object, by the session's disconnect and by its dispose().
template <class T>
class SessionSink {
 public:
  void set(QObject* context, std::function<void(T)> sink) {
    context_ = context;
    sink_ = std::move(sink);
  }
  void clear() {
    context_.clear();
    sink_ = nullptr;
  }
  // Only the consumer's own: one that took over since stays.
  void release(const QObject* context) {
    if (context_.data() == context) clear();
  }
  bool isSet() const { return context_ && sink_; }
  void operator()(T value) const {
    if (isSet()) sink_(std::forward<T>(value));
  }

 private:
  QPointer<QObject> context_;
  std::function<void(T)> sink_;
};

class RemoteSessionNotifier : public QObject, public std::enable_shared_from_this<RemoteSessionNotifier> {
  Q_OBJECT

 public:
  static constexpr int kMaxReconnectAttempts = 6;
  static constexpr std::size_t kMaxPendingCandidates = 256;

  RemoteSessionNotifier(QString sessionId, ViewerContext& context);
  ~RemoteSessionNotifier() override;

  const QString& sessionId() const { return sessionId_; }
  const SessionState& state() const { return state_; }
  QString hostId() const { return binding_.hostClientId(); }
  bool disposed() const { return gate_.closed(); }

  Future<void> connect();
  Future<void> disconnect();
  void dispose();
  Future<void> startCompanionTransport();
  Future<void> stopCompanionTransport();
  // Fails "Remote session is disposed" / "Signaling is not connected", or as the send does.
  base::Status startFileTransport();
  void retryReconnect();
  void setReconnectInfo(const QString& deviceId, const QString& pin);
  void setRemoteAudioEnabled(bool enabled);
  bool remoteAudioEnabled() const { return media_.audioEnabled(); }
  void refreshAudioOutput();

  // The host's cursor has one view (the remote screen's cursor), the file channel one user (the
  // session's file transfers, started from the screen or the file browser): each is a setter.
  void setCursorSink(QObject* context, std::function<void(const CursorData&)> sink) {
    cursorSink_.set(context, std::move(sink));
  }
  void setFileChannelSink(QObject* context, std::function<void(std::shared_ptr<SessionDataChannel>)> sink) {
    fileChannelSink_.set(context, std::move(sink));
  }
  void releaseCursorSink(const QObject* context) { cursorSink_.release(context); }
  bool cursorSinkSet() const { return cursorSink_.isSet(); }
  // For the log and the tests, never for what the session does.
  template <class Signal>
  bool listened(Signal signal) const {
    return isSignalConnected(QMetaMethod::fromSignal(signal));
  }

  // One statistics poll (the session statistics code); runs at most once at a time. A port
  // that answers, so not a signal.
  std::function<Future<void>()> collectStats;

  // Input to the host on the WebRTC route (input-reliable, input-realtime) and the host's
  // messages on input-reliable and clipboard: the input part (remote_session_input.h), handed
  // out as it is.
  RemoteSessionInput& input() { return input_; }
  const RemoteSessionInput& input() const { return input_; }
  // These two go on the clipboard companion's channel when input-reliable is not open.
  bool sendCtrlAltDel() { return input_.sendCtrlAltDel(clipboard_); }
  bool sendRestart() { return input_.sendRestart(clipboard_); }
  void handleInputChannelMessage(const QString& text) {
    if (!gate_.closed()) input_.handleMessage(text);
  }

  // Statistics and adaptive quality.
  void sendQualitySettings(int bitrateKbps, int fps, int height, std::optional<int> width = std::nullopt);
  void setAdaptiveQuality();  // turns automatic quality off for the session's life
  bool adaptiveQuality() const { return quality_.automatic(); }
  int qualityPreset() const { return quality_.preset(); }
  void adjustQualityBasedOnStats(double rttMs, double jitterMs, double lossPercent);
  static QString composeCodecLabel(const QString& codec, const QString& decoder);

  // For the screens and tests.
  bool reconnecting() const { return reconnect_.running(); }
  int reconnectAttempts() const { return reconnect_.attempts(); }
  bool reconnectTimerArmed() const { return reconnect_.timerArmed(); }
  std::int64_t generation() const { return gate_.generation(); }
  std::shared_ptr<SessionPeer> mainPeer() const { return mainPeer_; }
  std::shared_ptr<SessionPeer> filePeer() const { return filePeer_; }
  std::shared_ptr<SessionPeer> clipboardPeer() const { return clipboardPeer_; }
  std::shared_ptr<SessionDataChannel> fileChannel() const { return files_.channel(); }
  std::shared_ptr<SessionDataChannel> reliableChannel() const { return input_.reliable(); }
  std::shared_ptr<SessionDataChannel> realtimeChannel() const { return input_.realtime(); }
  std::shared_ptr<SessionDataChannel> clipboardChannel() const { return clipboard_; }
  const std::optional<RemoteMediaStream>& remoteStream() const { return media_.stream(); }
  bool filePeerRequested() const { return files_.requested(); }
  bool companionRequested() const { return companionRequested_; }
  bool clipboardSyncRunning() const { return clipboardShare_.running(); }
  // The clipboard exchange (clipboard_sync.h), made when the sync first starts.
  std::shared_ptr<ClipboardSync> clipboardSyncer() const { return clipboardShare_.exchange(); }
  std::size_t pendingMainCandidates() const { return main_.pending.size(); }
  static std::int64_t peerConnectionsCreated();

 signals:
  void stateChanged();
  // For the remote screen and the file service.
  void remoteStreamReady(const app::RemoteMediaStream& stream);
  void transportReset();
  // Host messages on the input and clipboard channels that no part takes (statistics and the
  // like).
  void inputChannelMessage(const QString& text);
  // The reliable input channel arrived (adaptive quality reset, saved quality applied).
  void inputChannelReady();
  void displayModesChanged(const std::vector<app::HostDisplayMode>& modes, std::optional<QSize> current);

 private:
  // Negotiation state of one of the three peers.
  struct Negotiation {
    bool remoteApplied = false;
    IceMediaIds mids;
    std::deque<SessionIceCandidate> pending;
    void reset() {
      remoteApplied = false;
      mids.clear();
      pending.clear();
    }
  };
  enum class Side { file, data };

  Future<void> connectOnce(std::int64_t g);
  // False when the generation went meanwhile.
  base::Result<bool> createPeerConnection(std::int64_t g);
  void installMainHandlers(std::int64_t g, const std::shared_ptr<SessionPeer>& peer);
  bool isCurrentPeer(std::int64_t g, const SessionPeer* peer) const;
  void subscribeSignaling(std::int64_t g);
  void enqueueSignalingMessage(const messages::Value& message, std::int64_t g);
  Future<base::Status> handleSignalingMessage(messages::Value message, std::int64_t g);
  // The side transport a connection id names; none for the main peer.
  static std::optional<Side> sideOf(const std::optional<QString>& connectionId);
  Future<base::Status> routeSdpOffer(messages::Value payload, std::int64_t g);
  Future<base::Status> routeIceCandidate(messages::Value payload, std::int64_t g);
  base::Status handleServerError(const messages::Value& payload);
  // The server's request for this app's logs, uploaded beside the chain (not awaited).
  base::Status handleLogRequest(const messages::Value& payload);
  void uploadDiagnosticLogs(const QString& requestId, const QString& uploadUrl, const QString& uploadToken);
  SessionPeerConfig peerConfig() const;
  Future<void> handleOffer(QString sdp, QString from, std::int64_t g);
  Future<base::Result<std::optional<QString>>> answerAppliedOffer(std::shared_ptr<SessionPeer> peer,
                                                                  std::function<bool()> checkpoint);
  Future<void> handleSideOffer(Side side, QString sdp, QString from, std::int64_t g);
  void installSideHandlers(Side side, const std::shared_ptr<SessionPeer>& peer, const QString& from, std::int64_t g);
  Future<base::Status> answerSideOffer(Side side, std::shared_ptr<SessionPeer> peer, QString sdp, QString from,
                                       std::int64_t g);
  Future<void> handleIceCandidate(SessionIceCandidate c, std::int64_t g);
  Future<void> handleSideIceCandidate(Side side, SessionIceCandidate c, std::int64_t g);
  Future<void> flushBufferedCandidates(std::shared_ptr<SessionPeer> peer, std::int64_t g);
  Future<bool> addCandidateSafely(std::shared_ptr<SessionPeer> peer, SessionIceCandidate c, IceMediaIds mids,
                                  QString label);
  static void cachePendingIce(std::deque<SessionIceCandidate>& list, SessionIceCandidate c);
  void assignClipboardChannel(const std::shared_ptr<SessionDataChannel>& channel);
  void handleTrack(std::int64_t g, const SessionPeer* peer, std::shared_ptr<SessionTrack> track);

  void onConnectionDropped(std::int64_t g);
  void markConnected();
  Future<void> attemptReconnect(std::int64_t g);
  Future<void> runReconnectAttempt(std::int64_t g);
  Future<bool> requestReconnect(std::int64_t c, QString deviceId);
  Future<base::Result<bool>> askReconnect(std::int64_t c, QString deviceId);
  void armReconnectTimer(std::int64_t ms, std::int64_t g);
  void finishReconnect();

  Future<void> cleanupConnection();
  Future<void> cleanupConnectionOnce();
  Future<void> closeChannels();
  static Future<void> closeAndDisposePeer(std::shared_ptr<SessionPeer> peer);
  Future<void> disconnectOnce();

  void startStatsCollection();
  Future<void> sampleStats();
  void resetAdaptiveQualityIfAuto();
  void applySavedQuality();
  void armStatsTick();
  void armKeepalive();
  void armMemDiag();
  void stopTransportPolling();
  ClipboardSync::Ports clipboardPorts();
  void startMemDiag();
  void stopMemDiag();
  void releaseClipboardSettingWatch();

  void updateState(SessionStatus status, std::optional<QString> error = std::nullopt);
  SessionSignaling& signaling() const;
  QString activePeerText(std::int64_t g) const;

  QString sessionId_;
  ViewerContext& context_;
  SessionPeerBinding binding_;
  SessionLifecycleGate gate_;  // closed by dispose() and first in the destructor
  SessionSink<const CursorData&> cursorSink_;
  SessionSink<std::shared_ptr<SessionDataChannel>> fileChannelSink_;
  AsyncSingleFlightGate statsGate_;
  SessionState state_;

  std::optional<Future<void>> connectInFlight_;
  std::optional<Future<void>> reconnectInFlight_;
  std::optional<Future<void>> disconnectInFlight_;

  std::shared_ptr<SessionPeer> mainPeer_, filePeer_, clipboardPeer_;
  Negotiation main_, file_, data_;
  std::shared_ptr<SessionDataChannel> clipboard_;
  RemoteSessionFiles files_;
  bool companionRequested_ = false;

  RemoteSessionSignaling incoming_;

  std::uint64_t statsTimer_ = 0;
  std::uint64_t keepaliveTimer_ = 0;
  std::uint64_t memTimer_ = 0;
  RemoteSessionClipboard clipboardShare_;
  QMetaObject::Connection clipboardWatch_;
  std::int64_t lastRssMb_ = 0;

  RemoteSessionInput input_;

  SessionQuality quality_;

  SessionReconnect reconnect_;
  RemoteSessionMedia media_;
};

class ConnectionManagerNotifier;

// One session per session id (the host's signaling client id), shared by the remote screen, the
// connection manager and the exit path, and the one connection manager; disposed with the
// viewer's services.
class RemoteSessions : public QObject {
  Q_OBJECT

 public:
  explicit RemoteSessions(ViewerContext& context);
  ~RemoteSessions() override;
  std::shared_ptr<ConnectionManagerNotifier> connectionManager();
  std::shared_ptr<RemoteSessionNotifier> session(const QString& sessionId);
  std::shared_ptr<RemoteSessionNotifier> find(const QString& sessionId) const;
  // Disposes the session and forgets it.
  void discard(const QString& sessionId);

 private:
  ViewerContext& context_;
  std::map<QString, std::shared_ptr<RemoteSessionNotifier>> sessions_;
  std::shared_ptr<ConnectionManagerNotifier> manager_;
};

}  // namespace app
