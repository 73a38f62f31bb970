// Peer connections on webrtcbin.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include "core.h"
#include "logging/log.h"
#include "sdp_text.h"

namespace rtc {
namespace detail {
namespace {

using WeakPc = std::weak_ptr<PcCore>;
void free_weak_pc(gpointer p, GClosure*) { delete static_cast<WeakPc*>(p); }
void free_weak_pc_plain(gpointer p) { delete static_cast<WeakPc*>(p); }
std::shared_ptr<PcCore> lock_pc(gpointer p) {
  auto pc = static_cast<WeakPc*>(p)->lock();
  return pc;
}

std::uint32_t random_ssrc() {
  static std::mt19937 gen{std::random_device{}()};
  static std::mutex m;
  std::lock_guard lk(m);
  std::uint32_t v;
  do v = gen(); while (v == 0);
  return v;
}

std::string url_encode(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string description_text(GstWebRTCSessionDescription* d) {
  if (!d || !d->sdp) return {};
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

GstWebRTCSDPType gst_type(SdpType t) {
  switch (t) {
    case SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::Pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

PeerConnectionState map_pc(GstWebRTCPeerConnectionState s) {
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
IceConnectionState map_ice(GstWebRTCICEConnectionState s) {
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
IceGatheringState map_gathering(GstWebRTCICEGatheringState s) {
  switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::New;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::Gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::Complete;
  }
  return IceGatheringState::Unspecified;
}
SignalingState map_signaling(GstWebRTCSignalingState s) {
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

std::vector<std::string> tokens(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string t;
  while (in >> t) out.push_back(t);
  return out;
}

std::string join(const std::vector<std::string>& t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) out += (i ? " " : "") + t[i];
  return out;
}

// "candidate:F C udp P addr port typ host ..." is a UDP host candidate.
bool is_udp_host(const std::vector<std::string>& t) {
  if (t.size() < 8 || t[6] != "typ" || t[7] != "host") return false;
  std::string tr = t[2];
  for (auto& c : tr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tr == "udp";
}

// Remote statistics fields arrive as "packets-received"; the W3C names are camelCase.
std::string camel(const char* name) {
  std::string out;
  bool up = false;
  for (const char* p = name; *p; ++p) {
    if (*p == '-' || *p == '_') {
      up = true;
    } else {
      out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
      up = false;
    }
  }
  return out;
}

std::optional<StatsValue> stats_value(const GValue* v) {
  GType t = G_VALUE_TYPE(v);
  if (t == G_TYPE_BOOLEAN) return StatsValue{static_cast<bool>(g_value_get_boolean(v))};
  if (t == G_TYPE_INT) return StatsValue{static_cast<std::int64_t>(g_value_get_int(v))};
  if (t == G_TYPE_UINT) return StatsValue{static_cast<std::int64_t>(g_value_get_uint(v))};
  if (t == G_TYPE_INT64) return StatsValue{static_cast<std::int64_t>(g_value_get_int64(v))};
  if (t == G_TYPE_UINT64) return StatsValue{static_cast<std::int64_t>(g_value_get_uint64(v))};
  if (t == G_TYPE_LONG) return StatsValue{static_cast<std::int64_t>(g_value_get_long(v))};
  if (t == G_TYPE_ULONG) return StatsValue{static_cast<std::int64_t>(g_value_get_ulong(v))};
  if (t == G_TYPE_DOUBLE) return StatsValue{g_value_get_double(v)};
  if (t == G_TYPE_FLOAT) return StatsValue{static_cast<double>(g_value_get_float(v))};
  if (t == G_TYPE_STRING) {
    const char* s = g_value_get_string(v);
    return StatsValue{std::string(s ? s : "")};
  }
  if (G_TYPE_IS_ENUM(t)) {
    GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(t));
    GEnumValue* ev = g_enum_get_value(klass, g_value_get_enum(v));
    std::string nick = ev ? ev->value_nick : "";
    g_type_class_unref(klass);
    return StatsValue{nick};
  }
  return std::nullopt;
}

const char* stats_type_name(int t) {
  switch (t) {
    case GST_WEBRTC_STATS_CODEC: return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC: return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
    case GST_WEBRTC_STATS_STREAM: return "stream";
    case GST_WEBRTC_STATS_TRANSPORT: return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
  }
  return "unknown";
}

struct PromiseCtx {
  WeakPc pc;
  std::function<void(std::shared_ptr<PcCore>, GstPromise*)> fn;
};

GstPromise* make_promise(const std::shared_ptr<PcCore>& pc, std::function<void(std::shared_ptr<PcCore>, GstPromise*)> fn) {
  auto* ctx = new PromiseCtx{pc, std::move(fn)};
  return gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer ud) {
        auto* ctx = static_cast<PromiseCtx*>(ud);
        auto pc = ctx->pc.lock();
        if (pc) ctx->fn(pc, p);
        gst_promise_unref(p);
      },
      ctx, [](gpointer ud) { delete static_cast<PromiseCtx*>(ud); });
}

// The error a promise carries, if any.
std::optional<std::string> promise_error(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return std::string("operation interrupted");
  const GstStructure* reply = gst_promise_get_reply(p);
  if (!reply) return std::nullopt;
  if (gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string msg = err && err->message ? err->message : "operation failed";
    if (err) g_error_free(err);
    return msg;
  }
  return std::nullopt;
}

unsigned transceiver_mline(GstWebRTCRTPTransceiver* t) {
  guint m = G_MAXUINT;
  g_object_get(t, "mlineindex", &m, nullptr);
  return m;
}

struct BaseRtcpReader : RtcpReader {
  base::Status read(std::span<const std::uint8_t>, Attributes&) override { return base::ok(); }
};
// Reports and feedback are produced by the transport's RTP session, not written from here.
struct TransportRtcpWriter : RtcpWriter {
  base::Result<std::size_t> write(std::span<const std::uint8_t>, const Attributes&) override {
    return base::Err("RTCP is written by the transport");
  }
};

// Identity reader at the bottom of the remote chain.
struct BaseReader : RtpReader {
  base::Status read(rtp::Packet&, Attributes&) override { return base::ok(); }
};

// The end of the local chain: serializes into a buffer for the transceiver's appsrc.
struct AppSrcWriter : RtpWriter {
  explicit AppSrcWriter(GstElement* src) : src(GST_ELEMENT(gst_object_ref(src))) {}
  ~AppSrcWriter() override { gst_object_unref(src); }
  base::Result<std::size_t> write(const rtp::Packet& pkt, const Attributes&) override {
    std::size_t hdr = pkt.header.marshal_size();
    auto payload = pkt.payload_bytes();
    std::size_t size = hdr + payload.size();
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_WRITE);
    pkt.header.marshal_to(map.data);
    if (!payload.empty()) std::memcpy(map.data + hdr, payload.data(), payload.size());
    gst_buffer_unmap(buf, &map);
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    if (r != GST_FLOW_OK) return base::Err(r == GST_FLOW_FLUSHING || r == GST_FLOW_EOS ? kClosedPipe : gst_flow_get_name(r));
    return size;
  }
  GstElement* src;
};

GstBusSyncReply bus_handler(GstBus*, GstMessage* msg, gpointer) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(msg, &err, &dbg);
      VLOG_WARN("velmora_rtc", "pipeline error from {}: {}", GST_OBJECT_NAME(msg->src), err ? err->message : "?");
    } else {
      gst_message_parse_warning(msg, &err, &dbg);
      VLOG_DEBUG("velmora_rtc", "pipeline warning from {}: {}", GST_OBJECT_NAME(msg->src), err ? err->message : "?");
    }
    if (err) g_error_free(err);
    g_free(dbg);
  }
  // A dropped message is the handler's to release; nobody pops this bus.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// ---- webrtcbin signal handlers (GStreamer threads)

void on_ice_candidate(GstElement*, guint mline, gchar* cand, gpointer ud) {
  auto pc = lock_pc(ud);
  if (!pc || !cand) return;
  std::string text = cand;
  std::vector<std::string> extra;
  {
    auto t = tokens(text);
    if (pc->settings.ip_filter && t.size() >= 8) {
      // The agent's own view of interfaces is not trusted to match the filter: a candidate is
      // announced only when its address (or for derived ones, its base) passes.
      const std::string& base = t[7] != "host" && t.size() >= 10 && t[8] == "raddr" ? t[9] : t[4];
      auto addr = IpAddress::parse(base);
      if (!addr || !pc->settings.ip_filter(*addr)) return;
    }
    if (is_udp_host(t) && !pc->settings.nat_1to1_ips.empty()) {
      if (pc->settings.nat_1to1_candidate_type == CandidateType::Host) {
        t[4] = pc->settings.nat_1to1_ips.front();
        text = join(t);
      } else if (auto component = parse_decimal<std::uint32_t>(t[1]); component && *component >= 1 && *component <= 256) {
        // The priority formula holds component ids 1 to 256; others get no copies.
        std::uint32_t local_pref = 65535;
        std::uint32_t prio = (100u << 24) | (local_pref << 8) | (256 - *component);
        int n = 0;
        for (const auto& ip : pc->settings.nat_1to1_ips) {
          std::vector<std::string> s = {t[0] + "s" + std::to_string(n++), t[1], t[2], std::to_string(prio), ip, t[5],
                                        "typ", "srflx", "raddr", t[4], "rport", t[5]};
          extra.push_back(join(s));
        }
      }
    }
  }
  std::optional<std::string> mid;
  {
    std::lock_guard lk(pc->m);
    if (pc->closed) return;
    if (mline < pc->local_mids.size()) mid = pc->local_mids[mline];
    for (const auto& e : extra) pc->extra_candidates.emplace_back(mline, e);
  }
  auto send = [&](std::string c) {
    IceCandidateInit init{std::move(c), mid, static_cast<std::uint16_t>(mline), std::nullopt};
    pc->emit([pc, init] {
      std::function<void(std::optional<IceCandidateInit>)> h;
      {
        std::lock_guard lk(pc->m);
        h = pc->h_candidate;
      }
      if (h) h(init);
    });
  };
  send(text);
  for (auto& e : extra) send(e);
}

template <class State, class Handler>
void emit_state(const std::shared_ptr<PcCore>& pc, State s, Handler PcCore::*member) {
  pc->emit([pc, s, member] {
    Handler h;
    {
      std::lock_guard lk(pc->m);
      h = pc.get()->*member;
    }
    if (h) h(s);
  });
}

void on_gathering(GObject* obj, GParamSpec*, gpointer ud) {
  auto pc = lock_pc(ud);
  if (!pc) return;
  GstWebRTCICEGatheringState s;
  g_object_get(obj, "ice-gathering-state", &s, nullptr);
  auto st = map_gathering(s);
  if (pc->gathering_state.exchange(static_cast<int>(st)) == static_cast<int>(st)) return;
  if (st == IceGatheringState::Complete) {
    pc->emit([pc] {
      std::function<void(std::optional<IceCandidateInit>)> h;
      {
        std::lock_guard lk(pc->m);
        h = pc->h_candidate;
      }
      if (h) h(std::nullopt);
    });
  }
  emit_state(pc, st, &PcCore::h_gathering);
}

void on_ice_state(GObject* obj, GParamSpec*, gpointer ud) {
  auto pc = lock_pc(ud);
  if (!pc) return;
  GstWebRTCICEConnectionState s;
  g_object_get(obj, "ice-connection-state", &s, nullptr);
  auto st = map_ice(s);
  if (pc->ice_state.exchange(static_cast<int>(st)) == static_cast<int>(st)) return;
  emit_state(pc, st, &PcCore::h_ice);
}

void on_pc_state(GObject* obj, GParamSpec*, gpointer ud) {
  auto pc = lock_pc(ud);
  if (!pc) return;
  GstWebRTCPeerConnectionState s;
  g_object_get(obj, "connection-state", &s, nullptr);
  auto st = map_pc(s);
  {
    std::lock_guard lk(pc->m);
    if (pc->closed) return;
  }
  if (pc->pc_state.exchange(static_cast<int>(st)) == static_cast<int>(st)) return;
  emit_state(pc, st, &PcCore::h_state);
}

void on_signaling(GObject* obj, GParamSpec*, gpointer ud) {
  auto pc = lock_pc(ud);
  if (!pc) return;
  GstWebRTCSignalingState s;
  g_object_get(obj, "signaling-state", &s, nullptr);
  auto st = map_signaling(s);
  if (pc->signaling_state.exchange(static_cast<int>(st)) == static_cast<int>(st)) return;
  emit_state(pc, st, &PcCore::h_signaling);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer ud) {
  auto pc = lock_pc(ud);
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
    std::function<void(std::shared_ptr<DataChannel>)> h;
    {
      std::lock_guard lk(pc->m);
      h = pc->h_channel;
    }
    if (h) h(std::make_shared<DataChannel>(core));
    core->queue->resume();
  });
}

void sig_pad_added(GstElement*, GstPad* pad, gpointer ud) {
  auto pc = lock_pc(ud);
  if (!pc || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  pc->on_pad_added(pad);
}

void on_receiving_rtcp(GObject*, GstBuffer* buf, gpointer ud) {
  auto pc = lock_pc(ud);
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

// ---- PcCore

PcCore::~PcCore() { close({}); }

base::Status PcCore::start(const Configuration& config) {
  pipeline = gst_pipeline_new(nullptr);
  webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!webrtc) {
    gst_object_unref(pipeline);
    pipeline = nullptr;
    return base::Err("webrtcbin is not available");
  }
  gst_bin_add(GST_BIN(pipeline), webrtc);
  count_pipeline();
  GstWebRTCBundlePolicy bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
  if (config.bundle_policy == BundlePolicy::Balanced) bundle = GST_WEBRTC_BUNDLE_POLICY_BALANCED;
  if (config.bundle_policy == BundlePolicy::MaxCompat) bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;
  g_object_set(webrtc, "bundle-policy", bundle, "latency", static_cast<guint>(settings.jitter_buffer_ms), "ice-transport-policy",
               config.ice_transport_policy == IceTransportPolicy::Relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                          : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);

  bool have_stun = false, have_turn = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      if (url.rfind("stun:", 0) == 0) {
        if (have_stun) {
          VLOG_DEBUG(kLogTarget, "only one STUN server is used; ignoring {}", url);
          continue;
        }
        std::string uri = "stun://" + url.substr(5);
        g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
        have_stun = true;
      } else if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) {
        bool tls = url[4] == 's';
        std::string rest = url.substr(tls ? 6 : 5);
        std::string uri = std::string(tls ? "turns://" : "turn://") + url_encode(server.username) + ":" +
                          url_encode(server.credential) + "@" + rest;
        if (!have_turn) {
          g_object_set(webrtc, "turn-server", uri.c_str(), nullptr);
          have_turn = true;
        } else {
          gboolean ok = FALSE;
          g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &ok);
          if (!ok) return base::Err("invalid TURN server URL: " + url);
        }
      } else {
        return base::Err("unsupported ICE server URL: " + url);
      }
    }
  }

  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    g_object_set(ice, "ice-tcp", settings.ice_tcp ? TRUE : FALSE, nullptr);
    if (settings.udp_port_min || settings.udp_port_max) {
      if (settings.udp_port_min > settings.udp_port_max) {
        gst_object_unref(ice);
        return base::Err("invalid UDP port range");
      }
      g_object_set(ice, "min-rtp-port", static_cast<guint>(settings.udp_port_min), "max-rtp-port",
                   static_cast<guint>(settings.udp_port_max), nullptr);
    }
    if (settings.ip_filter) {
      int accepted = 0;
      ifaddrs* ifs = nullptr;
      if (getifaddrs(&ifs) == 0) {
        for (ifaddrs* i = ifs; i; i = i->ifa_next) {
          if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
          IpAddress a;
          if (i->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
          } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
            a.v6 = true;
            std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
          } else {
            continue;
          }
          if (!settings.ip_filter(a)) continue;
          gboolean ok = FALSE;
          g_signal_emit_by_name(ice, "add-local-ip-address", a.to_string().c_str(), &ok);
          if (ok) ++accepted;
        }
        freeifaddrs(ifs);
      }
      // An empty list would make the agent use every interface: give it loopback only, whose
      // candidates the filter then keeps from being announced.
      if (accepted == 0) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
      }
    }
    gst_object_unref(ice);
  }

  auto connect = [&](const char* sig, GCallback cb) {
    handler_ids.push_back(g_signal_connect_data(webrtc, sig, cb, new WeakPc(weak_from_this()), free_weak_pc, GConnectFlags{}));
  };
  connect("on-ice-candidate", G_CALLBACK(on_ice_candidate));
  connect("notify::ice-gathering-state", G_CALLBACK(on_gathering));
  connect("notify::ice-connection-state", G_CALLBACK(on_ice_state));
  connect("notify::connection-state", G_CALLBACK(on_pc_state));
  connect("notify::signaling-state", G_CALLBACK(on_signaling));
  connect("on-data-channel", G_CALLBACK(on_data_channel));
  connect("pad-added", G_CALLBACK(sig_pad_added));

  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, bus_handler, nullptr, nullptr);
  gst_object_unref(bus);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return base::Err("webrtcbin failed to start");
  return base::ok();
}

