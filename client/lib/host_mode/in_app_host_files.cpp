// The file side of the in-app host: the file-only transport (connection id "file", one channel
// "file-bulk") and the entry of the file protocol on the current file channel.
#include "messages/json.h"
#include "async_task.h"
#include "in_app_host.h"
#include "in_app_host_fields.h"
#include "app_log.h"
#include "step_outcome.h"

namespace app {
namespace {

using namespace host_fields;

const QString kInAppHostFilesTag = QStringLiteral("HostService");

}  // namespace

Future<void> InAppHost::startFileOnlyTransport(QString viewerId, int g) {
  auto alive = alive_;
  auto self = shared_from_this();
  if (fileOnlyPeer_) {
    logs::info(kInAppHostFilesTag, QStringLiteral("File-only transport already exists; ignoring re-request"));
    co_return;
  }
  std::shared_ptr<SessionPeer> peer;
  auto starting = startFileOnlyPeer(peer, viewerId, g);
  base::Status started = co_await starting;
  if (started.ok()) co_return;
  logs::warning(kInAppHostFilesTag,
                QStringLiteral("Failed to start the file-only transport; the GameStream session is unaffected: ") +
                    errText(started.err()));
  if (!*alive) co_return;
  if (fileOnlyPeer_ == peer)
    closeFileOnlyTransport();
  else if (peer)
    (void)peer->close();
}

// The file-only peer, its file-bulk channel and its offer; `peer` is the one made, for the caller's
// cleanup when a later step fails. Ok too when the viewer went away before the peer was used.
Future<base::Status> InAppHost::startFileOnlyPeer(std::shared_ptr<SessionPeer>& peer, QString viewerId, int g) {
  auto self = shared_from_this();
  SessionPeerConfig config;
  if (deps_.stunUrls) config.stunUrls = deps_.stunUrls();
  base::Result<std::shared_ptr<SessionPeer>> made = deps_.peers->create(config);
  if (!made.ok()) co_return made.err();
  peer = *made;
  if (!current(g) || activeViewerId_ != viewerId) {
    (void)peer->close();
    co_return base::ok();
  }
  fileOnlyPeer_ = peer;
  fileOnlyRemoteDescriptionSet_ = false;
  fileOnlyMediaIds_.clear();
  pendingFileCandidates_.clear();

  base::Result<std::shared_ptr<SessionDataChannel>> bulk = openFileBulk(peer, g);
  if (!bulk.ok()) co_return bulk.err();
  watchFilePeer(peer, *bulk, viewerId, g);
  auto offering = offerFileTransport(peer, viewerId, g);
  co_return co_await offering;
}

// file-bulk on the file-only peer, its messages going to the file protocol while it is the file
// channel.
base::Result<std::shared_ptr<SessionDataChannel>> InAppHost::openFileBulk(const std::shared_ptr<SessionPeer>& peer,
                                                                          int g) {
  std::weak_ptr<InAppHost> weak = weak_from_this();
  std::weak_ptr<SessionPeer> weakPeer = peer;
  VR_TRY(std::shared_ptr<SessionDataChannel> bulk, peer->createDataChannel(QStringLiteral("file-bulk"), {}));
  fileOnlyChannel_ = bulk;
  std::weak_ptr<SessionDataChannel> weakBulk = bulk;
  auto liveChannel = [weak, weakBulk,
                      g]() -> std::pair<std::shared_ptr<InAppHost>, std::shared_ptr<SessionDataChannel>> {
    auto s = weak.lock();
    auto ch = weakBulk.lock();
    if (!s || !ch || s->fileChannel_ != ch || !s->current(g)) return {};
    return {s, ch};
  };
  // file-bulk takes the file traffic once it opens; until then, or when it fails, `file` serves.
  bulk->onStateChange = [weak, weakBulk, weakPeer, g](rtc::DataChannelState st) {
    auto s = weak.lock();
    auto ch = weakBulk.lock();
    auto p = weakPeer.lock();
    if (!s || !ch || !s->current(g)) return;
    if (st == rtc::DataChannelState::Open && p && s->fileOnlyPeer_ == p) {
      s->fileChannel_ = ch;
      logs::info(kInAppHostFilesTag, QStringLiteral("File channel is now file-bulk"));
    } else if ((st == rtc::DataChannelState::Closed || st == rtc::DataChannelState::Closing) && s->fileChannel_ == ch) {
      s->fileChannel_ = s->channels_.file;
      logs::info(kInAppHostFilesTag, QStringLiteral("file-bulk closed; the file channel serves again"));
    }
  };
  bulk->onTextMessage = [liveChannel](const QString& message) {
    auto [s, ch] = liveChannel();
    if (s) s->handleFileText(ch.get(), message);
  };
  bulk->onBinaryMessage = [liveChannel](const std::vector<std::uint8_t>& bytes) {
    auto [s, ch] = liveChannel();
    if (s) s->handleFileBinary(ch.get(), bytes);
  };
  return bulk;
}

void InAppHost::watchFilePeer(const std::shared_ptr<SessionPeer>& peer, const std::shared_ptr<SessionDataChannel>& bulk,
                              QString viewerId, int g) {
  std::weak_ptr<InAppHost> weak = weak_from_this();
  std::weak_ptr<SessionPeer> weakPeer = peer;
  std::weak_ptr<SessionDataChannel> weakBulk = bulk;
  peer->onIceCandidate = [weak, weakPeer, viewerId, g](std::optional<SessionIceCandidate> c) {
    auto s = weak.lock();
    auto p = weakPeer.lock();
    if (!s || !p || s->fileOnlyPeer_ != p || !s->current(g) || !c || c->candidate.isEmpty()) return;
    if (base::Status sent = s->deps_.signaling->sendIceCandidate(viewerId, c->candidate, c->sdpMid, c->sdpMLineIndex,
                                                                 host_fields::kFileConnection);
        !sent.ok())
      logs::warning(kInAppHostFilesTag,
                    QStringLiteral("Failed to send a file transport ICE candidate: ") + errText(sent.err()));
  };
  peer->onConnectionState = [weak, weakPeer, weakBulk](rtc::PeerConnectionState st) {
    auto s = weak.lock();
    auto p = weakPeer.lock();
    auto ch = weakBulk.lock();
    if (!s || !p || s->fileOnlyPeer_ != p) return;
    if (st == rtc::PeerConnectionState::Failed || st == rtc::PeerConnectionState::Closed) {
      if (ch && s->fileChannel_ == ch) s->fileChannel_ = s->channels_.file;
    }
  };
}

Future<base::Status> InAppHost::offerFileTransport(std::shared_ptr<SessionPeer> peer, QString viewerId, int g) {
  auto alive = alive_;
  auto self = shared_from_this();
  auto making = outcomeOf([&] { return peer->createOffer(); });
  VR_CO_TRY(const QString sdp, making);
  if (!*alive) co_return base::ok();
  auto setting = outcomeOf([&] { return peer->setLocalDescription(rtc::SdpType::Offer, sdp); });
  VR_CO_TRY_STATUS(setting);
  if (!*alive || !current(g) || fileOnlyPeer_ != peer) co_return base::ok();
  if (base::Status sent = deps_.signaling->sendSdpOffer(viewerId, sdp, host_fields::kFileConnection); !sent.ok())
    co_return sent;
  logs::info(kInAppHostFilesTag, QStringLiteral("Started file-only transport offer for ") + viewerId);
  co_return base::ok();
}

Future<void> InAppHost::handleFileTransportAnswer(messages::Value payload, int g) {
  auto alive = alive_;
  auto self = shared_from_this();
  std::optional<QString> sdp = textField(payload, "sdp");
  if (!sdp || !fileOnlyPeer_) co_return;
  std::optional<QString> from = textField(payload, "from_id");
  if (!activeViewerId_ || from != activeViewerId_) {
    logs::warning(kInAppHostFilesTag,
                  QStringLiteral("Ignoring file transport answer from non-active viewer ") + from.value_or("null"));
    co_return;
  }
  std::shared_ptr<SessionPeer> peer = fileOnlyPeer_;
  if (base::Status safe = checkRemoteSdpForNative(*sdp); !safe.ok()) {
    logs::warning(kInAppHostFilesTag,
                  QStringLiteral("Failed to apply the file transport answer: ") + QString::fromStdString(safe.error()));
    co_return;
  }
  auto applying = outcomeOf([&] { return peer->setRemoteDescription(rtc::SdpType::Answer, *sdp); });
  if (base::Status applied = co_await applying; !applied.ok()) {
    logs::warning(kInAppHostFilesTag,
                  QStringLiteral("Failed to apply the file transport answer: ") + errText(applied.err()));
    co_return;
  }
  if (!*alive || !current(g) || fileOnlyPeer_ != peer) co_return;
  fileOnlyRemoteDescriptionSet_ = true;
  fileOnlyMediaIds_ = parseIceMediaMids(*sdp);
  std::deque<messages::Value> pending = std::move(pendingFileCandidates_);
  pendingFileCandidates_.clear();
  for (messages::Value& c : pending) {
    if (!current(g) || fileOnlyPeer_ != peer) break;
    Future<void> added = applyFileIceCandidate(peer, std::move(c), g);
    co_await added;
    if (!*alive) co_return;
  }
}

void InAppHost::handleFileTransportIceCandidate(const messages::Value& payload, int g) {
  if (!fileOnlyPeer_) return;
  std::optional<QString> from = textField(payload, "from_id");
  if (!activeViewerId_ || from != activeViewerId_) {
    logs::warning(kInAppHostFilesTag, QStringLiteral("Ignoring file transport ICE candidate from non-active viewer ") +
                                          from.value_or("null"));
    return;
  }
  if (fileOnlyRemoteDescriptionSet_) {
    (void)applyFileIceCandidate(fileOnlyPeer_, payload, g);
    return;
  }
  if (static_cast<int>(pendingFileCandidates_.size()) >= kMaxPendingHostCandidates) pendingFileCandidates_.pop_front();
  pendingFileCandidates_.push_back(payload);
}

Future<void> InAppHost::applyFileIceCandidate(std::shared_ptr<SessionPeer> peer, messages::Value payload, int g) {
  if (!current(g) || fileOnlyPeer_ != peer) co_return;
  std::optional<QString> candidate = textField(payload, "candidate");
  if (!candidate) co_return;
  const QString failed = QStringLiteral("Failed to add a file transport ICE candidate: ");
  // Normalised like the main peer's: no unchecked candidate reaches the stack.
  auto normalized = normalizeRemoteIceCandidate(*candidate, fileOnlyMediaIds_, intField(payload, "sdp_m_line_index"),
                                                textField(payload, "sdp_mid"));
  if (!normalized) {
    logs::warning(kInAppHostFilesTag, failed + QStringLiteral("Unsafe ICE candidate metadata"));
    co_return;
  }
  auto adding = outcomeOf([&] {
    return peer->addIceCandidate({normalized->candidate, normalized->sdpMid, normalized->sdpMLineIndex});
  });
  if (base::Status added = co_await adding; !added.ok())
    logs::warning(kInAppHostFilesTag, failed + errText(added.err()));
}

void InAppHost::closeFileOnlyTransport() {
  std::shared_ptr<SessionPeer> peer = std::move(fileOnlyPeer_);
  fileOnlyPeer_.reset();
  std::shared_ptr<SessionDataChannel> bulk = std::move(fileOnlyChannel_);
  fileOnlyChannel_.reset();
  if (bulk) bulk->clearHandlers();
  fileOnlyRemoteDescriptionSet_ = false;
  fileOnlyMediaIds_.clear();
  pendingFileCandidates_.clear();
  // A closed transport gives the main peer's `file` channel back (else files are never served again).
  if (fileChannel_ != channels_.file) fileChannel_ = channels_.file;
  if (!peer) return;
  peer->clearHandlers();
  if (base::Status closing = attempt([&] { (void)peer->close(); }); !closing.ok())
    logs::warning(kInAppHostFilesTag,
                  QStringLiteral("Failed to close the file-only transport: ") + errText(closing.err()));
}

// ---- the file protocol ------------------------------------------------------------------------

void InAppHost::handleFileText(SessionDataChannel* channel, const QString& message) {
  if (!channel || channel != fileChannel_.get()) return;
  const QByteArray utf8 = message.toUtf8();
  auto decoded = messages::parse_json_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!decoded.ok() || !decoded.value().is_object()) {
    logs::warning(kInAppHostFilesTag, QStringLiteral("Failed to parse file message: ") +
                                          (decoded.ok() ? QStringLiteral("not a JSON object")
                                                        : QString::fromStdString(decoded.error().display())));
    return;
  }
  const messages::Value& m = decoded.value();
  const QString type = textField(m, "type").value_or(QString());
  logs::debug(kInAppHostFilesTag, QStringLiteral("Received file message: ") + type);
  if (files_) {
    files_->handleText(channel, m);
  }
}

void InAppHost::handleFileBinary(SessionDataChannel* channel, const std::vector<std::uint8_t>& bytes) {
  if (!channel || channel != fileChannel_.get()) return;
  if (files_) files_->handleBinary(channel, bytes);
}

}  // namespace app
