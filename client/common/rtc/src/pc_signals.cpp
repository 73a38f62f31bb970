// webrtcbin's signals, on GStreamer threads: each handler finds its connection through a weak
// reference and hands what happened to the connection's event queue.

#include <algorithm>
#include <type_traits>

#include "base/ascii.h"
#include "core.h"
#include "logging/log.h"
#include "sdp_text.h"

namespace rtc::detail {
namespace {

PeerConnectionState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}
IceConnectionState map_state(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
  }
  return IceConnectionState::Unspecified;
}
IceGatheringState map_state(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::New;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::Complete;
  }
  return IceGatheringState::Unspecified;
}
SignalingState map_state(GstWebRTCSignalingState s) {
  switch (s) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return SignalingState::Stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return SignalingState::Closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SignalingState::HaveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SignalingState::HaveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SignalingState::HaveLocalPranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SignalingState::HaveRemotePranswer;
  }
  return SignalingState::Unspecified;
}

std::string join(const std::vector<std::string>& t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) out += (i ? " " : "") + t[i];
  return out;
}

// "candidate:F C udp P addr port typ host ..." is a UDP host candidate.
bool is_udp_host(const std::vector<std::string>& t) {
  if (t.size() < 8 || t[6] != "typ" || t[7] != "host") return false;
  return base::iequals(t[2], "udp");
}

// What to announce for a gathered candidate: nothing when the interface filter refuses it,
// else the candidate (on the 1:1 NAT address when that replaces host addresses) followed by
// server-reflexive copies for the NAT addresses.
std::vector<std::string> announced_candidates(const SettingEngine& settings, std::string text) {
  auto t = split_words(text);
  if (settings.ip_filter && t.size() >= 8) {
    // The agent's own view of interfaces is not trusted to match the filter: a candidate is
    // announced only when its address (or for derived ones, its base) passes.
    const std::string& base = t[7] != "host" && t.size() >= 10 && t[8] == "raddr" ? t[9] : t[4];
    auto addr = IpAddress::parse(base);
    if (!addr || !settings.ip_filter(*addr)) return {};
  }
  std::vector<std::string> out;
  if (is_udp_host(t) && !settings.nat_1to1_ips.empty()) {
    if (settings.nat_1to1_candidate_type == CandidateType::Host) {
      t[4] = settings.nat_1to1_ips.front();
      text = join(t);
    } else if (auto component = parse_decimal<std::uint32_t>(t[1]); component && *component >= 1 && *component <= 256) {
      // The priority formula holds component ids 1 to 256; others get no copies.
      std::uint32_t local_pref = 65535;
      std::uint32_t prio = (100u << 24) | (local_pref << 8) | (256 - *component);
      int n = 0;
      for (const auto& ip : settings.nat_1to1_ips)
        out.push_back(join({t[0] + "s" + std::to_string(n++), t[1], t[2], std::to_string(prio), ip, t[5], "typ",
                            "srflx", "raddr", t[4], "rport", t[5]}));
    }
  }
  out.insert(out.begin(), std::move(text));
  return out;
}

void on_ice_candidate(GstElement*, guint mline, gchar* cand, gpointer ud) {
  auto pc = lock_weak_ref<PcCore>(ud);
  if (!pc || !cand) return;
  auto announced = announced_candidates(pc->settings, cand);
  if (announced.empty()) return;
  std::optional<std::string> mid;
  {
    std::lock_guard lk(pc->m);
    if (pc->closed) return;
    if (mline < pc->local_mids.size()) mid = pc->local_mids[mline];
    for (std::size_t i = 1; i < announced.size(); ++i) pc->extra_candidates.emplace_back(mline, announced[i]);
  }
  for (auto& c : announced)
    pc->announce(&PcCore::h_candidate, std::optional<IceCandidateInit>(IceCandidateInit{
                                           std::move(c), mid, static_cast<std::uint16_t>(mline), std::nullopt}));
}