void PcCore::close(std::function<void()> done) {
  std::vector<LocalEntry> l;
  std::vector<std::shared_ptr<SenderCore>> s;
  std::vector<std::shared_ptr<RemoteTrackCore>> r;
  std::vector<GstWebRTCRTPTransceiver*> rt;
  GstElement* p = nullptr;
  std::function<void(PeerConnectionState)> state_handler;
  std::vector<std::pair<GObject*, gulong>> rtcp_h;
  {
    std::lock_guard lk(m);
    state_handler = h_state;
    rtcp_h = std::move(rtcp_handlers);
    if (closed) {
      if (done) ex.post(std::move(done));
      return;
    }
    closed = true;
    l = std::move(locals);
    s = std::move(senders);
    r = std::move(remotes);
    rt = std::move(recv_transceivers);
    channels.clear();
    p = pipeline;
    pipeline = nullptr;
  }
  for (auto& e : l) {
    {
      std::lock_guard lk(e.track->m);
      e.track->binding.reset();
      e.track->closed = true;
    }
    if (e.bound)
      for (auto& ic : interceptors) ic->unbind_local_stream(*e.bound);
    if (e.transceiver) gst_object_unref(e.transceiver);
  }
  for (auto* t : rt) gst_object_unref(t);
  for (auto& x : s) x->fail_pending();
  for (auto& ic : interceptors) (void)ic->close();
  for (auto [obj, id] : rtcp_h) {
    g_signal_handler_disconnect(obj, id);
    g_object_unref(obj);
  }
  if (p && webrtc) {
    for (auto id : handler_ids) g_signal_handler_disconnect(webrtc, id);
    handler_ids.clear();
  }
  int old = pc_state.exchange(static_cast<int>(PeerConnectionState::Closed));
  if (old != static_cast<int>(PeerConnectionState::Closed) && state_handler)
    events->push([h = std::move(state_handler)] { h(PeerConnectionState::Closed); });
  signaling_state.store(static_cast<int>(SignalingState::Closed));
  if (p) {
    Executor e = ex;
    reap_pipeline(p, [e, done = std::move(done)]() mutable {
      if (done) e.post(std::move(done));
    });
    webrtc = nullptr;
  } else if (done) {
    ex.post(std::move(done));
  }
}

