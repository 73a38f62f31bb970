// The public face of peer connections: checks arguments and the connection's state, then hands
// the work to the core (pipeline, signals, tracks, descriptions and statistics live beside it).

#include "core.h"

namespace rtc {
namespace {

// The ends of the RTCP chains: reports and feedback are produced and read by the transport's
// RTP session, not written from here.
struct BaseRtcpReader : RtcpReader {
  base::Status read(std::span<const std::uint8_t>, Attributes&) override { return base::ok(); }
};
struct TransportRtcpWriter : RtcpWriter {
  base::Result<std::size_t> write(std::span<const std::uint8_t>, const Attributes&) override {
    return base::Err("RTCP is written by the transport");
  }
};

}  // namespace

// ---- Api

Api::Api(MediaEngine media_engine, InterceptorRegistry registry, SettingEngine settings)
    : media_engine_(std::move(media_engine)), registry_(std::move(registry)), settings_(std::move(settings)) {}

Api Api::with_defaults() {
  MediaEngine m;
  (void)m.register_default_codecs();
  return Api(std::move(m));
}

base::Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(const Configuration& config,
                                                                       Executor executor) const {
  if (!executor) return base::Err("peer connection needs an executor");
  detail::ensure_gst();
  static std::atomic<std::uint64_t> counter{0};
  auto core = std::make_shared<detail::PcCore>();
  core->ex = executor;
  core->events = std::make_shared<detail::SerialQueue>(executor);
  core->id = "pc-" + std::to_string(++counter);
  core->media = media_engine_;
  core->settings = settings_;
  std::shared_ptr<RtcpReader> rtcp_reader = std::make_shared<BaseRtcpReader>();
  std::shared_ptr<RtcpWriter> rtcp_writer = std::make_shared<TransportRtcpWriter>();
  for (const auto& f : registry_.factories()) {
    VR_TRY(auto ic, f->new_interceptor(core->id));
    rtcp_reader = ic->bind_rtcp_reader(rtcp_reader);
    rtcp_writer = ic->bind_rtcp_writer(rtcp_writer);
    core->interceptors.push_back(std::move(ic));
  }
  core->rtcp_reader = std::move(rtcp_reader);
  core->rtcp_writer = std::move(rtcp_writer);
  auto st = core->start(config);
  if (!st.ok()) {
    core->close({});
    return base::Err(st.error());
  }
  return std::make_shared<PeerConnection>(core);
}

std::vector<RtpCodecCapability> Api::receiver_capabilities(MediaKind kind) const {
  std::vector<RtpCodecCapability> out;
  for (const auto& c : media_engine_.codecs(kind)) out.push_back(c.capability);
  return out;
}

std::size_t live_pipeline_count() { return detail::live_pipelines(); }

// ---- PeerConnection

PeerConnection::PeerConnection(std::shared_ptr<detail::PcCore> core) : core_(std::move(core)) {}
PeerConnection::~PeerConnection() { core_->close({}); }

base::Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<TrackLocalStaticSample> track) {
  auto& c = *core_;
  auto tcore = track->core();
  auto codec = c.media.find(tcore->capability, tcore->kind);
  if (!codec) return base::Err("codec " + tcore->capability.mime_type + " is not registered");
  if (!tcore->head) return base::Err("no packetizer for " + tcore->capability.mime_type);
  {
    std::lock_guard lk(tcore->m);
    if (tcore->attached) return base::Err("track is already added to a peer connection");
    if (tcore->closed) return base::Err(detail::kClosedPipe);
  }
  std::lock_guard lk(c.m);
  if (c.closed) return base::Err("InvalidStateError: peer connection is closed");
  VR_TRY(auto sender, c.add_local_track(track, *codec));
  return std::make_shared<RtpSender>(sender);
}

