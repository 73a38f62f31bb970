// The viewer's WebRTC session with one host: the main peer (answerer), the isolated file peer
// and the clipboard companion, the signaling chain that answers the host's offers and applies
// its candidates, reconnection and the bounded teardown. Everything runs on the Qt main loop;
// every asynchronous step carries the generation it started in and stops when it is stale.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "services/async_task.h"
#include "services/ice_candidate_safety.h"
#include "services/session_lifecycle.h"
#include "services/session_peer.h"

namespace app {

class ViewerContext;
class SessionSignaling;
class SignalingSubscription;
class RemoteMediaSink;
class ClipboardSync;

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
  bool disposed() const { return disposed_; }

  Future<void> connect();
  Future<void> disconnect();
  void dispose();
  Future<void> startCompanionTransport();
  Future<void> stopCompanionTransport();
  // Throws StateError "Remote session is disposed" / "Signaling is not connected", or the send's.
  void startFileTransport();
  void retryReconnect();
  void setReconnectInfo(const QString& deviceId, const QString& pin);
  void setRemoteAudioEnabled(bool enabled);
  bool remoteAudioEnabled() const { return remoteAudioEnabled_; }
  void refreshAudioOutput();

  // Set by the remote screen and the file service.
  std::function<void(const RemoteMediaStream&)> onRemoteStream;
  std::function<void()> onTransportReset;
  std::function<void(std::shared_ptr<SessionDataChannel>)> onFileChannel;
  // Host messages on the input and clipboard channels (cursor, display modes, statistics,
  // clipboard frames) go here.
  std::function<void(const QString&)> onInputChannelMessage;
  // The reliable input channel arrived (adaptive quality reset, saved quality applied).
  std::function<void()> onInputChannelReady;
  // One statistics poll (the session statistics code); runs at most once at a time.
  std::function<Future<void>()> collectStats;

  // For the screens and tests.
  bool reconnecting() const { return reconnecting_; }
  int reconnectAttempts() const { return reconnectAttempts_; }
  bool reconnectTimerArmed() const { return reconnectTimer_ != 0; }
  std::int64_t generation() const { return gate_.generation(); }
  std::shared_ptr<SessionPeer> mainPeer() const { return mainPeer_; }
  std::shared_ptr<SessionPeer> filePeer() const { return filePeer_; }
  std::shared_ptr<SessionPeer> clipboardPeer() const { return clipboardPeer_; }
  std::shared_ptr<SessionDataChannel> fileChannel() const { return fileChannel_; }
  std::shared_ptr<SessionDataChannel> reliableChannel() const { return reliable_; }
  std::shared_ptr<SessionDataChannel> realtimeChannel() const { return realtime_; }
  std::shared_ptr<SessionDataChannel> clipboardChannel() const { return clipboard_; }
  const std::optional<RemoteMediaStream>& remoteStream() const { return remoteStream_; }
  bool filePeerRequested() const { return fileRequested_; }
  bool companionRequested() const { return companionRequested_; }
  bool clipboardSyncRunning() const { return clipboardSync_; }
  // The clipboard exchange (clipboard_sync.h), made when the sync first starts.
  std::shared_ptr<ClipboardSync> clipboardSyncer() const { return clipboardSyncer_; }
  std::size_t pendingMainCandidates() const { return main_.pending.size(); }
  static std::int64_t peerConnectionsCreated();

 signals:
  void stateChanged();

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
  bool createPeerConnection(std::int64_t g);
  void installMainHandlers(std::int64_t g, const std::shared_ptr<SessionPeer>& peer);
  bool isCurrentPeer(std::int64_t g, const SessionPeer* peer) const;
  void subscribeSignaling(std::int64_t g);
  void cancelSubscription(const char* failureLog);
  void enqueueSignalingMessage(const QJsonObject& message, std::int64_t g);
  Future<void> runQueued(Future<void> previous, QJsonObject message, std::int64_t g);
  Future<void> handleSignalingMessage(QJsonObject message, std::int64_t g);
  Future<void> handleOffer(QString sdp, QString from, std::int64_t g);
  Future<void> handleSideOffer(Side side, QString sdp, QString from, std::int64_t g);
  Future<void> handleIceCandidate(SessionIceCandidate c, std::int64_t g);
  Future<void> handleSideIceCandidate(Side side, SessionIceCandidate c, std::int64_t g);
  Future<void> flushBufferedCandidates(std::shared_ptr<SessionPeer> peer, std::int64_t g);
  Future<bool> addCandidateSafely(std::shared_ptr<SessionPeer> peer, SessionIceCandidate c, IceMediaIds mids, QString label);
  static void cachePendingIce(std::deque<SessionIceCandidate>& list, SessionIceCandidate c);
  void assignFileChannel(const std::shared_ptr<SessionDataChannel>& channel, bool isolated);
  Future<void> requestIsolatedFilePeer(std::shared_ptr<SessionDataChannel> channel);
  void assignClipboardChannel(const std::shared_ptr<SessionDataChannel>& channel);
  void handleTrack(std::int64_t g, const SessionPeer* peer, std::shared_ptr<SessionTrack> track);
  void attachRemoteVideoTrack(std::int64_t g, const SessionPeer* peer, const std::shared_ptr<SessionTrack>& track);