void PcCore::on_pad_added(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  if (!caps || gst_caps_is_empty(caps)) {
    if (caps) gst_caps_unref(caps);
    return;
  }
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  auto core = std::make_shared<RemoteTrackCore>();
  core->queue = std::make_shared<SerialQueue>(ex, true);
  const char* media = gst_structure_get_string(st, "media");
  core->kind = media && std::string(media) == "audio" ? MediaKind::Audio : MediaKind::Video;
  const char* enc = gst_structure_get_string(st, "encoding-name");
  int pt = 0, clock = 0;
  guint ssrc = 0;
  gst_structure_get_int(st, "payload", &pt);
  gst_structure_get_int(st, "clock-rate", &clock);
  gst_structure_get_uint(st, "ssrc", &ssrc);
  gst_caps_unref(caps);
  core->ssrc = ssrc;
  core->codec.payload_type = static_cast<std::uint8_t>(pt);
  Codec codec = codec_from_encoding_name(enc ? enc : "");

  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  unsigned mline = trans ? transceiver_mline(trans) : G_MAXUINT;
  if (trans) gst_object_unref(trans);
  StreamInfo info;
  {
    std::lock_guard lk(m);
    if (closed) return;
    if (remote_sdp) {
      auto sections = parse_sdp_sections(*remote_sdp);
      if (mline < sections.size()) {
        const auto& sec = sections[mline];
        core->mid = sec.mid;
        core->stream_id = sec.msid_stream;
        core->id = sec.msid_track.empty() ? sec.mid : sec.msid_track;
        if (const SdpCodec* c = sec.codec(static_cast<std::uint8_t>(pt))) {
          core->codec.capability = c->capability(core->kind == MediaKind::Audio ? "audio" : "video");
        }
        info.rtp_header_extensions = sec.extmaps;
      }
    }
  }
  if (core->codec.capability.mime_type.empty()) {
    std::string name = enc ? enc : "";
    if (codec == Codec::Opus) name = "opus";
    core->codec.capability.mime_type = std::string(core->kind == MediaKind::Audio ? "audio/" : "video/") + name;
    core->codec.capability.clock_rate = static_cast<std::uint32_t>(clock);
  }
  info.id = core->id;
  info.ssrc = ssrc;
  info.payload_type = core->codec.payload_type;
  info.mime_type = core->codec.capability.mime_type;
  info.clock_rate = core->codec.capability.clock_rate;
  info.channels = core->codec.capability.channels;
  info.sdp_fmtp_line = core->codec.capability.sdp_fmtp_line;
  info.rtcp_feedback = core->codec.capability.rtcp_feedback;
  std::shared_ptr<RtpReader> reader = std::make_shared<BaseReader>();
  for (auto& ic : interceptors) reader = ic->bind_remote_stream(info, reader);
  core->reader = reader;
  core->assembler = std::make_unique<FrameAssembler>(codec, core->kind == MediaKind::Video);

  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 0u, nullptr);
  GstAppSinkCallbacks cbs{};
  cbs.new_sample = [](GstAppSink* s, gpointer ud) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(s);
    if (!sample) return GST_FLOW_OK;
    if (auto c = static_cast<std::weak_ptr<RemoteTrackCore>*>(ud)->lock()) {
      if (GstBuffer* b = gst_sample_get_buffer(sample)) c->on_buffer(b);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, new std::weak_ptr<RemoteTrackCore>(core),
                             [](gpointer p) { delete static_cast<std::weak_ptr<RemoteTrackCore>*>(p); });
  GstElement* bin = GST_ELEMENT(gst_element_get_parent(webrtc));
  if (!bin) {
    gst_object_unref(sink);
    return;
  }
  gst_bin_add(GST_BIN(bin), sink);
  gst_object_unref(bin);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
  {
    std::lock_guard lk(m);
    remotes.push_back(core);
  }
  auto self = shared_from_this();
  emit([self, core] {
    std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)> h;
    {
      std::lock_guard lk(self->m);
      h = self->h_track;
    }
    auto track = std::make_shared<TrackRemote>(core);
    if (h) h(track, std::make_shared<RtpReceiver>(track));
    core->queue->resume();
  });
}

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
      gulong hid = g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp),
                                         new WeakPc(weak_from_this()), free_weak_pc, GConnectFlags{});
      std::lock_guard lk(m);
      rtcp_handlers.emplace_back(session, hid);  // keeps the reference
    } else {
      g_object_unref(session);
    }
  }
  gst_object_unref(rtpbin);
}

