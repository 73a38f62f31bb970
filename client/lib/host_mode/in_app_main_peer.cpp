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

  // The handlers hold the host weakly: while it lives, so does its peer part.
  std::weak_ptr<void> weak = link_.owner();
  std::weak_ptr<SessionPeer> weakPeer = peer;
  auto live = [this, weak, weakPeer, g]() -> std::shared_ptr<void> {
    auto s = weak.lock();
    auto p = weakPeer.lock();
    if (!s || !p || peer_ != p || !link_.current(g)) return nullptr;
    return s;
  };
  peer->onIceCandidate = [this, live](std::optional<SessionIceCandidate> c) {
    auto s = live();
    if (!s || !c || c->candidate.isEmpty()) return;
    const std::optional<QString>& viewer = link_.activeViewer();
    if (!viewer) return;
    base::Status sent =
        deps_.signaling->sendIceCandidate(*viewer, c->candidate, c->sdpMid, c->sdpMLineIndex, std::nullopt);
    if (!sent.ok()) logs::warning(kTag, QStringLiteral("Failed to send ICE candidate: ") + errText(sent.err()));
  };
  peer->onIceConnectionState = [live](rtc::IceConnectionState st) {
    if (live()) logs::info(kTag, QStringLiteral("ICE connection state: ") + stateText(rtc::to_string(st)));
  };
  peer->onConnectionState = [this, live](rtc::PeerConnectionState st) {
    auto s = live();
    if (!s) return;
    logs::info(kTag, QStringLiteral("Peer connection state: ") + stateText(rtc::to_string(st)));
    if (st == rtc::PeerConnectionState::Connected) {
      logs::info(kTag, QStringLiteral("Peer connected!"));
      if (stream_) stream_->setConnected(true);
      link_.connected();
    } else if (st == rtc::PeerConnectionState::Disconnected || st == rtc::PeerConnectionState::Failed) {
      logs::warning(kTag, QStringLiteral("Peer connection lost"));
      link_.lost();
    }
  };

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
  link_.useFileChannel(channels_.file);
  for (const auto& input : {channels_.reliable, channels_.realtime}) {
    std::weak_ptr<SessionDataChannel> weakChannel = input;
    input->onTextMessage = [this, live, weakChannel](const QString& message) {
      auto s = live();
      auto ch = weakChannel.lock();
      if (!s || !ch || (ch != channels_.reliable && ch != channels_.realtime)) return;
      link_.input(message);
    };
  }
  {
    std::weak_ptr<SessionDataChannel> weakChannel = channels_.file;
    channels_.file->onTextMessage = [this, live, weakChannel](const QString& message) {
      auto s = live();
      auto ch = weakChannel.lock();
      if (s && ch && ch == channels_.file) link_.fileText(ch.get(), message);
    };
    channels_.file->onBinaryMessage = [this, live, weakChannel](const std::vector<std::uint8_t>& bytes) {
      auto s = live();
      auto ch = weakChannel.lock();
      if (s && ch && ch == channels_.file) link_.fileBinary(ch.get(), bytes);
    };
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
  auto self = link_.owner();
  if (!peer_ || !link_.activeViewer()) {
    logs::warning(kTag, QStringLiteral("Cannot create offer: missing peer connection or viewer ID"));
    co_return base::ok();
  }
  logs::info(kTag, QStringLiteral("Creating SDP offer..."));
  std::shared_ptr<SessionPeer> peer = peer_;
  auto making = peer->createOffer();
  base::Result<QString> sdp = co_await making;
  if (!sdp.ok()) co_return sdp.err();
  if (!link_.current(g)) co_return base::ok();
  auto setting = peer->setLocalDescription(rtc::SdpType::Offer, *sdp);
  if (base::Status set = co_await setting; !set.ok()) co_return set;
  const std::optional<QString>& viewer = link_.activeViewer();
  if (!link_.current(g) || !viewer || peer_ != peer) co_return base::ok();
  if (base::Status sent = deps_.signaling->sendSdpOffer(*viewer, *sdp, std::nullopt); !sent.ok()) co_return sent;
  logs::info(kTag, QStringLiteral("SDP offer sent"));
  co_return base::ok();
}

Future<void> InAppMainPeer::handleAnswer(messages::Value payload, int g) {
  auto self = link_.owner();
  std::optional<QString> sdp = textField(payload, "sdp");
  if (!sdp || !peer_) co_return;
  // The answer counts only from the viewer this peer was made for.
  std::optional<QString> from = textField(payload, "from_id");
  const std::optional<QString>& active = link_.activeViewer();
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
  auto applying = peer->setRemoteDescription(rtc::SdpType::Answer, *sdp);
  const base::Status applied = co_await applying;
  const bool same = link_.current(g) && peer_ == peer;
  if (!applied.ok()) {
    if (!same) co_return;
    answerReceived_ = false;
    remoteDescriptionReady_ = false;
    link_.failure(applied.err());
    co_return;
  }
  if (!same) co_return;
  mediaIds_ = parseIceMediaMids(*sdp);
  remoteDescriptionReady_ = true;
  std::deque<messages::Value> pending = std::move(pendingCandidates_);
  pendingCandidates_.clear();
  for (messages::Value& c : pending) {
    if (!link_.current(g) || peer_ != peer) break;
    Future<void> added = addIceCandidate(std::move(c), g, peer);
    co_await added;
  }
}

void InAppMainPeer::handleIceCandidate(const messages::Value& payload, int g) {
  if (!peer_ || !link_.current(g)) {
    logs::warning(kTag, QStringLiteral("Cannot add ICE candidate: peer connection not available"));
    return;
  }
  std::optional<QString> from = textField(payload, "from_id");
  if (from && *from != link_.activeViewer().value_or(QString())) {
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
  if (!link_.current(g) || peer_ != peer) co_return;
  auto failed = [](const QString& why) {
    logs::warning(kTag, QStringLiteral("Failed to parse ICE candidate: ") + why);
  };
  std::optional<QString> candidate = textField(payload, "candidate");
  if (!candidate || candidate->isEmpty()) co_return failed(QStringLiteral("Missing ICE candidate"));
  auto normalized = normalizeRemoteIceCandidate(*candidate, mediaIds_, intField(payload, "sdp_m_line_index"),
                                                textField(payload, "sdp_mid"));
  if (!normalized) co_return failed(QStringLiteral("Unsafe ICE candidate metadata"));
  auto adding = peer->addIceCandidate({normalized->candidate, normalized->sdpMid, normalized->sdpMLineIndex});
  if (base::Status added = co_await adding; !added.ok()) co_return failed(errText(added.err()));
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
