// The viewer's peers on client/common/rtc: the stack's callbacks are posted to the Qt main loop
// through its executor, so the session sees them between its own steps, never on a GStreamer
// thread. The wrappers hold the stack's objects; the stack's handlers hold the wrappers weakly.
#include <QCoreApplication>

#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/track.h"
#include "session_peer.h"

namespace app {

namespace {

rtc::Executor qtExecutor() {
  return rtc::Executor([](rtc::Executor::Task task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  });
}

base::Result<QString> sdpOf(base::Result<rtc::SessionDescription> made) {
  if (!made.ok()) return made.err();
  return QString::fromStdString(made.value().sdp);
}

class RtcChannel final : public SessionDataChannel, public std::enable_shared_from_this<RtcChannel> {
 public:
  RtcChannel(std::shared_ptr<rtc::DataChannel> ch, std::weak_ptr<rtc::PeerConnection> pc)
      : ch_(std::move(ch)), pc_(std::move(pc)) {}
  void install() {
    std::weak_ptr<RtcChannel> weak = shared_from_this();
    ch_->on_open([weak] {
      if (auto s = weak.lock(); s && s->onStateChange) s->onStateChange(rtc::DataChannelState::Open);
    });
    ch_->on_close([weak] {
      auto s = weak.lock();
      if (!s) return;
      s->closed_.resolve();
      if (s->onStateChange) s->onStateChange(rtc::DataChannelState::Closed);
    });
    ch_->on_message([weak](rtc::DataChannelMessage m) {
      auto s = weak.lock();
      if (!s) return;
      if (m.is_string) {
        if (s->onTextMessage)
          s->onTextMessage(QString::fromUtf8(m.text().data(), static_cast<qsizetype>(m.text().size())));
      } else if (s->onBinaryMessage) {
        s->onBinaryMessage(m.data);
      }
    });
  }
  QString label() const override { return QString::fromStdString(ch_->label()); }
  rtc::DataChannelState state() const override { return ch_->ready_state(); }
  base::Status sendText(const QString& text) override {
    QByteArray utf8 = text.toUtf8();
    return ch_->send_text(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  }
  base::Status sendBinary(std::span<const std::uint8_t> data) override { return ch_->send_binary(data); }
  std::uint64_t bufferedAmount() const override { return ch_->buffered_amount(); }
  Future<std::optional<QString>> remoteAddress() override {
    Promise<std::optional<QString>> p;
    auto pc = pc_.lock();
    if (!pc) {
      p.resolve(std::nullopt);
      return p.future();
    }
    // The stats arrive through the executor, on the Qt loop.
    pc->get_stats([p](rtc::StatsReport report) mutable {
      // The direct route goes only to the peer's own machine, never to a relay the pair runs over.
      auto a = report.selected_peer_address();
      p.resolve(a ? std::optional<QString>(QString::fromStdString(*a)) : std::nullopt);
    });
    return p.future();
  }
  Future<void> close() override {
    if (ch_->ready_state() == rtc::DataChannelState::Closed)
      closed_.resolve();
    else
      ch_->close();
    return closed_.future();
  }

 private:
  std::shared_ptr<rtc::DataChannel> ch_;
  std::weak_ptr<rtc::PeerConnection> pc_;
  Promise<void> closed_;
};

class RtcTrack final : public SessionTrack {
 public:
  explicit RtcTrack(std::shared_ptr<rtc::TrackRemote> t) : t_(std::move(t)) {}
  QString id() const override { return QString::fromStdString(t_->id()); }
  rtc::MediaKind kind() const override { return t_->kind(); }
  QString streamId() const override { return QString::fromStdString(t_->stream_id()); }
  void setEnabled(bool enabled) override { t_->set_enabled(enabled); }
  bool enabled() const override { return t_->enabled(); }
  void stop() override { t_->set_enabled(false); }
  std::shared_ptr<rtc::TrackRemote> rtcTrack() const override { return t_; }