// After an answer: which payload type and extension ids each local track got, and whether the
// remote side accepted its codec at all.
void PcCore::bind_tracks(base::Status& verdict) {
  GstWebRTCSessionDescription* ld = nullptr;
  GstWebRTCSessionDescription* rd = nullptr;
  g_object_get(webrtc, "current-local-description", &ld, "current-remote-description", &rd, nullptr);
  std::string local = description_text(ld), remote = description_text(rd);
  bool we_offered = ld && ld->type == GST_WEBRTC_SDP_TYPE_OFFER;
  if (ld) gst_webrtc_session_description_free(ld);
  if (rd) gst_webrtc_session_description_free(rd);
  if (local.empty() || remote.empty()) return;
  auto answer = parse_sdp_sections(we_offered ? remote : local);
  std::lock_guard lk(m);
  for (auto& e : locals) {
    unsigned mline = transceiver_mline(e.transceiver);
    if (mline >= answer.size()) continue;
    const SdpSection& sec = answer[mline];
    const SdpCodec* chosen = nullptr;
    if (sec.port != 0 && sec.direction != "inactive" && sec.direction != "sendonly") {
      for (const auto& c : sec.codecs) {
        if (codec_matches(c.capability(sec.kind), e.codec.capability)) {
          chosen = &c;
          break;
        }
      }
    }
    if (!chosen) {
      if (verdict.ok())
        verdict = base::Err("unable to start track: codec " + e.codec.capability.mime_type + " is not supported by remote");
      continue;
    }
    StreamInfo info;
    info.id = e.track->id;
    info.ssrc = e.ssrc;
    info.payload_type = chosen->pt;
    info.mime_type = e.codec.capability.mime_type;
    info.clock_rate = e.codec.capability.clock_rate;
    info.channels = e.codec.capability.channels;
    info.sdp_fmtp_line = chosen->fmtp;
    info.rtcp_feedback = chosen->feedback;
    info.rtp_header_extensions = sec.extmaps;
    if (e.bound && e.bound->payload_type == info.payload_type && e.bound->rtp_header_extensions.size() == info.rtp_header_extensions.size())
      continue;
    if (e.bound)
      for (auto& ic : interceptors) ic->unbind_local_stream(*e.bound);
    std::shared_ptr<RtpWriter> writer = std::make_shared<AppSrcWriter>(e.appsrc);
    for (auto& ic : interceptors) writer = ic->bind_local_stream(info, writer);
    if (info.payload_type != e.codec.payload_type) {
      RtpCodecParameters p = e.codec;
      p.payload_type = info.payload_type;
      GstCaps* caps = codec_caps(p, e.track->kind, e.offered_extensions, e.ssrc);
      g_object_set(e.appsrc, "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
    auto b = std::make_shared<Binding>();
    b->writer = writer;
    b->payload_type = info.payload_type;
    b->ssrc = e.ssrc;
    {
      std::lock_guard tl(e.track->m);
      e.track->binding = b;
    }
    e.bound = info;
  }
}

// Limits what webrtcbin answers to the codecs and extensions of the media engine.
void PcCore::prepare_answer_codecs() {
  if (!remote_sdp) return;
  auto sections = parse_sdp_sections(*remote_sdp);
  GArray* arr = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &arr);
  if (!arr) return;
  for (guint i = 0; i < arr->len; ++i) {
    auto* t = g_array_index(arr, GstWebRTCRTPTransceiver*, i);
    bool local = false;
    for (auto& e : locals) local |= e.transceiver == t;
    if (local) continue;
    unsigned mline = transceiver_mline(t);
    if (mline >= sections.size()) continue;
    const auto& sec = sections[mline];
    if (sec.kind != "audio" && sec.kind != "video") continue;
    MediaKind kind = sec.kind == "audio" ? MediaKind::Audio : MediaKind::Video;
    std::vector<RtpHeaderExtensionInfo> exts;
    for (const auto& x : sec.extmaps)
      for (const auto& reg : media.header_extensions())
        if (reg.uri == x.uri && reg.kind == kind) exts.push_back(x);
    GstCaps* all = gst_caps_new_empty();
    for (const auto& c : sec.codecs) {
      auto cap = c.capability(sec.kind);
      auto mine = media.find(cap, kind);
      if (!mine) continue;
      RtpCodecParameters p;
      p.capability = cap;
      p.payload_type = c.pt;
      p.capability.rtcp_feedback.clear();
      for (const auto& fb : c.feedback)
        for (const auto& ours : mine->capability.rtcp_feedback)
          if (fb == ours) p.capability.rtcp_feedback.push_back(fb);
      gst_caps_append(all, codec_caps(p, kind, exts, 0));
    }
    if (gst_caps_is_empty(all)) {
      // Nothing the engine knows: preferences that match no offered codec make webrtcbin
      // reject the section instead of accepting every codec on offer.
      gst_caps_append_structure(all, gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, sec.kind.c_str(),
                                                       "encoding-name", G_TYPE_STRING, "X-NONE", "payload", G_TYPE_INT, 127,
                                                       "clock-rate", G_TYPE_INT, 90000, nullptr));
    }
    g_object_set(t, "codec-preferences", all, nullptr);
    gst_caps_unref(all);
  }
  g_array_unref(arr);
}

}  // namespace detail