base::Status PeerConnection::add_transceiver(MediaKind kind, Direction direction) {
  auto& c = *core_;
  std::lock_guard lk(c.m);
  if (c.closed) return base::Err("InvalidStateError: peer connection is closed");
  return c.add_transceiver(kind, direction);
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(const std::string& label,
                                                                               const DataChannelInit& init) {
  auto& c = *core_;
  if (init.max_retransmits && init.max_packet_life_time)
    return base::Err("TypeError: both max retransmits and max packet lifetime are set");
  if (init.negotiated && !init.id) return base::Err("TypeError: a negotiated channel needs an id");
  if (label.size() > 65535) return base::Err("TypeError: label is too long");
  std::lock_guard lk(c.m);
  if (c.closed) return base::Err("InvalidStateError: peer connection is closed");
  GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                         init.ordered ? TRUE : FALSE, "protocol", G_TYPE_STRING, init.protocol.c_str(),
                                         "negotiated", G_TYPE_BOOLEAN, init.negotiated ? TRUE : FALSE, nullptr);
  if (init.max_retransmits)
    gst_structure_set(opts, "max-retransmits", G_TYPE_INT, static_cast<int>(*init.max_retransmits), nullptr);
  if (init.max_packet_life_time)
    gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, static_cast<int>(*init.max_packet_life_time), nullptr);
  if (init.id) gst_structure_set(opts, "id", G_TYPE_INT, static_cast<int>(*init.id), nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(c.webrtc, "create-data-channel", label.c_str(), opts, &ch);
  gst_structure_free(opts);
  if (!ch) return base::Err("OperationError: the data channel could not be created");
  auto core = std::make_shared<detail::ChannelCore>();
  core->channel = ch;
  core->queue = std::make_shared<detail::SerialQueue>(c.ex);
  core->connect_signals();
  c.channels.push_back(core);
  return std::make_shared<DataChannel>(core);
}

void PeerConnection::create_offer(Callback<SessionDescription> done) {
  core_->create_description(true, std::move(done));
}
void PeerConnection::create_answer(Callback<SessionDescription> done) {
  core_->create_description(false, std::move(done));
}
void PeerConnection::set_local_description(SessionDescription desc, StatusCallback done) {
  core_->set_description(true, std::move(desc), std::move(done));
}
void PeerConnection::set_remote_description(SessionDescription desc, StatusCallback done) {
  core_->set_description(false, std::move(desc), std::move(done));
}
void PeerConnection::add_ice_candidate(IceCandidateInit cand, StatusCallback done) {
  core_->add_ice_candidate(std::move(cand), std::move(done));
}

std::optional<SessionDescription> PeerConnection::local_description() const { return core_->local_description(); }

std::optional<SessionDescription> PeerConnection::remote_description() const {
  auto& c = *core_;
  std::lock_guard lk(c.m);
  if (!c.remote_sdp) return std::nullopt;
  return SessionDescription{c.remote_type.value_or(SdpType::Offer), *c.remote_sdp};
}

PeerConnectionState PeerConnection::connection_state() const {
  return static_cast<PeerConnectionState>(core_->pc_state.load());
}
IceConnectionState PeerConnection::ice_connection_state() const {
  return static_cast<IceConnectionState>(core_->ice_state.load());
}
IceGatheringState PeerConnection::ice_gathering_state() const {
  return static_cast<IceGatheringState>(core_->gathering_state.load());
}
SignalingState PeerConnection::signaling_state() const {
  return static_cast<SignalingState>(core_->signaling_state.load());
}

void PeerConnection::get_stats(std::function<void(StatsReport)> done) { core_->get_stats(std::move(done)); }

void PeerConnection::close(std::function<void()> done) { core_->close(std::move(done)); }
bool PeerConnection::closed() const {
  std::lock_guard lk(core_->m);
  return core_->closed;
}

#define RTC_SETTER(name, member, type) \
  void PeerConnection::name(type f) {  \
    std::lock_guard lk(core_->m);      \
    core_->member = std::move(f);      \
  }
RTC_SETTER(on_ice_candidate, h_candidate, std::function<void(std::optional<IceCandidateInit>)>)
RTC_SETTER(on_ice_connection_state_change, h_ice, std::function<void(IceConnectionState)>)
RTC_SETTER(on_ice_gathering_state_change, h_gathering, std::function<void(IceGatheringState)>)
RTC_SETTER(on_connection_state_change, h_state, std::function<void(PeerConnectionState)>)
RTC_SETTER(on_signaling_state_change, h_signaling, std::function<void(SignalingState)>)
RTC_SETTER(on_data_channel, h_channel, std::function<void(std::shared_ptr<DataChannel>)>)
using TrackHandler = std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)>;
RTC_SETTER(on_track, h_track, TrackHandler)
#undef RTC_SETTER

}  // namespace rtc
