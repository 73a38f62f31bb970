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
  auto self = link_.owner();
  if (peer_) {
    logs::info(kTag, QStringLiteral("File-only transport already exists; ignoring re-request"));
    co_return;
  }
  std::shared_ptr<SessionPeer> peer;
  auto starting = startPeer(peer, viewerId, g);
  base::Status started = co_await starting;
  if (started.ok()) co_return;
  logs::warning(kTag,
                QStringLiteral("Failed to start the file-only transport; the GameStream session is unaffected: ") +
                    errText(started.err()));
  if (peer_ == peer)
    close();
  else if (peer)
    (void)peer->close();
}

// The file-only peer, its file-bulk channel and its offer; `peer` is the one made, for the caller's
// cleanup when a later step fails. Ok too when the viewer went away before the peer was used.
Future<base::Status> InAppFileOnlyTransport::startPeer(std::shared_ptr<SessionPeer>& peer, QString viewerId, int g) {
  auto self = link_.owner();
  SessionPeerConfig config;
  if (deps_.stunUrls) config.stunUrls = deps_.stunUrls();
  base::Result<std::shared_ptr<SessionPeer>> made = deps_.peers->create(config);
  if (!made.ok()) co_return made.err();
  peer = *made;
  if (!link_.current(g) || link_.activeViewer() != viewerId) {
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
  auto offering = offer(peer, viewerId, g);
  co_return co_await offering;
}

// file-bulk on the file-only peer, its messages going to the file protocol while it is the file
// channel. The handlers hold the host weakly: while it lives, so does its transport.
base::Result<std::shared_ptr<SessionDataChannel>> InAppFileOnlyTransport::openBulk(
    const std::shared_ptr<SessionPeer>& peer, int g) {
  std::weak_ptr<void> weak = link_.owner();
  std::weak_ptr<SessionPeer> weakPeer = peer;
  VR_TRY(std::shared_ptr<SessionDataChannel> bulk, peer->createDataChannel(QStringLiteral("file-bulk"), {}));
  bulk_ = bulk;
  std::weak_ptr<SessionDataChannel> weakBulk = bulk;
  auto liveChannel = [this, weak, weakBulk,
                      g]() -> std::pair<std::shared_ptr<void>, std::shared_ptr<SessionDataChannel>> {
    auto s = weak.lock();
    auto ch = weakBulk.lock();
    if (!s || !ch || !link_.isFileChannel(ch.get()) || !link_.current(g)) return {};
    return {s, ch};
  };
  // file-bulk takes the file traffic once it opens; until then, or when it fails, `file` serves.
  bulk->onStateChange = [this, weak, weakBulk, weakPeer, g](rtc::DataChannelState st) {
    auto s = weak.lock();
    auto ch = weakBulk.lock();
    auto p = weakPeer.lock();
    if (!s || !ch || !link_.current(g)) return;
    if (st == rtc::DataChannelState::Open && p && peer_ == p) {
      link_.useBulk(ch);
      logs::info(kTag, QStringLiteral("File channel is now file-bulk"));
    } else if ((st == rtc::DataChannelState::Closed || st == rtc::DataChannelState::Closing) &&
               link_.isFileChannel(ch.get())) {
      link_.useMainChannel();
      logs::info(kTag, QStringLiteral("file-bulk closed; the file channel serves again"));
    }
  };
  bulk->onTextMessage = [this, liveChannel](const QString& message) {
    auto [s, ch] = liveChannel();
    if (s) link_.text(ch.get(), message);
  };
  bulk->onBinaryMessage = [this, liveChannel](const std::vector<std::uint8_t>& bytes) {
    auto [s, ch] = liveChannel();
    if (s) link_.binary(ch.get(), bytes);
  };
  return bulk;
}

void InAppFileOnlyTransport::watchPeer(const std::shared_ptr<SessionPeer>& peer,
                                       const std::shared_ptr<SessionDataChannel>& bulk, QString viewerId, int g) {
  std::weak_ptr<void> weak = link_.owner();
  std::weak_ptr<SessionPeer> weakPeer = peer;
  std::weak_ptr<SessionDataChannel> weakBulk = bulk;
  peer->onIceCandidate = [this, weak, weakPeer, viewerId, g](std::optional<SessionIceCandidate> c) {
    auto s = weak.lock();
    auto p = weakPeer.lock();
    if (!s || !p || peer_ != p || !link_.current(g) || !c || c->candidate.isEmpty()) return;
    if (base::Status sent = deps_.signaling->sendIceCandidate(viewerId, c->candidate, c->sdpMid, c->sdpMLineIndex,
                                                              host_fields::kFileConnection);
        !sent.ok())
      logs::warning(kTag, QStringLiteral("Failed to send a file transport ICE candidate: ") + errText(sent.err()));
  };
  peer->onConnectionState = [this, weak, weakPeer, weakBulk](rtc::PeerConnectionState st) {
    auto s = weak.lock();
    auto p = weakPeer.lock();
    auto ch = weakBulk.lock();
    if (!s || !p || peer_ != p) return;
    if (st == rtc::PeerConnectionState::Failed || st == rtc::PeerConnectionState::Closed) {
      if (ch && link_.isFileChannel(ch.get())) link_.useMainChannel();
    }
  };
}

Future<base::Status> InAppFileOnlyTransport::offer(std::shared_ptr<SessionPeer> peer, QString viewerId, int g) {
  auto self = link_.owner();
  auto making = peer->createOffer();
  VR_CO_TRY(const QString sdp, making);
  auto setting = peer->setLocalDescription(rtc::SdpType::Offer, sdp);
  VR_CO_TRY_STATUS(setting);
  if (!link_.current(g) || peer_ != peer) co_return base::ok();
  if (base::Status sent = deps_.signaling->sendSdpOffer(viewerId, sdp, host_fields::kFileConnection); !sent.ok())
    co_return sent;
  logs::info(kTag, QStringLiteral("Started file-only transport offer for ") + viewerId);
  co_return base::ok();
}

Future<void> InAppFileOnlyTransport::handleAnswer(messages::Value payload, int g) {
  auto self = link_.owner();
  std::optional<QString> sdp = textField(payload, "sdp");
  if (!sdp || !peer_) co_return;
  std::optional<QString> from = textField(payload, "from_id");
  const std::optional<QString>& active = link_.activeViewer();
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
  auto applying = peer->setRemoteDescription(rtc::SdpType::Answer, *sdp);
  if (base::Status applied = co_await applying; !applied.ok()) {
    logs::warning(kTag, QStringLiteral("Failed to apply the file transport answer: ") + errText(applied.err()));
    co_return;
  }
  if (!link_.current(g) || peer_ != peer) co_return;
  remoteDescriptionSet_ = true;
  mediaIds_ = parseIceMediaMids(*sdp);
  std::deque<messages::Value> pending = std::move(pendingCandidates_);
  pendingCandidates_.clear();
  for (messages::Value& c : pending) {
    if (!link_.current(g) || peer_ != peer) break;
    Future<void> added = applyIceCandidate(peer, std::move(c), g);
    co_await added;
  }
}

void InAppFileOnlyTransport::handleIceCandidate(const messages::Value& payload, int g) {
  if (!peer_) return;
  std::optional<QString> from = textField(payload, "from_id");
  const std::optional<QString>& active = link_.activeViewer();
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
  if (!link_.current(g) || peer_ != peer) co_return;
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
  auto adding = peer->addIceCandidate({normalized->candidate, normalized->sdpMid, normalized->sdpMLineIndex});
  if (base::Status added = co_await adding; !added.ok()) logs::warning(kTag, failed + errText(added.err()));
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
  link_.useMainChannel();
  if (!peer) return;
  peer->clearHandlers();
  // Not waited for: the transport is gone for its owner at once.
  peer->close();
}

}  // namespace app