// ---- Api

Api::Api(MediaEngine media_engine, InterceptorRegistry registry, SettingEngine settings)
    : media_engine_(std::move(media_engine)), registry_(std::move(registry)), settings_(std::move(settings)) {}

Api Api::with_defaults() {
  MediaEngine m;
  (void)m.register_default_codecs();
  return Api(std::move(m));
}

base::Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(const Configuration& config, Executor executor) const {
  if (!executor) return base::Err("peer connection needs an executor");
  detail::ensure_gst();
  static std::atomic<std::uint64_t> counter{0};
  auto core = std::make_shared<detail::PcCore>();
  core->ex = executor;
  core->events = std::make_shared<detail::SerialQueue>(executor);
  core->id = "pc-" + std::to_string(++counter);
  core->media = media_engine_;
  core->settings = settings_;
  std::shared_ptr<RtcpReader> rtcp_reader = std::make_shared<detail::BaseRtcpReader>();
  std::shared_ptr<RtcpWriter> rtcp_writer = std::make_shared<detail::TransportRtcpWriter>();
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
  if (!tcore->packetizer) return base::Err("no packetizer for " + tcore->capability.mime_type);
  {
    std::lock_guard lk(tcore->m);
    if (tcore->attached) return base::Err("track is already added to a peer connection");
    if (tcore->closed) return base::Err(detail::kClosedPipe);
  }
  std::lock_guard lk(c.m);
  if (c.closed) return base::Err("InvalidStateError: peer connection is closed");
  detail::LocalEntry e;
  e.track = tcore;
  e.codec = *codec;
  e.ssrc = detail::random_ssrc();
  int next_id = 1;
  for (const auto& reg : c.media.header_extensions()) {
    int id = next_id++;
    if (reg.kind == tcore->kind) e.offered_extensions.push_back({reg.uri, id});
  }
  GstCaps* caps = detail::codec_caps(*codec, tcore->kind, e.offered_extensions, e.ssrc);
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-bytes",
               static_cast<guint64>(4u << 20), nullptr);
  gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_DOWNSTREAM);
  gst_bin_add(GST_BIN(c.pipeline), src);
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(c.webrtc), "sink_%u");
  GstPad* sinkpad = gst_element_request_pad(c.webrtc, templ, nullptr, caps);
  if (!sinkpad) {
    gst_caps_unref(caps);
    gst_bin_remove(GST_BIN(c.pipeline), src);
    return base::Err("webrtcbin refused a new track");
  }
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sinkpad, "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps, nullptr);
  }
  gst_caps_unref(caps);
  GstPad* srcpad = gst_element_get_static_pad(src, "src");
  GstPadLinkReturn lr = gst_pad_link(srcpad, sinkpad);
  gst_object_unref(srcpad);
  gst_object_unref(sinkpad);
  if (lr != GST_PAD_LINK_OK || !trans) {
    if (trans) gst_object_unref(trans);
    return base::Err("webrtcbin refused a new track");
  }
  gst_element_sync_state_with_parent(src);
  e.appsrc = src;
  e.transceiver = trans;
  auto sender = std::make_shared<detail::SenderCore>();
  sender->pc = core_;
  sender->track = track;
  sender->queue = std::make_shared<detail::SerialQueue>(c.ex);
  e.sender = sender;
  {
    std::lock_guard tl(tcore->m);
    tcore->attached = true;
  }
  c.locals.push_back(std::move(e));
  c.senders.push_back(sender);
  return std::make_shared<RtpSender>(sender);
}

