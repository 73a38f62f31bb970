// The client of the local host service's control port 127.0.0.1:27183: length-prefixed JSON
// commands as the host's control server reads them, one request in flight, every reply (or
// failure) turned into one CaptureResponse. Only a listener that belongs to root or to this user
// is spoken to, so no token goes to a port another local user took while the service was down.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_task.h"
#include "session_lifecycle.h"

namespace messages {
class Value;
}

namespace app {

class Clock;

// One connected viewer as the host service lists it.
struct ViewerInfo {
  QString id;
  QString name;
  bool connected = false;
  std::int64_t connectedSecs = 0;
  bool operator==(const ViewerInfo&) const = default;
};

// One reply as host mode sees it; every failure has success false and a message.
struct CaptureResponse {
  bool success = false;
  std::optional<QString> message;
  std::optional<std::int64_t> width, height, stride, dataLength;
  std::optional<bool> connected, viewerConnected;
  std::optional<QString> connectionCode, deviceId;
  std::optional<bool> running;
  std::optional<std::int64_t> port;
  std::optional<QString> certificateSha256;
  std::optional<QStringList> addresses, videoCandidates, audioCandidates, controlCandidates;
  std::optional<QString> launchToken;
  std::optional<std::int64_t> expiresAtMs;
  std::optional<QString> hostId;
  std::optional<std::int64_t> statusCode;
  std::optional<QString> body;
  std::optional<std::vector<ViewerInfo>> viewers;

  static CaptureResponse failure(const QString& message);
  static CaptureResponse ok() {
    CaptureResponse r;
    r.success = true;
    return r;
  }
};

// Received bytes, read from the front; consumed bytes are dropped as reading moves on.
class IpcByteQueue {
 public:
  void add(const QByteArray& chunk);
  // The next n bytes, consumed; throws std::out_of_range when fewer are buffered.
  QByteArray take(std::int64_t n);
  void discard(std::int64_t n);
  void clear();
  std::int64_t size() const { return static_cast<std::int64_t>(bytes_.size()) - offset_; }

 private:
  QByteArray bytes_;
  std::int64_t offset_ = 0;
};

class CaptureServiceClient : public QObject {
  Q_OBJECT
 public:
  static constexpr quint16 kPort = 27183;
  static constexpr std::int64_t kConnectTimeoutMs = 3000;
  static constexpr std::int64_t kProbeTimeoutMs = 1000;
  static constexpr std::int64_t kRequestTimeoutMs = 5000;
  static constexpr std::int64_t kShutdownReplyMs = 2000;
  static constexpr int kMaxQueued = 32;
  static constexpr std::uint32_t kMaxMessage = 0x40000;
  static constexpr std::int64_t kMaxBuffered = 67371012;
  static constexpr std::int64_t kMaxFrameBytes = 64 * 1024 * 1024;

  // The port is 27183 unless a test gives another.
  explicit CaptureServiceClient(Clock& clock, quint16 port = kPort, QObject* parent = nullptr);
  ~CaptureServiceClient() override;

  // True once connected to a listener of root or this user; false on refusal, a foreign
  // listener or after 3 s. A connect while one runs returns the running one.
  Future<bool> connect();
  Future<void> disconnectFromService();
  bool isConnected() const { return connected_; }
  bool isCapturing() const { return capturing_; }
  quint16 port() const { return port_; }

  // Whether something accepts connections on the port within 1 s (closed again at once).
  static Future<bool> isServiceRunning(Clock& clock, quint16 port = kPort);

  Future<std::vector<ViewerInfo>> listViewers();
  Future<CaptureResponse> getWebRtcStatus();
  Future<CaptureResponse> startWebRtc(std::optional<QString> accessToken, QString deviceName, QString signalingUrl);
  Future<CaptureResponse> startAlwaysOn(std::optional<QString> accessToken, QString deviceName,
                                        std::optional<QString> refreshToken, QString signalingUrl);
  Future<CaptureResponse> stopWebRtc();
  // Stops hosting and forgets the stored always-on configuration, so a restarted worker stays off.
  Future<CaptureResponse> stopAlwaysOn();
  Future<CaptureResponse> setWebRtcCodec(QString codec);
  Future<void> kickViewer(QString viewerId);
  Future<CaptureResponse> startGameStream(QString serverName);
  Future<CaptureResponse> stopGameStream();
  Future<CaptureResponse> authorizeGameStreamClient(QString clientId, QString hostId);
  Future<CaptureResponse> revokeGameStreamClient(QString clientId);
  Future<CaptureResponse> gameStreamControlRequest(QString viewerId, QString path, QMap<QString, QString> query);
  // Sends ShutdownService when connected and waits at most 2 s for the reply; every failure and
  // time-out is ignored. Never fails.
  Future<void> shutdownService();

  // The reply body's meaning; also sets or clears the capturing flag (CaptureStarted/Stopped).
  CaptureResponse decodeResponse(const QByteArray& body);
  // Bytes read from the port, in order: replies and the frames after a Frame reply.
  void handleData(const QByteArray& chunk);

 private:
  struct Queued {
    std::string body;
    Promise<CaptureResponse> done;
  };
  Future<CaptureResponse> request(std::string body);
  Future<void> drainRequestQueue();
  Future<bool> runConnect(std::int64_t generation);
  void listen(QTcpSocket* socket, std::int64_t generation);
  void releaseSocket(const QString& failMessage, bool newEpoch);
  void dropSocket(const QString& failMessage);
  void abortProtocol(const QString& reason);
  void failPending(const QString& message);
  void resetParser();
  void sendCommand(const std::string& body);
  bool checkListenerOwner(QTcpSocket& socket, QString& why) const;

  Clock& clock_;
  quint16 port_;
  QPointer<QTcpSocket> socket_;
  std::optional<Future<bool>> connecting_;
  // A connection's callbacks act while it is the current one; closed first in the destructor.
  SessionLifecycleGate connections_;
  bool connected_ = false;
  bool capturing_ = false;
  std::int64_t frameWidth_ = 0, frameHeight_ = 0;
  IpcByteQueue buffer_;
  std::optional<std::uint32_t> awaitedLength_;
  std::optional<std::int64_t> pendingSkip_;
  std::optional<Promise<CaptureResponse>> inFlight_;
  std::deque<Queued> queue_;
  bool draining_ = false;
};

// The frame of one command body: its length as 32-bit little-endian, then the body.
QByteArray frameCommand(const QByteArray& body);

}  // namespace app
