// The authenticated control path of one GameStream session: each message tagged with the
// session's key, reliable ones resent on their schedule until acknowledged (the newest message of
// a target is never given up), a heartbeat each second and key-frame requests at most one per
// 2 s, the newest reason deferred. It owns the control socket and reads the session's gate: a
// step of a retired generation sends nothing. Runs on the Qt loop; timers use the client clock.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "async_task.h"
#include "crypto/control_mac.h"
#include "session_lifecycle.h"

class QObject;
class QUdpSocket;

namespace app {

class Clock;

// The tag of the session's log lines, shared by its parts.
inline constexpr const char* kGameStreamSessionLogTag = "GameStreamSession";
// The session's time in microseconds, as its parts read it from the clock.
std::int64_t gameStreamSessionNowUs(const Clock& clock);

class GameStreamControlChannel {
 public:
  struct Events {
    std::function<void()> alive;  // any authenticated message from the host
    // A message other than an acknowledgement, its tag taken off; an error is logged.
    std::function<base::Status(const QByteArray& message)> message;
  };

  // `context` holds the timers and the socket's connections; it outlives the channel's use.
  GameStreamControlChannel(Clock& clock, const SessionLifecycleGate& gate, QObject* context, Events events);
  ~GameStreamControlChannel();
  GameStreamControlChannel(const GameStreamControlChannel&) = delete;
  GameStreamControlChannel& operator=(const GameStreamControlChannel&) = delete;

  // The bound socket, read from now on; only the host's control port is listened to.
  void open(std::unique_ptr<QUdpSocket> socket, const QHostAddress& host, quint16 port);
  // The socket closed, the retries and the heartbeat stopped; pending messages stay pending.
  void close();
  // A new session: sequence from 0, pending messages ended unacknowledged, no key-frame history.
  void reset();
  void setKey(crypto::ControlMacKey key) { key_ = std::move(key); }
  void forgetKey() { key_.reset(); }  // wiped by its destructor

  // Open, with a host to send to, and the session not disposed.
  bool ready() const;
  bool hasSocket() const { return socket_ != nullptr; }
  quint16 port() const { return port_; }

  std::uint32_t nextSequence() { return sequence_++; }
  std::uint32_t peekSequence() const { return sequence_; }
  int pendingCount() const { return static_cast<int>(pending_.size()); }

  // Sent whole (or, when reliable, queued for resending), and the acknowledgement when reliable:
  // ok once acknowledged, else an error (of kind cancelled when the channel went first). A
  // reliable message with a target supersedes the older one of that target.
  std::pair<bool, std::optional<Future<base::Status>>> send(const QByteArray& message, bool reliable,
                                                            std::optional<QString> target = std::nullopt);
  void retire(std::uint32_t sequence, bool acknowledged);

  void startHeartbeat(std::int64_t generation);
  void requestIdr(const QString& reason);
  // A key frame arrived (or the sinks went): a deferred request is no longer needed.
  void cancelDeferredIdr();

 private:
  struct Pending {
    QByteArray datagram;
    std::optional<QString> target;
    Promise<base::Status> acked;
    int retransmissions = 0;
    std::int64_t nextAtMs = 0;
  };

  void ensureRetryTimer();
  void retryTick();
  void onReadable();
  base::Status handle(const QByteArray& message);
  void sendIdrNow(const QString& reason, std::int64_t generation);

  Clock& clock_;
  const SessionLifecycleGate& gate_;
  QObject* context_;
  Events events_;
  std::unique_ptr<QUdpSocket> socket_;
  QHostAddress host_;
  bool hostSet_ = false;
  quint16 port_ = 0;
  std::optional<crypto::ControlMacKey> key_;

  std::uint32_t sequence_ = 0;
  std::map<std::uint32_t, Pending> pending_;
  std::map<QString, std::uint32_t> supersession_;
  std::uint64_t retryTimer_ = 0, heartbeatTimer_ = 0;

  std::optional<std::int64_t> lastIdrMs_;
  std::uint64_t idrDeferredTimer_ = 0;
  std::optional<QString> idrDeferredReason_;
};

// The socket's readers disconnected and the socket closed; deleted later, as it may be inside its
// own readyRead.
void closeGameStreamSocket(std::unique_ptr<QUdpSocket>& socket);

}  // namespace app