base::Status PeerConnection::add_transceiver(MediaKind kind, Direction direction) {
  auto& c = *core_;
  std::lock_guard lk(c.m);
  if (c.closed) return base::Err("InvalidStateError: peer connection is closed");
  GstCaps* caps = gst_caps_new_empty();
  for (const auto& codec : c.media.codecs(kind)) {
    std::vector<RtpHeaderExtensionInfo> exts;
    int next_id = 1;
    for (const auto& reg : c.media.header_extensions()) {
      int id = next_id++;
      if (reg.kind == kind) exts.push_back({reg.uri, id});
    }
    gst_caps_append(caps, detail::codec_caps(codec, kind, exts, 0));
  }
  GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  if (direction == Direction::SendRecv) d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  if (direction == Direction::SendOnly) d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  if (direction == Direction::Inactive) d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_signal_emit_by_name(c.webrtc, "add-transceiver", d, caps, &trans);
  gst_caps_unref(caps);
  if (!trans) return base::Err("webrtcbin refused the transceiver");
  c.recv_transceivers.push_back(trans);
  return base::ok();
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
  GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
                                         "protocol", G_TYPE_STRING, init.protocol.c_str(), "negotiated", G_TYPE_BOOLEAN,
                                         init.negotiated ? TRUE : FALSE, nullptr);
  if (init.max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, static_cast<int>(*init.max_retransmits), nullptr);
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

namespace {

// Names the tracks of the local description ("a=msid:<stream> <track>").
std::string name_tracks(detail::PcCore& c, std::string sdp) {
  auto sections = detail::parse_sdp_sections(sdp);
  std::lock_guard lk(c.m);
  std::size_t media_index = 0;
  std::vector<std::size_t> media_sections;
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (sections[i].kind == "audio" || sections[i].kind == "video") media_sections.push_back(i);
  // Sections are matched to transceivers by m-line once assigned, else in creation order.
  GArray* arr = nullptr;
  g_signal_emit_by_name(c.webrtc, "get-transceivers", &arr);
  std::vector<GstWebRTCRTPTransceiver*> order;
  if (arr) {
    for (guint i = 0; i < arr->len; ++i) order.push_back(g_array_index(arr, GstWebRTCRTPTransceiver*, i));
  }
  for (auto* t : order) {
    unsigned mline = detail::transceiver_mline(t);
    std::size_t index = mline != G_MAXUINT ? mline : (media_index < media_sections.size() ? media_sections[media_index] : SIZE_MAX);
    ++media_index;
    if (index >= sections.size()) continue;
    for (auto& e : c.locals) {
      if (e.transceiver != t) continue;
      sdp = detail::remove_from_section(sdp, index, "a=msid:");
      sdp = detail::remove_from_section(sdp, index, "a=ssrc:" + std::to_string(e.ssrc) + " msid:");
      sdp = detail::insert_into_section(sdp, index, {"a=msid:" + e.track->stream_id + " " + e.track->id});
    }
  }
  if (arr) g_array_unref(arr);
  return sdp;
}

// The answer webrtcbin wrote, completed from the remote offer and the media engine.
std::string finish_answer(detail::PcCore& c, std::string sdp) {
  std::optional<std::string> remote;
  {
    std::lock_guard lk(c.m);
    remote = c.remote_sdp;
  }
  if (!remote) return sdp;
  return detail::complete_answer(c.media, *remote, std::move(sdp));
}

void create_description(const std::shared_ptr<detail::PcCore>& core, bool offer,
                        PeerConnection::Callback<SessionDescription> done) {
  {
    std::lock_guard lk(core->m);
    if (core->closed) {
      core->emit([done] { done(base::Err("InvalidStateError: peer connection is closed")); });
      return;
    }
  }
  GstPromise* p = detail::make_promise(core, [offer, done](std::shared_ptr<detail::PcCore> pc, GstPromise* p) {
    auto err = detail::promise_error(p);
    if (err) {
      pc->emit([done, e = *err] { done(base::Err(e)); });
      return;
    }
    const GstStructure* reply = gst_promise_get_reply(p);
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply) gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (!desc) {
      pc->emit([done] { done(base::Err("OperationError: no session description was produced")); });
      return;
    }
    std::string sdp = detail::description_text(desc);
    gst_webrtc_session_description_free(desc);
    sdp = name_tracks(*pc, std::move(sdp));
    sdp = offer ? detail::compat_offer(std::move(sdp)) : finish_answer(*pc, std::move(sdp));
    SessionDescription d{offer ? SdpType::Offer : SdpType::Answer, std::move(sdp)};
    pc->emit([done, d] { done(d); });
  });
  if (!offer) core->prepare_answer_codecs();
  g_signal_emit_by_name(core->webrtc, offer ? "create-offer" : "create-answer", nullptr, p);
}

}  // namespace

void PeerConnection::create_offer(Callback<SessionDescription> done) { create_description(core_, true, std::move(done)); }
void PeerConnection::create_answer(Callback<SessionDescription> done) { create_description(core_, false, std::move(done)); }