// One handler for the four state properties: reads the one the notify names, records it and
// announces a change.
template <class GstState, std::atomic<int> PcCore::*Current, auto Handler>
void on_state(GObject* obj, GParamSpec* property, gpointer ud) {
  auto pc = lock_weak_ref<PcCore>(ud);
  if (!pc) return;
  GstState raw;
  g_object_get(obj, g_param_spec_get_name(property), &raw, nullptr);
  auto st = map_state(raw);
  if constexpr (std::is_same_v<decltype(st), PeerConnectionState>) {
    // A closed connection has announced its last state itself.
    std::lock_guard lk(pc->m);
    if (pc->closed) return;
  }
  if ((pc.get()->*Current).exchange(static_cast<int>(st)) == static_cast<int>(st)) return;
  if constexpr (std::is_same_v<decltype(st), IceGatheringState>) {
    if (st == IceGatheringState::Complete) pc->announce(&PcCore::h_candidate, std::optional<IceCandidateInit>());
  }
  pc->announce(Handler, st);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer ud) {
  auto pc = lock_weak_ref<PcCore>(ud);
  if (!pc) return;
  auto core = std::make_shared<ChannelCore>();
  core->channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  core->queue = std::make_shared<SerialQueue>(pc->ex, true);
  core->connect_signals();
  {
    std::lock_guard lk(pc->m);
    if (pc->closed) return;
    pc->channels.push_back(core);
  }
  pc->emit([pc, core] {
    if (auto h = handler_of(*pc, &PcCore::h_channel)) h(std::make_shared<DataChannel>(core));
    core->queue->resume();
  });
}

void on_new_pad(GstElement*, GstPad* pad, gpointer ud) {
  auto pc = lock_weak_ref<PcCore>(ud);
  if (!pc || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  pc->on_pad_added(pad);
}

void on_receiving_rtcp(GObject*, GstBuffer* buf, gpointer ud) {
  auto pc = lock_weak_ref<PcCore>(ud);
  if (!pc) return;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  std::vector<std::shared_ptr<SenderCore>> senders;
  {
    std::lock_guard lk(pc->m);
    senders = pc->senders;
  }
  Attributes attrs;
  if (!pc->rtcp_reader || pc->rtcp_reader->read({map.data, map.size}, attrs).ok())
    for (auto& s : senders) s->deliver_rtcp({map.data, map.size});
  gst_buffer_unmap(buf, &map);
}

}  // namespace

void PcCore::connect_signals() {
  auto self = shared_from_this();
  const std::pair<const char*, GCallback> signals[] = {
      {"on-ice-candidate", G_CALLBACK(on_ice_candidate)},
      {"notify::ice-gathering-state",
       G_CALLBACK((on_state<GstWebRTCICEGatheringState, &PcCore::gathering_state, &PcCore::h_gathering>))},
      {"notify::ice-connection-state",
       G_CALLBACK((on_state<GstWebRTCICEConnectionState, &PcCore::ice_state, &PcCore::h_ice>))},
      {"notify::connection-state",
       G_CALLBACK((on_state<GstWebRTCPeerConnectionState, &PcCore::pc_state, &PcCore::h_state>))},
      {"notify::signaling-state",
       G_CALLBACK((on_state<GstWebRTCSignalingState, &PcCore::signaling_state, &PcCore::h_signaling>))},
      {"on-data-channel", G_CALLBACK(on_data_channel)},
      {"pad-added", G_CALLBACK(on_new_pad)},
  };
  for (const auto& [name, callback] : signals) handler_ids.push_back(connect_weak(webrtc, name, callback, self));
}

// The RTP sessions appear as transceivers are negotiated: each new one is read once.
void PcCore::connect_rtcp() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (!rtpbin) return;
  for (guint id = 0; id < 8; ++id) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
    if (!session) continue;
    auto key = reinterpret_cast<std::uintptr_t>(session);
    bool fresh = false;
    {
      std::lock_guard lk(m);
      if (std::find(rtcp_sessions.begin(), rtcp_sessions.end(), key) == rtcp_sessions.end()) {
        rtcp_sessions.push_back(key);
        fresh = true;
      }
    }
    if (fresh) {
      gulong hid = connect_weak(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), shared_from_this());
      std::lock_guard lk(m);
      rtcp_handlers.emplace_back(session, hid);  // keeps the reference
    } else {
      g_object_unref(session);
    }
  }
  gst_object_unref(rtpbin);
}

}  // namespace rtc::detail