  void onConnectionDropped(std::int64_t g);
  void markConnected();
  Future<void> attemptReconnect(std::int64_t g);
  Future<void> runReconnectAttempt(std::int64_t g);
  void armReconnectTimer(std::int64_t ms, std::int64_t g);
  void finishReconnect();

  Future<void> cleanupConnection();
  Future<void> cleanupConnectionOnce();
  static Future<void> closeAndDisposePeer(std::shared_ptr<SessionPeer> peer, QString label);
  Future<void> disconnectOnce();

  void startStatsCollection();
  void armStatsTick();
  void armKeepalive();
  void armMemDiag();
  void stopTransportPolling();
  void startClipboardSync();
  void stopClipboardSync();
  // Host text on an input or clipboard channel: clipboard frames to the sync, the rest on.
  void deliverInputChannelText(const QString& text);
  void startMemDiag();
  void stopMemDiag();
  void releaseClipboardSettingWatch();

  void updateState(SessionStatus status, std::optional<QString> error = std::nullopt);
  SessionSignaling& signaling() const;
  QString activePeerText(std::int64_t g) const;

  QString sessionId_;
  ViewerContext& context_;
  SessionPeerBinding binding_;
  SessionLifecycleGate gate_;
  AsyncSingleFlightGate statsGate_;
  bool disposed_ = false;
  SessionState state_;

  std::optional<Future<void>> connectInFlight_;
  std::optional<Future<void>> reconnectInFlight_;
  std::optional<Future<void>> disconnectInFlight_;

  std::shared_ptr<SessionPeer> mainPeer_, filePeer_, clipboardPeer_;
  Negotiation main_, file_, data_;
  std::shared_ptr<SessionDataChannel> reliable_, realtime_, fileChannel_, clipboard_;
  bool fileRequested_ = false;
  bool companionRequested_ = false;
  bool remoteAudioEnabled_ = true;
  std::optional<RemoteMediaStream> remoteStream_;
  std::unique_ptr<RemoteMediaSink> media_;

  std::shared_ptr<SignalingSubscription> subscription_;
  Future<void> signalingTail_ = completedFuture();

  std::uint64_t statsTimer_ = 0;
  std::uint64_t keepaliveTimer_ = 0;
  std::uint64_t memTimer_ = 0;
  std::uint64_t reconnectTimer_ = 0;
  bool clipboardSync_ = false;
  std::shared_ptr<ClipboardSync> clipboardSyncer_;
  QMetaObject::Connection clipboardWatch_;
  std::int64_t lastRssMb_ = 0;

  std::optional<QString> reconnectDeviceId_;
  std::optional<QString> reconnectPin_;
  bool reconnecting_ = false;
  int reconnectAttempts_ = 0;
};

class ConnectionManagerNotifier;

// One session per session id (the host's signaling client id), shared by the remote screen, the
// connection manager and the exit path, and the one connection manager; disposed with the state
// container.
class RemoteSessions : public QObject {
  Q_OBJECT

 public:
  RemoteSessions();
  ~RemoteSessions() override;
  std::shared_ptr<ConnectionManagerNotifier> connectionManager();
  std::shared_ptr<RemoteSessionNotifier> session(const QString& sessionId);
  std::shared_ptr<RemoteSessionNotifier> find(const QString& sessionId) const;
  // Disposes the session and forgets it.
  void discard(const QString& sessionId);

 private:
  std::map<QString, std::shared_ptr<RemoteSessionNotifier>> sessions_;
  std::shared_ptr<ConnectionManagerNotifier> manager_;
};

}  // namespace app