 private:
  std::shared_ptr<rtc::TrackRemote> t_;
};

class RtcPeer final : public SessionPeer, public std::enable_shared_from_this<RtcPeer> {
 public:
  explicit RtcPeer(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  ~RtcPeer() override {
    if (!pc_->closed()) pc_->close();
  }

  void install() {
    std::weak_ptr<RtcPeer> weak = shared_from_this();
    pc_->on_ice_candidate([weak](std::optional<rtc::IceCandidateInit> c) {
      auto s = weak.lock();
      if (!s || !s->onIceCandidate) return;
      if (!c) {
        s->onIceCandidate(std::nullopt);
        return;
      }
      SessionIceCandidate out{QString::fromStdString(c->candidate), std::nullopt, std::nullopt};
      if (c->sdp_mid) out.sdpMid = QString::fromStdString(*c->sdp_mid);
      if (c->sdp_mline_index) out.sdpMLineIndex = *c->sdp_mline_index;
      s->onIceCandidate(out);
    });
    pc_->on_connection_state_change([weak](rtc::PeerConnectionState st) {
      if (auto s = weak.lock(); s && s->onConnectionState) s->onConnectionState(st);
    });
    pc_->on_ice_connection_state_change([weak](rtc::IceConnectionState st) {
      if (auto s = weak.lock(); s && s->onIceConnectionState) s->onIceConnectionState(st);
    });
    pc_->on_ice_gathering_state_change([weak](rtc::IceGatheringState st) {
      if (auto s = weak.lock(); s && s->onIceGatheringState) s->onIceGatheringState(st);
    });
    pc_->on_data_channel([weak](std::shared_ptr<rtc::DataChannel> ch) {
      auto s = weak.lock();
      if (!s) return;
      auto wrapped = std::make_shared<RtcChannel>(std::move(ch), s->pc_);
      wrapped->install();
      if (s->onDataChannel) s->onDataChannel(wrapped);
    });
    pc_->on_track([weak](std::shared_ptr<rtc::TrackRemote> t, std::shared_ptr<rtc::RtpReceiver>) {
      auto s = weak.lock();
      if (s && s->onTrack) s->onTrack(std::make_shared<RtcTrack>(std::move(t)));
    });
  }

  Future<base::Status> setRemoteDescription(rtc::SdpType type, const QString& sdp) override {
    Promise<base::Status> p;
    pc_->set_remote_description(rtc::SessionDescription{type, sdp.toStdString()},
                                [p](base::Status s) mutable { p.resolve(std::move(s)); });
    return p.future();
  }
  Future<base::Result<QString>> createAnswer() override {
    Promise<base::Result<QString>> p;
    pc_->create_answer([p](base::Result<rtc::SessionDescription> r) mutable { p.resolve(sdpOf(std::move(r))); });
    return p.future();
  }
  Future<base::Status> setLocalDescription(rtc::SdpType type, const QString& sdp) override {
    Promise<base::Status> p;
    pc_->set_local_description(rtc::SessionDescription{type, sdp.toStdString()},
                               [p](base::Status s) mutable { p.resolve(std::move(s)); });
    return p.future();
  }
  Future<base::Status> addIceCandidate(const SessionIceCandidate& c) override {
    Promise<base::Status> p;
    rtc::IceCandidateInit init;
    init.candidate = c.candidate.toStdString();
    if (c.sdpMid) init.sdp_mid = c.sdpMid->toStdString();
    if (c.sdpMLineIndex && *c.sdpMLineIndex >= 0 && *c.sdpMLineIndex <= 65535) {
      init.sdp_mline_index = static_cast<std::uint16_t>(*c.sdpMLineIndex);
    }
    pc_->add_ice_candidate(std::move(init), [p](base::Status s) mutable { p.resolve(std::move(s)); });
    return p.future();
  }
  Future<void> close() override {
    Promise<void> p;
    // The peer stays referenced by the callback until the stack has let its pipeline go.
    auto keep = pc_;
    pc_->close([p, keep]() mutable { p.resolve(); });
    return p.future();
  }
  Future<rtc::StatsReport> getStats() override {
    Promise<rtc::StatsReport> p;
    pc_->get_stats([p](rtc::StatsReport r) mutable { p.resolve(std::move(r)); });
    return p.future();
  }
  Future<base::Result<QString>> createOffer() override {
    Promise<base::Result<QString>> p;
    pc_->create_offer([p](base::Result<rtc::SessionDescription> r) mutable { p.resolve(sdpOf(std::move(r))); });
    return p.future();
  }
  base::Result<std::shared_ptr<SessionDataChannel>> createDataChannel(const QString& label,
                                                                      const rtc::DataChannelInit& init) override {
    VR_TRY(auto made, pc_->create_data_channel(label.toStdString(), init));
    auto wrapped = std::make_shared<RtcChannel>(std::move(made), pc_);
    wrapped->install();
    return std::shared_ptr<SessionDataChannel>(std::move(wrapped));
  }
  base::Result<std::shared_ptr<rtc::RtpSender>> addLocalTrack(
      std::shared_ptr<rtc::TrackLocalStaticSample> track) override {
    return pc_->add_track(std::move(track));
  }

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
};

class RtcPeerFactory final : public SessionPeerFactory {
 public:
  explicit RtcPeerFactory(std::shared_ptr<const rtc::Api> api) : api_(std::move(api)) {}
  base::Result<std::shared_ptr<SessionPeer>> create(const SessionPeerConfig& config) override {
    rtc::Configuration c;
    if (!config.stunUrls.empty()) c.ice_servers.push_back(rtc::IceServer{config.stunUrls, {}, {}});
    c.bundle_policy = rtc::BundlePolicy::MaxBundle;
    VR_TRY(auto made, api_->new_peer_connection(c, qtExecutor()));
    auto peer = std::make_shared<RtcPeer>(std::move(made));
    peer->install();
    return std::shared_ptr<SessionPeer>(std::move(peer));
  }
  std::vector<QString> videoReceiverMimeTypes() override {
    std::vector<QString> out;
    for (const auto& cap : api_->receiver_capabilities(rtc::MediaKind::Video)) {
      out.push_back(QString::fromStdString(cap.mime_type).toLower());
    }
    return out;
  }

 private:
  std::shared_ptr<const rtc::Api> api_;
};

}  // namespace

std::shared_ptr<SessionPeerFactory> makeRtcSessionPeerFactory(std::shared_ptr<const rtc::Api> api) {
  return std::make_shared<RtcPeerFactory>(std::move(api));
}

}  // namespace app
