// The in-app host's main peer for the active viewer: the peer connection with the channels
// "input-reliable", "input-realtime" and "file", the screen's tracks, the offer, and the viewer's
// answer and candidates (checked, and queued until the answer is applied). Runs on the Qt loop;
// its steps and handlers go through its own gate, which the host's dispose() closes, and report
// through InAppMainPeerHost; each step carries its host's lifecycle generation and gives up once
// that is retired, and every handler compares its peer with the current one.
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
#include "in_app_host.h"
#include "in_app_peer_host.h"
#include "session_lifecycle.h"
#include "session_peer.h"

namespace app {

class InAppMainPeer {
 public:
  struct Detached {
    InAppPeerChannels channels;
    std::shared_ptr<LocalScreenStream> stream;
    std::shared_ptr<SessionPeer> peer;
  };

  // `deps`, `host` and `fileChannel` are the host's, which outlive the peer.
  InAppMainPeer(const InAppHostDeps& deps, InAppMainPeerHost& host, InAppFileChannel& fileChannel)
      : deps_(deps), host_(host), fileChannel_(fileChannel) {}
  // Its steps and handlers do nothing from now on.
  void dispose() { gate_.close(); }

  base::Status create(int generation);
  // The stream is the session's from now on; its tracks go onto the peer.
  base::Status addStream(std::shared_ptr<LocalScreenStream> stream);
  Future<base::Status> createOffer(int generation);
  Future<void> handleAnswer(messages::Value payload, int generation);
  void handleIceCandidate(const messages::Value& payload, int generation);
  // The channels, stream and peer leave at once, for the caller to close.
  Detached detach();

  bool hasPeer() const { return peer_ != nullptr; }
  SessionPeer* peer() const { return peer_.get(); }
  const InAppPeerChannels& channels() const { return channels_; }
  int pendingCandidates() const { return static_cast<int>(pendingCandidates_.size()); }

 private:
  Future<void> addIceCandidate(messages::Value payload, int generation, std::shared_ptr<SessionPeer> peer);

  const InAppHostDeps& deps_;
  InAppMainPeerHost& host_;
  InAppFileChannel& fileChannel_;
  std::shared_ptr<SessionPeer> peer_;
  std::shared_ptr<LocalScreenStream> stream_;
  InAppPeerChannels channels_;
  bool answerReceived_ = false;
  bool remoteDescriptionReady_ = false;
  IceMediaIds mediaIds_;
  std::deque<messages::Value> pendingCandidates_;
  SessionLifecycleGate gate_;
};

}  // namespace app