namespace {

void set_description(const std::shared_ptr<detail::PcCore>& core, bool local, SessionDescription desc,
                     PeerConnection::StatusCallback done) {
  {
    std::lock_guard lk(core->m);
    if (core->closed) {
      core->emit([done] { done(base::Err("InvalidStateError: peer connection is closed")); });
      return;
    }
  }
  // Refused here, before webrtcbin or our own readers see it.
  if (auto sections = detail::read_sdp_sections(desc.sdp); !sections.ok()) {
    core->emit([done, e = sections.error()] { done(base::Err("SdpInvalidSyntax: " + e)); });
    return;
  }
  if (!local && desc.type == SdpType::Offer) desc.sdp = detail::normalize_bundle(std::move(desc.sdp));
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(desc.sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
    if (msg) gst_sdp_message_free(msg);
    core->emit([done] { done(base::Err("SdpInvalidSyntax: the text is not a session description")); });
    return;
  }
  GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(detail::gst_type(desc.type), msg);
  GstPromise* p = detail::make_promise(core, [local, desc, done](std::shared_ptr<detail::PcCore> pc, GstPromise* p) {
    auto err = detail::promise_error(p);
    if (err) {
      pc->emit([done, e = *err] { done(base::Err(e)); });
      return;
    }
    if (local) {
      auto sections = detail::parse_sdp_sections(desc.sdp);
      std::lock_guard lk(pc->m);
      pc->local_mids.clear();
      for (const auto& s : sections) pc->local_mids.push_back(s.mid);
    } else {
      std::lock_guard lk(pc->m);
      pc->remote_sdp = desc.sdp;
      pc->remote_type = desc.type;
    }
    pc->emit([pc, done] {
      base::Status verdict;
      {
        std::lock_guard lk(pc->m);
        if (pc->closed) {
          done(base::Err("InvalidStateError: peer connection is closed"));
          return;
        }
      }
      GstWebRTCSignalingState s;
      g_object_get(pc->webrtc, "signaling-state", &s, nullptr);
      if (s == GST_WEBRTC_SIGNALING_STATE_STABLE) {
        pc->bind_tracks(verdict);
        pc->connect_rtcp();
      }
      done(verdict);
    });
  });
  g_signal_emit_by_name(core->webrtc, local ? "set-local-description" : "set-remote-description", d, p);
  gst_webrtc_session_description_free(d);
}
}  // namespace

void PeerConnection::set_local_description(SessionDescription desc, StatusCallback done) {
  set_description(core_, true, std::move(desc), std::move(done));
}
void PeerConnection::set_remote_description(SessionDescription desc, StatusCallback done) {
  set_description(core_, false, std::move(desc), std::move(done));
}

void PeerConnection::add_ice_candidate(IceCandidateInit cand, StatusCallback done) {
  auto& c = *core_;
  auto fail = [&](std::string e) { c.emit([done, e] { done(base::Err(e)); }); };
  std::optional<std::string> remote;
  {
    std::lock_guard lk(c.m);
    if (c.closed) return fail("InvalidStateError: peer connection is closed");
    remote = c.remote_sdp;
  }
  if (!remote) return fail("InvalidStateError: remote description is not set");
  std::string text = cand.candidate;
  if (text.rfind("a=", 0) == 0) text = text.substr(2);
  if (text.empty()) return c.emit([done] { done(base::ok()); });
  auto t = detail::tokens(text);
  if (text.rfind("candidate:", 0) != 0 || t.size() < 8 || t[6] != "typ")
    return fail("OperationError: the candidate does not parse: " + text);
  auto sections = detail::parse_sdp_sections(*remote);
  unsigned mline = 0;
  if (cand.sdp_mline_index) {
    mline = *cand.sdp_mline_index;
  } else if (cand.sdp_mid) {
    bool found = false;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].mid == *cand.sdp_mid) {
        mline = static_cast<unsigned>(i);
        found = true;
        break;
      }
    }
    if (!found) return fail("OperationError: no media section has mid " + *cand.sdp_mid);
  }
  if (mline >= sections.size()) return fail("OperationError: m-line index " + std::to_string(mline) + " is out of range");
  g_signal_emit_by_name(c.webrtc, "add-ice-candidate", mline, text.c_str());
  c.emit([done] { done(base::ok()); });
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  auto& c = *core_;
  std::lock_guard lk(c.m);
  if (!c.webrtc) return std::nullopt;
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(c.webrtc, "local-description", &d, nullptr);
  if (!d) return std::nullopt;
  SessionDescription out{d->type == GST_WEBRTC_SDP_TYPE_ANSWER ? SdpType::Answer : SdpType::Offer, detail::description_text(d)};
  gst_webrtc_session_description_free(d);
  for (const auto& [mline, cand] : c.extra_candidates) out.sdp = detail::insert_into_section(out.sdp, mline, {"a=" + cand});
  return out;
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  auto& c = *core_;
  std::lock_guard lk(c.m);
  if (!c.remote_sdp) return std::nullopt;
  return SessionDescription{c.remote_type.value_or(SdpType::Offer), *c.remote_sdp};
}

PeerConnectionState PeerConnection::connection_state() const { return static_cast<PeerConnectionState>(core_->pc_state.load()); }
IceConnectionState PeerConnection::ice_connection_state() const { return static_cast<IceConnectionState>(core_->ice_state.load()); }
IceGatheringState PeerConnection::ice_gathering_state() const {
  return static_cast<IceGatheringState>(core_->gathering_state.load());
}
SignalingState PeerConnection::signaling_state() const { return static_cast<SignalingState>(core_->signaling_state.load()); }

