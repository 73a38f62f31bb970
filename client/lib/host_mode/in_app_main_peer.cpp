#include "in_app_main_peer.h"

#include "async_task.h"
#include "in_app_host_fields.h"
#include "app_log.h"

namespace app {
namespace {

using namespace host_fields;

const QString kTag = QStringLiteral("HostService");

QString stateText(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

base::Status InAppMainPeer::create(int g) {
  logs::info(kTag, QStringLiteral("Creating peer connection..."));
  SessionPeerConfig config;
  if (deps_.stunUrls) config.stunUrls = deps_.stunUrls();
  VR_TRY(std::shared_ptr<SessionPeer> peer, deps_.peers->create(config));
  peer_ = peer;
  answerReceived_ = false;
  remoteDescriptionReady_ = false;
  mediaIds_.clear();
  pendingCandidates_.clear();

  // The handlers act for this peer of this start only, and not once the host disposed of its parts.
  std::weak_ptr<SessionPeer> weakPeer = peer;
  auto live = [this, weakPeer, g] {
    auto p = weakPeer.lock();
    return p && peer_ == p && host_.current(g);
  };
  peer->onIceCandidate = gate_.bind([this, live](std::optional<SessionIceCandidate> c) {
    if (!live() || !c || c->candidate.isEmpty()) return;
    const std::optional<QString>& viewer = host_.activeViewerId();
    if (!viewer) return;
    base::Status sent =
        deps_.signaling->sendIceCandidate(*viewer, c->candidate, c->sdpMid, c->sdpMLineIndex, std::nullopt);
    if (!sent.ok()) logs::warning(kTag, QStringLiteral("Failed to send ICE candidate: ") + errText(sent.err()));
  });
  peer->onIceConnectionState = gate_.bind([live](rtc::IceConnectionState st) {
    if (live()) logs::info(kTag, QStringLiteral("ICE connection state: ") + stateText(rtc::to_string(st)));
  });
  peer->onConnectionState = gate_.bind([this, live](rtc::PeerConnectionState st) {
    if (!live()) return;
    logs::info(kTag, QStringLiteral("Peer connection state: ") + stateText(rtc::to_string(st)));
    if (st == rtc::PeerConnectionState::Connected) {
      logs::info(kTag, QStringLiteral("Peer connected!"));
      if (stream_) stream_->setConnected(true);
      host_.peerConnected();
    } else if (st == rtc::PeerConnectionState::Disconnected || st == rtc::PeerConnectionState::Failed) {
      logs::warning(kTag, QStringLiteral("Peer connection lost"));
      host_.peerLost();
    }
  });

  auto channel = [&](const char* label, bool ordered, std::optional<std::uint16_t> retransmits) {
    rtc::DataChannelInit init;
    init.ordered = ordered;
    init.max_retransmits = retransmits;
    init.protocol = "sctp";
    return peer->createDataChannel(QString::fromLatin1(label), init);
  };
  VR_TRY(channels_.reliable, channel("input-reliable", true, std::nullopt));
  VR_TRY(channels_.realtime, channel("input-realtime", false, 0));
  VR_TRY(channels_.file, channel("file", true, std::nullopt));
  fileChannel_.useMain(channels_.file);
  for (const auto& input : {channels_.reliable, channels_.realtime}) {
    std::weak_ptr<SessionDataChannel> weakChannel = input;
    input->onTextMessage = gate_.bind([this, live, weakChannel](const QString& message) {
      auto ch = weakChannel.lock();
      if (!live() || !ch || (ch != channels_.reliable && ch != channels_.realtime)) return;
      host_.handleInputMessage(message);
    });
  }
  {
    std::weak_ptr<SessionDataChannel> weakChannel = channels_.file;
    channels_.file->onTextMessage = gate_.bind([this, live, weakChannel](const QString& message) {
      auto ch = weakChannel.lock();
      if (live() && ch && ch == channels_.file) host_.handleFileText(ch.get(), message);
    });
    channels_.file->onBinaryMessage = gate_.bind([this, live, weakChannel](const std::vector<std::uint8_t>& bytes) {
      auto ch = weakChannel.lock();
      if (live() && ch && ch == channels_.file) host_.handleFileBinary(ch.get(), bytes);
    });
  }
  logs::info(kTag, QStringLiteral("Peer connection created with data channels"));
  return base::ok();
}

base::Status InAppMainPeer::addStream(std::shared_ptr<LocalScreenStream> stream) {
  stream_ = std::move(stream);
  if (!peer_) return base::Err("Peer connection not available for adding tracks");
  if (!stream_) return base::Err("Local stream not available");
  if (stream_->trackCount() == 0) return base::Err("No video tracks available from media stream");
  base::Result<std::vector<QString>> kinds = stream_->addTracksTo(*peer_);
  if (!kinds.ok()) return kinds.err();
  for (const QString& kind : *kinds) logs::debug(kTag, QStringLiteral("Added ") + kind + " track");
  return base::ok();
}

Future<base::Status> InAppMainPeer::createOffer(int g) {
  if (!peer_ || !host_.activeViewerId()) {
    logs::warning(kTag, QStringLiteral("Cannot create offer: missing peer connection or viewer ID"));
    co_return base::ok();
  }
  logs::info(kTag, QStringLiteral("Creating SDP offer..."));
  std::shared_ptr<SessionPeer> peer = peer_;
  auto making = gate_.guard(peer->createOffer());
  std::optional<base::Result<QString>> sdp = co_await making;
  if (!sdp) co_return base::ok();
  if (!sdp->ok()) co_return sdp->err();
  if (!host_.current(g)) co_return base::ok();
  auto setting = gate_.guard(peer->setLocalDescription(rtc::SdpType::Offer, **sdp));
  std::optional<base::Status> set = co_await setting;
  if (!set) co_return base::ok();
  if (!set->ok()) co_return *set;
  const std::optional<QString>& viewer = host_.activeViewerId();
  if (!host_.current(g) || !viewer || peer_ != peer) co_return base::ok();
  if (base::Status sent = deps_.signaling->sendSdpOffer(*viewer, **sdp, std::nullopt); !sent.ok()) co_return sent;
  logs::info(kTag, QStringLiteral("SDP offer sent"));
  co_return base::ok();
}

Future<void> InAppMainPeer::handleAnswer(messages::Value payload, int g) {
  std::optional<QString> sdp = textField(payload, "sdp");
  if (!sdp || !peer_) co_return;
  // The answer counts only from the viewer this peer was made for.
  std::optional<QString> from = textField(payload, "from_id");
  const std::optional<QString>& active = host_.activeViewerId();
  if (!active || !from || *from != *active) {
    logs::warning(kTag, QStringLiteral("Ignoring SDP answer from non-active viewer ") + from.value_or("null"));
    co_return;
  }
  if (answerReceived_) {
    logs::debug(kTag, QStringLiteral("Ignoring duplicate SDP answer"));
    co_return;
  }
  if (base::Status safe = checkRemoteSdpForNative(*sdp); !safe.ok()) {
    logs::warning(kTag, QStringLiteral("Ignoring unsafe SDP answer: ") + QString::fromStdString(safe.error()));
    co_return;
  }
  logs::info(kTag, QStringLiteral("Received SDP answer"));
  answerReceived_ = true;
  std::shared_ptr<SessionPeer> peer = peer_;
  auto applying = gate_.guard(peer->setRemoteDescription(rtc::SdpType::Answer, *sdp));
  const std::optional<base::Status> applied = co_await applying;
  if (!applied) co_return;
  const bool same = host_.current(g) && peer_ == peer;
  if (!applied->ok()) {
    if (!same) co_return;
    answerReceived_ = false;
    remoteDescriptionReady_ = false;
    host_.peerStepFailed(applied->err());
    co_return;
  }
  if (!same) co_return;
  mediaIds_ = parseIceMediaMids(*sdp);
  remoteDescriptionReady_ = true;
  std::deque<messages::Value> pending = std::move(pendingCandidates_);
  pendingCandidates_.clear();
  for (messages::Value& c : pending) {
    if (!host_.current(g) || peer_ != peer) break;
    auto added = gate_.guard(addIceCandidate(std::move(c), g, peer));
    if (!co_await added) co_return;
  }
}

void InAppMainPeer::handleIceCandidate(const messages::Value& payload, int g) {
  if (!peer_ || !host_.current(g)) {
    logs::warning(kTag, QStringLiteral("Cannot add ICE candidate: peer connection not available"));
    return;
  }
  std::optional<QString> from = textField(payload, "from_id");
  if (from && *from != host_.activeViewerId().value_or(QString())) {
    logs::warning(kTag, QStringLiteral("Ignoring ICE candidate from non-active viewer ") + *from);
    return;
  }
  if (remoteDescriptionReady_) {
    (void)addIceCandidate(payload, g, peer_);
    return;
  }
  if (static_cast<int>(pendingCandidates_.size()) >= kMaxPendingHostCandidates) pendingCandidates_.pop_front();
  pendingCandidates_.push_back(payload);
}

Future<void> InAppMainPeer::addIceCandidate(messages::Value payload, int g, std::shared_ptr<SessionPeer> peer) {
  if (!host_.current(g) || peer_ != peer) co_return;
  auto failed = [](const QString& why) {
    logs::warning(kTag, QStringLiteral("Failed to parse ICE candidate: ") + why);
  };
  std::optional<QString> candidate = textField(payload, "candidate");
  if (!candidate || candidate->isEmpty()) co_return failed(QStringLiteral("Missing ICE candidate"));
  auto normalized = normalizeRemoteIceCandidate(*candidate, mediaIds_, intField(payload, "sdp_m_line_index"),
                                                textField(payload, "sdp_mid"));
  if (!normalized) co_return failed(QStringLiteral("Unsafe ICE candidate metadata"));
  auto adding =
      gate_.guard(peer->addIceCandidate({normalized->candidate, normalized->sdpMid, normalized->sdpMLineIndex}));
  std::optional<base::Status> added = co_await adding;
  if (!added) co_return;
  if (!added->ok()) co_return failed(errText(added->err()));
  logs::debug(kTag, QStringLiteral("Added ICE candidate"));
}

InAppMainPeer::Detached InAppMainPeer::detach() {
  Detached old;
  old.channels = std::move(channels_);
  channels_ = {};
  old.stream = std::move(stream_);
  old.peer = std::move(peer_);
  stream_.reset();
  peer_.reset();
  answerReceived_ = false;
  remoteDescriptionReady_ = false;
  mediaIds_.clear();
  pendingCandidates_.clear();
  return old;
}

}  // namespace app
