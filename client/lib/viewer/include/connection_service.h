// The viewer's one entry for connecting to a device: asks the signaling server for the device,
// waits for the server's and the host's answers, and picks the route (GameStream over a probed
// LAN or public address, or its STUN peer-to-peer candidate; WebRTC otherwise). Ends with the
// host's signaling client id, which names the session.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async_task.h"
#include "base/result.h"
#include "gamestream_session.h"
#include "viewer_context.h"
#include "messages/value.h"

namespace app {

class Clock;

class ConnectionManagerNotifier;

struct DirectGameStreamEndpoint {
  QString hostClientId;
  QStringList addresses;  // 1..4 distinct texts as received
  int port = 47989;
  QString certificateSha256;
  QString launchToken;
  std::int64_t expiresAtMs = 0;
  std::vector<GameStreamUdpTarget> udpTargets;  // 0..4
};

struct GameStreamTcpRoute {
  QString host;
  int port = 0;
  bool operator==(const GameStreamTcpRoute&) const = default;
};

// nowMs: wall-clock milliseconds since the epoch.
std::optional<DirectGameStreamEndpoint> parseDirectGameStreamEndpoint(const messages::Value& payload,
                                                                      std::int64_t nowMs);
std::vector<GameStreamUdpTarget> parseGameStreamUdpTargets(const messages::Value* value);
std::pair<QString, int> splitGameStreamAddress(const QString& address, int defaultPort);
std::optional<GameStreamTcpRoute> selectPreferredGameStreamTcpRoute(
    const std::vector<std::optional<GameStreamTcpRoute>>& results);
bool isPublicGameStreamUdpTarget(const GameStreamUdpTarget& target);
bool isIpv4Text(const QString& host);
// Non-blocking connects on the loop for at most 2 s: 500 ms per attempt, 100 ms between.
Future<std::optional<GameStreamTcpRoute>> probeGameStreamTcpRoute(Clock& clock, QString address, int defaultPort);

class ConnectionService : public QObject {
  Q_OBJECT

 public:
  using ManagerLookup = std::function<std::shared_ptr<ConnectionManagerNotifier>()>;
  ConnectionService(ViewerContext& context, ManagerLookup manager);

  // The host's client id once connected.
  Future<base::Result<QString>> directConnectToDevice(QString deviceId, QString pin, QString codec,
                                                      DirectConnectOptions options = {});
  QString effectiveCodec(const QString& codec);

  // Tests replace the TCP probe.
  std::function<Future<std::optional<GameStreamTcpRoute>>(QString address, int defaultPort)> probe =
      [this](QString address, int defaultPort) {
        return probeGameStreamTcpRoute(context().clock, std::move(address), defaultPort);
      };

 private:
  struct Waiter;
  void handleMessage(const std::shared_ptr<Waiter>& w, const messages::Value& message);
  base::Status sendRequest(const std::shared_ptr<Waiter>& w);
  void fail(const std::shared_ptr<Waiter>& w, base::Err error);
  Future<void> startGameStream(std::shared_ptr<Waiter> w);
  Future<void> completeWithWebRtcFallback(std::shared_ptr<Waiter> w, QString hostId, bool requestHostFallback);
  // The WebRTC session (unless one is reused) and the host told to fall back when asked.
  Future<base::Status> webRtcFallback(std::shared_ptr<Waiter> w, QString hostId, bool requestHostFallback);
  Future<bool> startGameStreamFastPath(DirectGameStreamEndpoint endpoint, QString effective);
  Future<std::optional<GameStreamTcpRoute>> probeGameStreamRoutes(DirectGameStreamEndpoint endpoint);
  ViewerContext& context();

  ViewerContext* context_ = nullptr;
  ManagerLookup manager_;
};

}  // namespace app
