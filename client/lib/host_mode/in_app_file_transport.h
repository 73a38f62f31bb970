// The in-app host's file-only transport: a peer of its own (connection id "file") with one channel,
// "file-bulk", which takes the file traffic from the main peer's "file" channel while it is open.
// Offered to the active viewer on request; its answer and candidates are checked like the main
// peer's. Runs on the Qt loop; its steps and handlers go through its own gate, which the host's
// dispose() closes, and report through InAppPeerHost; each step carries its host's lifecycle
// generation and gives up once that is retired, and every handler compares its peer with the
// current one.
#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "messages/value.h"
#include "async_task.h"
#include "ice_candidate_safety.h"
#include "in_app_peer_host.h"
#include "session_lifecycle.h"
#include "session_peer.h"

namespace app {

struct InAppHostDeps;

class InAppFileOnlyTransport {
 public:
  // `deps`, `host` and `fileChannel` are the host's, which outlive the transport. The file channel
  // is file-bulk once it opens, the main peer's `file` again once it or its peer goes, or once the
  // transport closes.
  InAppFileOnlyTransport(const InAppHostDeps& deps, InAppPeerHost& host, InAppFileChannel& fileChannel)
      : deps_(deps), host_(host), fileChannel_(fileChannel) {}
  // Its steps and handlers do nothing from now on.
  void dispose() { gate_.close(); }

  Future<void> start(QString viewerId, int generation);
  Future<void> handleAnswer(messages::Value payload, int generation);
  void handleIceCandidate(const messages::Value& payload, int generation);
  void close();

 private:
  Future<base::Status> startPeer(std::shared_ptr<SessionPeer>& peer, QString viewerId, int generation);
  base::Result<std::shared_ptr<SessionDataChannel>> openBulk(const std::shared_ptr<SessionPeer>& peer, int generation);
  void watchPeer(const std::shared_ptr<SessionPeer>& peer, const std::shared_ptr<SessionDataChannel>& bulk,
                 QString viewerId, int generation);
  Future<base::Status> offer(std::shared_ptr<SessionPeer> peer, QString viewerId, int generation);
  Future<void> applyIceCandidate(std::shared_ptr<SessionPeer> peer, messages::Value payload, int generation);

  const InAppHostDeps& deps_;
  InAppPeerHost& host_;
  InAppFileChannel& fileChannel_;
  std::shared_ptr<SessionPeer> peer_;
  std::shared_ptr<SessionDataChannel> bulk_;  // kept until the transport closes
  bool remoteDescriptionSet_ = false;
  IceMediaIds mediaIds_;
  std::deque<messages::Value> pendingCandidates_;
  SessionLifecycleGate gate_;
};

}  // namespace app
