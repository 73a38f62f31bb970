// The app's one signaling connection: a WebSocket to the server that carries JSON messages
// between this app and its peers, for the viewer and for the local host mode alike. It connects
// on demand (one attempt at a time), reconnects with back-off after a loss, keeps the link alive
// with pings, replays the registration after every reconnection, and hands incoming messages to
// its listeners. Everything runs on the UI loop; a socket generation makes stale events harmless.
// Why one class of this size: connect, reconnect, keep-alive and registration act on one socket
// and its generation; the message kinds it sends are each a few lines.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "messages/value.h"
#include "gamestream_control.h"
#include "async_task.h"
#include "session_lifecycle.h"

class QWebSocket;

namespace signaling::app {
struct ControlReply;
}

namespace app {

class Clock;

class ClientPorts;

// What the local host mode advertises of a running GameStream host.
struct GameStreamHostDetails {
  bool running = false;
  QStringList addresses;
  int port = 0;
  QString certSha256;  // empty when absent
  std::optional<QStringList> video, audio, control;
};

inline constexpr int kMaxPendingSdpOffers = 8;
inline constexpr int kMaxPendingIceCandidates = 256;
inline constexpr std::int64_t kSignalingPingMs = 25'000;
inline constexpr std::int64_t kSignalingOpenLimitMs = 15'000;
inline constexpr std::int64_t kSignalingSilenceLimitMs = 60'000;
inline constexpr quint64 kMaxSignalingMessageBytes = 64ull << 20;
inline constexpr int kMaxScheduledReconnects = 5;

class SignalingService : public QObject {
  Q_OBJECT

 public:
  // Reads the server address once, from the ports' settings.
  SignalingService(ClientPorts& ports, Clock& clock, QObject* parent = nullptr);
  ~SignalingService() override;

  // Ends once the socket is open, or with the error that kept it shut; a caller during an
  // attempt gets that attempt.
  Future<base::Status> connect();
  Future<void> close();
  void dispose();

  bool isConnected() const { return connected_; }
  bool isDisposed() const { return gate_.closed(); }
  const QString& clientId() const { return clientId_; }
  bool isTlsProtected() const;
  std::int64_t generation() const { return gate_.generation(); }
  // The WebSocket address without the token (what the log shows).
  QString socketAddressForLog() const;

  // Writes one message as a text frame; fails "Not connected to signaling server" when not
  // connected (the senders below too, except sendDisconnect).
  base::Status send(const messages::Value& message);

  base::Status registerViewer(const QString& deviceName);
  base::Status registerHost(const QString& deviceName, const GameStreamHostDetails& gameStream);

  base::Status sendSdpOffer(const QString& targetId, const QString& sdp,
                            const std::optional<QString>& connectionId = {});
  base::Status sendSdpAnswer(const QString& targetId, const QString& sdp,
                             const std::optional<QString>& connectionId = {});
  base::Status sendIceCandidate(const QString& targetId, const QString& candidate, const std::optional<QString>& sdpMid,
                                const std::optional<int>& sdpMLineIndex,
                                const std::optional<QString>& connectionId = {});
  base::Status acceptConnection(const QString& viewerId, std::optional<std::int64_t> gameStreamExpiresAtMs,
                                const std::optional<QString>& gameStreamHostId,
                                const std::optional<QString>& gameStreamLaunchToken);
  base::Status rejectConnection(const QString& viewerId);
  base::Status startFileTransport(const QString& targetId);
  base::Status startDataTransport(const QString& targetId);
  base::Status sendDisconnect();

  Future<base::Result<GameStreamControlResponse>> gameStreamControlRequest(const QString& targetId, const QString& path,
                                                                           const GameStreamQuery& query,
                                                                           std::chrono::microseconds timeout);
  base::Status sendGameStreamControlResponse(const QString& targetId, const QString& requestId, std::int64_t statusCode,
                                             const QString& body);

  // A listener of the messages (a session, the in-app host) holds one of these while it is
  // subscribed: SdpOffer and IceCandidate messages that arrive while none is held are kept for the
  // consume operations below. Undone when it goes, also after the service.
  class Listening {
   public:
    explicit Listening(SignalingService& service);
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

   private:
    QPointer<SignalingService> service_;
  };
  bool listened() const { return listeners_ > 0; }

  // SdpOffer and IceCandidate messages kept while nobody listened.
  std::vector<messages::Value> consumePendingSdpOffers();
  std::vector<messages::Value> consumePendingIceCandidates();
  void recacheSdpOffer(const messages::Value& offer);
  void clearPendingMessages();

  GameStreamControlCorrelator& correlator() { return correlator_; }
  bool reconnectScheduled() const { return reconnectTimer_ != 0; }
  int reconnectAttempts() const { return reconnectAttempts_; }

  static bool isExplicitSignalingAuthenticationError(const QString& code, const QString& message);
  // The server address made into the WebSocket address (with "?token=" when a token is given).
  static QString buildSocketAddress(const QString& serverUrl, const QString& token);
  // Keeps at most `limit` messages, dropping the oldest.
  static void cacheBounded(std::deque<messages::Value>& list, messages::Value message, int limit);

 signals:
  // Every forwarded incoming message, delivered after the step that received it.
  void messageReceived(const messages::Value& message);
  // Socket errors of an open connection.
  void errorReceived(const QString& error);
  void connectedChanged();
  void clientIdChanged();

 private:
  struct Link;
  void runAttempt(std::int64_t generation, Promise<base::Status> result);
  void openSocket(std::int64_t generation, Promise<base::Status> result);
  void finishAttempt(Promise<base::Status> result, base::Status ended);
  void onOpened(Link* link);
  void onOpenFailed(Link* link, const QString& error, base::ErrorKind kind = base::ErrorKind::other);
  void failAttempt(std::int64_t generation, Promise<base::Status> result, base::Err error);
  void onLoss(std::int64_t generation, bool isError, const QString& error);
  void onFrame(Link* link, const QByteArray& text, bool isText);
  void touchSilence(Link* link);
  void scheduleReconnect(std::int64_t generation);
  void startPing();
  void stopPing();
  void handleTokenExpired();
  void dropLink(Link* link);
  void setConnected(bool connected);
  void setClientId(const QString& id);
  QString deviceId(bool forHost);
  base::Status rememberAndSendRegistration(std::string json);
  base::Status sendText(const std::string& json, const QString& type);
  // The same as a flag: false (logged) when not connected.
  bool trySendText(const std::string& json, const QString& type);
  void handleGameStreamControlResponse(const ::signaling::app::ControlReply& reply);
  void deliver(messages::Value message);

  ClientPorts& ports_;
  Clock& clock_;
  QString serverUrl_;
  Link* current_ = nullptr;
  SessionLifecycleGate gate_;  // a socket's events count only for its own generation; closed once disposed
  std::optional<Future<base::Status>> inFlight_;
  bool connected_ = false;
  QString clientId_;
  std::optional<std::string> registration_;
  std::int64_t registrationGeneration_ = -1;
  std::int64_t handledLossGeneration_ = -1;
  int reconnectAttempts_ = 0;
  std::uint64_t pingTimer_ = 0;
  std::uint64_t reconnectTimer_ = 0;
  GameStreamControlCorrelator correlator_;
  std::deque<messages::Value> pendingOffers_;
  std::deque<messages::Value> pendingCandidates_;
  int listeners_ = 0;  // Listening marks alive
};

}  // namespace app

Q_DECLARE_METATYPE(messages::Value)
