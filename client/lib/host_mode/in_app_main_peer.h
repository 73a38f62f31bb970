// The in-app host's main peer for the active viewer: the peer connection with the channels
// "input-reliable", "input-realtime" and "file", the screen's tracks, the offer, and the viewer's
// answer and candidates (checked, and queued until the answer is applied). Runs on the Qt loop;
// each step carries its host's lifecycle generation and gives up once that is retired, and every
// handler compares its peer with the current one.
#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "messages/value.h"
#include "async_task.h"
#include "ice_candidate_safety.h"
#include "in_app_host.h"
#include "session_peer.h"

namespace app {

class InAppMainPeer {
 public:
  // What the peer reads and tells of its host, which owns it.
  struct Link {
    std::function<std::shared_ptr<void>()> owner;  // the host, held across a step
    std::function<bool(int generation)> current;
    std::function<const std::optional<QString>&()> activeViewer;
    std::function<void()> connected;  // the peer connected
    std::function<void()> lost;       // the peer disconnected or failed
    std::function<void(std::shared_ptr<SessionDataChannel> file)> useFileChannel;
    std::function<void(const QString& text)> input;
    std::function<void(SessionDataChannel* channel, const QString& text)> fileText;
    std::function<void(SessionDataChannel* channel, const std::vector<std::uint8_t>& bytes)> fileBinary;
    std::function<void(const base::Err& error)> failure;  // a step's failure nobody else reports
  };

  struct Detached {
    InAppPeerChannels channels;
    std::shared_ptr<LocalScreenStream> stream;
    std::shared_ptr<SessionPeer> peer;
  };

  // `deps` are the host's, which outlive the peer.
  InAppMainPeer(const InAppHostDeps& deps, Link link) : deps_(deps), link_(std::move(link)) {}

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
  Link link_;
  std::shared_ptr<SessionPeer> peer_;
  std::shared_ptr<LocalScreenStream> stream_;
  InAppPeerChannels channels_;
  bool answerReceived_ = false;
  bool remoteDescriptionReady_ = false;
  IceMediaIds mediaIds_;
  std::deque<messages::Value> pendingCandidates_;
};

}  // namespace app
