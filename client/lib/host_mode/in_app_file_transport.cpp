#include "in_app_file_transport.h"

#include "async_task.h"
#include "in_app_host.h"
#include "in_app_host_fields.h"
#include "app_log.h"

namespace app {
namespace {

using namespace host_fields;

const QString kTag = QStringLiteral("HostService");

}  // namespace

Future<void> InAppFileOnlyTransport::start(QString viewerId, int g) {
  if (peer_) {
    logs::info(kTag, QStringLiteral("File-only transport already exists; ignoring re-request"));
    co_return;
  }
  std::shared_ptr<SessionPeer> peer;
  auto starting = gate_.guard(startPeer(peer, viewerId, g));
  std::optional<base::Status> started = co_await starting;
  if (!started || started->ok()) co_return;
  logs::warning(kTag,
                QStringLiteral("Failed to start the file-only transport; the GameStream session is unaffected: ") +
                    errText(started->err()));
  if (peer_ == peer)
    close();
  else if (peer)
    (void)peer->close();
}

// The file-only peer, its file-bulk channel and its offer; `peer` is the one made, for the caller's
// cleanup when a later step fails. Ok too when the viewer went away before the peer was used.
Future<base::Status> InAppFileOnlyTransport::startPeer(std::shared_ptr<SessionPeer>& peer, QString viewerId, int g) {
  SessionPeerConfig config;
  if (deps_.stunUrls) config.stunUrls = deps_.stunUrls();
  base::Result<std::shared_ptr<SessionPeer>> made = deps_.peers->create(config);
  if (!made.ok()) co_return made.err();
  peer = *made;
  if (!host_.current(g) || host_.activeViewerId() != viewerId) {
    (void)peer->close();
    co_return base::ok();
  }
  peer_ = peer;
  remoteDescriptionSet_ = false;
  mediaIds_.clear();
  pendingCandidates_.clear();

  base::Result<std::shared_ptr<SessionDataChannel>> bulk = openBulk(peer, g);
  if (!bulk.ok()) co_return bulk.err();
  watchPeer(peer, *bulk, viewerId, g);
  auto offering = gate_.guard(offer(peer, viewerId, g));
  std::optional<base::Status> offered = co_await offering;
  co_return offered ? *offered : base::ok();
}

// file-bulk on the file-only peer, its messages going to the file protocol while it is the file
// channel. The handlers do nothing once the host disposed of its parts.
base::Result<std::shared_ptr<SessionDataChannel>> InAppFileOnlyTransport::openBulk(
    const std::shared_ptr<SessionPeer>& peer, int g) {
  std::weak_ptr<SessionPeer> weakPeer = peer;
  VR_TRY(std::shared_ptr<SessionDataChannel> bulk, peer->createDataChannel(QStringLiteral("file-bulk"), {}));
  bulk_ = bulk;
  std::weak_ptr<SessionDataChannel> weakBulk = bulk;
  auto liveChannel = [this, weakBulk, g]() -> std::shared_ptr<SessionDataChannel> {
    auto ch = weakBulk.lock();
    if (!ch || !fileChannel_.is(ch.get()) || !host_.current(g)) return nullptr;
    return ch;
  };
  // file-bulk takes the file traffic once it opens; until then, or when it fails, `file` serves.
  bulk->onStateChange = gate_.bind([this, weakBulk, weakPeer, g](rtc::DataChannelState st) {
    auto ch = weakBulk.lock();
    auto p = weakPeer.lock();
    if (!ch || !host_.current(g)) return;
    if (st == rtc::DataChannelState::Open && p && peer_ == p) {
      fileChannel_.useBulk(ch);
      logs::info(kTag, QStringLiteral("File channel is now file-bulk"));
    } else if ((st == rtc::DataChannelState::Closed || st == rtc::DataChannelState::Closing) &&
               fileChannel_.is(ch.get())) {
      fileChannel_.backToMain();
      logs::info(kTag, QStringLiteral("file-bulk closed; the file channel serves again"));
    }
  });
  bulk->onTextMessage = gate_.bind([this, liveChannel](const QString& message) {
    if (auto ch = liveChannel()) host_.handleFileText(ch.get(), message);
  });
  bulk->onBinaryMessage = gate_.bind([this, liveChannel](const std::vector<std::uint8_t>& bytes) {
    if (auto ch = liveChannel()) host_.handleFileBinary(ch.get(), bytes);
  });
  return bulk;
}

void InAppFileOnlyTransport::watchPeer(const std::shared_ptr<SessionPeer>& peer,
                                       const std::shared_ptr<SessionDataChannel>& bulk, QString viewerId, int g) {
  std::weak_ptr<SessionPeer> weakPeer = peer;
  std::weak_ptr<SessionDataChannel> weakBulk = bulk;
  peer->onIceCandidate = gate_.bind([this, weakPeer, viewerId, g](std::optional<SessionIceCandidate> c) {
    auto p = weakPeer.lock();
    if (!p || peer_ != p || !host_.current(g) || !c || c->candidate.isEmpty()) return;
    if (base::Status sent = deps_.signaling->sendIceCandidate(viewerId, c->candidate, c->sdpMid, c->sdpMLineIndex,
                                                              host_fields::kFileConnection);
        !sent.ok())
      logs::warning(kTag, QStringLiteral("Failed to send a file transport ICE candidate: ") + errText(sent.err()));
  });
  peer->onConnectionState = gate_.bind([this, weakPeer, weakBulk](rtc::PeerConnectionState st) {
    auto p = weakPeer.lock();
    auto ch = weakBulk.lock();
    if (!p || peer_ != p) return;
    if (st == rtc::PeerConnectionState::Failed || st == rtc::PeerConnectionState::Closed) {
      if (ch && fileChannel_.is(ch.get())) fileChannel_.backToMain();
    }
  });
}

Future<base::Status> InAppFileOnlyTransport::offer(std::shared_ptr<SessionPeer> peer, QString viewerId, int g) {
  auto making = gate_.guard(peer->createOffer());
  std::optional<base::Result<QString>> made = co_await making;
  if (!made) co_return base::ok();
  if (!made->ok()) co_return made->err();
  const QString sdp = **made;
  auto setting = gate_.guard(peer->setLocalDescription(rtc::SdpType::Offer, sdp));
  std::optional<base::Status> set = co_await setting;
  if (!set) co_return base::ok();
  if (!set->ok()) co_return *set;
  if (!host_.current(g) || peer_ != peer) co_return base::ok();
  if (base::Status sent = deps_.signaling->sendSdpOffer(viewerId, sdp, host_fields::kFileConnection); !sent.ok())
    co_return sent;
  logs::info(kTag, QStringLiteral("Started file-only transport offer for ") + viewerId);
  co_return base::ok();
}

Future<void> InAppFileOnlyTransport::handleAnswer(messages::Value payload, int g) {
  std::optional<QString> sdp = textField(payload, "sdp");
  if (!sdp || !peer_) co_return;
  std::optional<QString> from = textField(payload, "from_id");
  const std::optional<QString>& active = host_.activeViewerId();
  if (!active || from != active) {
    logs::warning(kTag,
                  QStringLiteral("Ignoring file transport answer from non-active viewer ") + from.value_or("null"));
    co_return;
  }
  std::shared_ptr<SessionPeer> peer = peer_;
  if (base::Status safe = checkRemoteSdpForNative(*sdp); !safe.ok()) {
    logs::warning(kTag,
                  QStringLiteral("Failed to apply the file transport answer: ") + QString::fromStdString(safe.error()));
    co_return;
  }
  auto applying = gate_.guard(peer->setRemoteDescription(rtc::SdpType::Answer, *sdp));
  std::optional<base::Status> applied = co_await applying;
  if (!applied) co_return;
  if (!applied->ok()) {
    logs::warning(kTag, QStringLiteral("Failed to apply the file transport answer: ") + errText(applied->err()));
    co_return;
  }
  if (!host_.current(g) || peer_ != peer) co_return;
  remoteDescriptionSet_ = true;
  mediaIds_ = parseIceMediaMids(*sdp);
  std::deque<messages::Value> pending = std::move(pendingCandidates_);
  pendingCandidates_.clear();
  for (messages::Value& c : pending) {
    if (!host_.current(g) || peer_ != peer) break;
    auto added = gate_.guard(applyIceCandidate(peer, std::move(c), g));
    if (!co_await added) co_return;
  }
}

void InAppFileOnlyTransport::handleIceCandidate(const messages::Value& payload, int g) {
  if (!peer_) return;
  std::optional<QString> from = textField(payload, "from_id");
  const std::optional<QString>& active = host_.activeViewerId();
  if (!active || from != active) {
    logs::warning(
        kTag, QStringLiteral("Ignoring file transport ICE candidate from non-active viewer ") + from.value_or("null"));
    return;
  }
  if (remoteDescriptionSet_) {
    (void)applyIceCandidate(peer_, payload, g);
    return;
  }
  if (static_cast<int>(pendingCandidates_.size()) >= kMaxPendingHostCandidates) pendingCandidates_.pop_front();
  pendingCandidates_.push_back(payload);
}

Future<void> InAppFileOnlyTransport::applyIceCandidate(std::shared_ptr<SessionPeer> peer, messages::Value payload,
                                                       int g) {
  if (!host_.current(g) || peer_ != peer) co_return;
  std::optional<QString> candidate = textField(payload, "candidate");
  if (!candidate) co_return;
  const QString failed = QStringLiteral("Failed to add a file transport ICE candidate: ");
  // Normalised like the main peer's: no unchecked candidate reaches the stack.
  auto normalized = normalizeRemoteIceCandidate(*candidate, mediaIds_, intField(payload, "sdp_m_line_index"),
                                                textField(payload, "sdp_mid"));
  if (!normalized) {
    logs::warning(kTag, failed + QStringLiteral("Unsafe ICE candidate metadata"));
    co_return;
  }
  auto adding =
      gate_.guard(peer->addIceCandidate({normalized->candidate, normalized->sdpMid, normalized->sdpMLineIndex}));
  std::optional<base::Status> added = co_await adding;
  if (added && !added->ok()) logs::warning(kTag, failed + errText(added->err()));
}

void InAppFileOnlyTransport::close() {
  std::shared_ptr<SessionPeer> peer = std::move(peer_);
  peer_.reset();
  std::shared_ptr<SessionDataChannel> bulk = std::move(bulk_);
  bulk_.reset();
  if (bulk) bulk->clearHandlers();
  remoteDescriptionSet_ = false;
  mediaIds_.clear();
  pendingCandidates_.clear();
  // A closed transport gives the main peer's `file` channel back (else files are never served again).
  fileChannel_.backToMain();
  if (!peer) return;
  peer->clearHandlers();
  // Not waited for: the transport is gone for its owner at once.
  peer->close();
}

}  // namespace app