void PeerConnection::get_stats(std::function<void(StatsReport)> done) {
  auto core = core_;
  {
    std::lock_guard lk(core->m);
    if (core->closed) {
      core->emit([done] { done({}); });
      return;
    }
  }
  GstPromise* p = detail::make_promise(core, [done](std::shared_ptr<detail::PcCore> pc, GstPromise* p) {
    StatsReport report;
    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
      if (const GstStructure* reply = gst_promise_get_reply(p)) {
        gst_structure_foreach(
            reply,
            [](GQuark, const GValue* v, gpointer ud) -> gboolean {
              if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
              const GstStructure* s = gst_value_get_structure(v);
              Stats st;
              GstWebRTCStatsType type;
              if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
                st.type = detail::stats_type_name(type);
              const char* id = gst_structure_get_string(s, "id");
              st.id = id ? id : "";
              double ts = 0;
              if (gst_structure_get_double(s, "timestamp", &ts)) st.timestamp = ts;
              gint n = gst_structure_n_fields(s);
              for (gint i = 0; i < n; ++i) {
                const char* name = gst_structure_nth_field_name(s, i);
                std::string key = name;
                if (key == "type" || key == "id" || key == "timestamp") continue;
                if (auto val = detail::stats_value(gst_structure_get_value(s, name))) st.values[detail::camel(name)] = *val;
              }
              static_cast<StatsReport*>(ud)->stats.push_back(std::move(st));
              return TRUE;
            },
            &report);
      }
    }
    // What webrtcbin cannot know: the kind of each stream and what the consumer decoded.
    std::vector<std::shared_ptr<detail::RemoteTrackCore>> remotes;
    std::vector<std::pair<std::uint32_t, MediaKind>> local_kinds;
    {
      std::lock_guard lk(pc->m);
      remotes = pc->remotes;
      for (const auto& e : pc->locals) local_kinds.emplace_back(e.ssrc, e.track->kind);
    }
    std::vector<Stats> codecs;
    auto codec_stats = [&](MediaKind kind, const RtpCodecParameters& c, const std::string& transport) {
      std::string id = "codec-" + std::string(to_string(kind)) + "-" + std::to_string(c.payload_type);
      for (const auto& x : codecs)
        if (x.id == id) return id;
      Stats cs;
      cs.id = id;
      cs.type = "codec";
      cs.values["mimeType"] = c.capability.mime_type;
      cs.values["payloadType"] = static_cast<std::int64_t>(c.payload_type);
      cs.values["clockRate"] = static_cast<std::int64_t>(c.capability.clock_rate);
      if (c.capability.channels) cs.values["channels"] = static_cast<std::int64_t>(c.capability.channels);
      if (!c.capability.sdp_fmtp_line.empty()) cs.values["sdpFmtpLine"] = c.capability.sdp_fmtp_line;
      if (!transport.empty()) cs.values["transportId"] = transport;
      codecs.push_back(std::move(cs));
      return id;
    };
    std::vector<std::pair<std::uint32_t, RtpCodecParameters>> local_codecs;
    {
      std::lock_guard lk(pc->m);
      for (const auto& e : pc->locals) {
        RtpCodecParameters c = e.codec;
        if (e.bound) c.payload_type = e.bound->payload_type;
        local_codecs.emplace_back(e.ssrc, c);
      }
    }
    for (auto& st : report.stats) {
      auto ssrc = st.get_int("ssrc");
      if (!ssrc) continue;
      std::string transport = st.get_string("transportId").value_or("");
      if (st.type == "inbound-rtp" || st.type == "remote-outbound-rtp") {
        for (auto& r : remotes) {
          if (r->ssrc != static_cast<std::uint32_t>(*ssrc)) continue;
          st.values["kind"] = std::string(to_string(r->kind));
          st.values["codecId"] = codec_stats(r->kind, r->codec, transport);
          st.values.erase("mimeType");
          if (st.type != "inbound-rtp") continue;
          st.values["trackIdentifier"] = r->id;
          st.values["framesReceived"] = static_cast<std::int64_t>(r->frames_received.load());
          st.values["framesDropped"] = static_cast<std::int64_t>(r->frames_dropped.load());
          if (r->kind == MediaKind::Video) {
            st.values["framesDecoded"] = static_cast<std::int64_t>(r->frames_decoded.load());
            if (r->frame_width.load() > 0) {
              st.values["frameWidth"] = static_cast<std::int64_t>(r->frame_width.load());
              st.values["frameHeight"] = static_cast<std::int64_t>(r->frame_height.load());
            }
            std::lock_guard lk(r->m);
            if (!r->decoder_implementation.empty()) st.values["decoderImplementation"] = r->decoder_implementation;
          }
        }
      } else if (st.type == "outbound-rtp" || st.type == "remote-inbound-rtp") {
        for (auto& [s, k] : local_kinds)
          if (s == static_cast<std::uint32_t>(*ssrc)) st.values["kind"] = std::string(to_string(k));
        for (auto& [s, c] : local_codecs)
          if (s == static_cast<std::uint32_t>(*ssrc))
            st.values["codecId"] = codec_stats(c.capability.mime_type.rfind("audio/", 0) == 0 ? MediaKind::Audio : MediaKind::Video, c,
                                               transport);
      }
    }
    // webrtcbin's codec entries carry nothing and are shared between streams: ours replace them.
    report.stats.erase(std::remove_if(report.stats.begin(), report.stats.end(),
                                      [](const Stats& x) { return x.type == "codec" && x.values.empty(); }),
                       report.stats.end());
    for (auto& c : codecs) report.stats.push_back(std::move(c));
    // The candidate types follow their ids; the transport's selected pair is the succeeded one,
    // with the round-trip time the RTCP reports measured.
    std::optional<double> rtt;
    std::set<std::string> selected;
    for (const auto& st : report.stats) {
      if (st.type == "remote-inbound-rtp")
        if (auto r = st.get_double("roundTripTime"); r && *r > 0) rtt = *r;
      if (st.type == "transport")
        if (auto id = st.get_string("selectedCandidatePairId")) selected.insert(*id);
    }
    for (auto& st : report.stats) {
      if (st.id.rfind("ice-candidate-local", 0) == 0) st.type = "local-candidate";
      if (st.id.rfind("ice-candidate-remote", 0) == 0) st.type = "remote-candidate";
      if (st.type == "candidate-pair" && selected.count(st.id)) {
        st.values["state"] = std::string("succeeded");
        st.values["nominated"] = true;
        if (rtt) st.values["currentRoundTripTime"] = *rtt;
      }
    }
    pc->emit([done, report = std::move(report)]() mutable { done(std::move(report)); });
  });
  g_signal_emit_by_name(core->webrtc, "get-stats", nullptr, p);
}

void PeerConnection::close(std::function<void()> done) { core_->close(std::move(done)); }
bool PeerConnection::closed() const {
  std::lock_guard lk(core_->m);
  return core_->closed;
}

#define RTC_SETTER(name, member, type) \
  void PeerConnection::name(type f) {   \
    std::lock_guard lk(core_->m);       \
    core_->member = std::move(f);       \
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
