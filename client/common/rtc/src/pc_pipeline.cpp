// The webrtcbin pipeline of a connection: built and configured from the configuration and the
// setting engine, and torn down off the caller's thread.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "core.h"
#include "logging/log.h"
#include "rtc/nack.h"
#include "server_names.h"

namespace rtc::detail {
namespace {

// The agent gathers on the interfaces whose addresses pass the filter.
void offer_filtered_interfaces(GstWebRTCICE* ice, const std::function<bool(const IpAddress&)>& filter) {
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
      if (!filter(a)) continue;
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

// The packets the NACK responder sends again carry the sequence numbers they had: the SRTP
// encoder must let a number repeat (the bytes are the same, so nothing leaks) and remember as
// many numbers back as the responder holds packets.
void configure_srtp_encoder(GstElement* element) {
  g_object_set(element, "allow-repeat-tx", TRUE, "replay-window-size", static_cast<guint>(2 * NackResponder::kMaxHeld),
               nullptr);
}

bool made_by(GstElement* element, const char* factory) {
  GstElementFactory* f = gst_element_get_factory(element);
  return f && std::strcmp(GST_OBJECT_NAME(f), factory) == 0;
}

// Links a bin's ghost sink pad straight to its ghost source pad inside the bin, so that what
// comes in goes out again without passing the bin's children, which stay beside the path.
bool join_through(GstBin* bin, const char* sink_name, const char* src_name) {
  bool joined = false;
  GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(bin), sink_name);
  GstPad* src = gst_element_get_static_pad(GST_ELEMENT(bin), src_name);
  if (sink && src && GST_IS_GHOST_PAD(sink) && GST_IS_GHOST_PAD(src)) {
    GstProxyPad* in = gst_proxy_pad_get_internal(GST_PROXY_PAD(sink));
    GstProxyPad* out = gst_proxy_pad_get_internal(GST_PROXY_PAD(src));
    joined = in && out && gst_ghost_pad_set_target(GST_GHOST_PAD(sink), nullptr) &&
             gst_ghost_pad_set_target(GST_GHOST_PAD(src), nullptr) &&
             gst_pad_link_full(GST_PAD(in), GST_PAD(out), GST_PAD_LINK_CHECK_NOTHING) == GST_PAD_LINK_OK;
    if (in) gst_object_unref(in);
    if (out) gst_object_unref(out);
  }
  if (sink) gst_object_unref(sink);
  if (src) gst_object_unref(src);
  return joined;
}

// The factories of a bin's children, read under the bin's lock: webrtcbin's threads may add
// to its bins while we look.
std::vector<std::string> child_factories(GstBin* bin) {
  std::vector<std::string> out;
  GST_OBJECT_LOCK(bin);
  for (GList* l = bin->children; l; l = l->next) {
    GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(l->data));
    out.emplace_back(f ? GST_OBJECT_NAME(f) : "");
  }
  GST_OBJECT_UNLOCK(bin);
  return out;
}

// webrtcbin puts a FEC and a RED encoder in front of every sending stream, negotiated or not.
// With neither negotiated they hand each packet on unchanged, but one at a time: they take no
// buffer lists, so a frame that came in as one list went on through the RTP session, SRTP and
// the socket as one push per packet. A bin holding just these two is joined through from its
// sink to its source, leaving the two beside the path. Called as the bin goes into webrtcbin,
// before it is linked.
void bypass_fec_encoder(GstBin* bin) {
  const auto children = child_factories(bin);
  if (children.size() != 2) return;
  const auto has = [&](const char* f) { return std::find(children.begin(), children.end(), f) != children.end(); };
  if (!has("rtpulpfecenc") || !has("rtpredenc")) return;
  if (join_through(bin, "sink", "src"))
    VLOG_DEBUG(kLogTarget, "the FEC and RED encoders are left beside the send path");
}

// webrtcbin also puts an RTX sender between every session and its RTP session. The offer has no
// RTX payload type (the NACK responder sends a packet again as it was), so it has nothing to
// send again, yet it reads every packet's header and looks it up under a lock. Its bin (a pad
// pair a session) is joined through the same way, a session as soon as both its pads are there.
void join_rtx_session(GstBin* bin, const std::string& session) {
  if (join_through(bin, ("sink_" + session).c_str(), ("src_" + session).c_str()))
    VLOG_DEBUG(kLogTarget, "the RTX sender of session {} is left beside the send path", session);
}

// The session a pad of the RTX sender's bin stands for ("sink_1", "src_1" → "1"), or none.
std::optional<std::string> rtx_session_of(const char* pad_name) {
  const std::string_view name = pad_name ? pad_name : "";
  for (std::string_view prefix : {std::string_view("sink_"), std::string_view("src_")})
    if (name.substr(0, prefix.size()) == prefix) return std::string(name.substr(prefix.size()));
  return std::nullopt;
}

// A pad the bin gets after its RTX sender: the session joins once its other pad is there too.
void on_rtx_bin_pad_added(GstElement* bin, GstPad* pad, gpointer) {
  auto session = rtx_session_of(GST_OBJECT_NAME(pad));
  if (!session) return;
  GstPad* sink = gst_element_get_static_pad(bin, ("sink_" + *session).c_str());
  GstPad* src = gst_element_get_static_pad(bin, ("src_" + *session).c_str());
  if (sink && src) join_rtx_session(GST_BIN(bin), *session);
  if (sink) gst_object_unref(sink);
  if (src) gst_object_unref(src);
}

// Called for the RTX sender itself, in whichever order webrtcbin fills its bin and puts the bin
// in: the sessions whose pads are there join now, the others as their pads come.
void bypass_rtx_sender(GstBin* bin) {
  const auto children = child_factories(bin);
  if (children.size() != 1 || children[0] != "rtprtxsend") return;
  g_signal_connect(bin, "pad-added", G_CALLBACK(on_rtx_bin_pad_added), nullptr);
  std::vector<std::string> sessions;
  GST_OBJECT_LOCK(bin);
  for (GList* l = GST_ELEMENT(bin)->sinkpads; l; l = l->next) {
    const char* name = GST_OBJECT_NAME(l->data);
    if (std::strncmp(name, "sink_", 5) == 0) sessions.emplace_back(name + 5);
  }
  GST_OBJECT_UNLOCK(bin);
  for (const auto& n : sessions) {
    GstPad* src = gst_element_get_static_pad(GST_ELEMENT(bin), ("src_" + n).c_str());
    if (!src) continue;
    gst_object_unref(src);
    join_rtx_session(bin, n);
  }
}

// What the media engine offers beyond its codecs, which the elements webrtcbin adds for them need.
enum Offered : std::uintptr_t { kOffersFec = 1, kOffersRtx = 2 };

// webrtcbin syncs each stream it sends to the clock as it comes in. Every track's packets come
// in stamped with the running time they are pushed at: there is nothing to wait for, and a clock
// wait a buffer is work for nothing.
void configure_clock_sync(GstElement* element) {
  GstObject* parent = GST_OBJECT_PARENT(element);
  if (parent && GST_IS_ELEMENT(parent) && made_by(GST_ELEMENT(parent), "webrtcbin"))
    g_object_set(element, "sync", FALSE, nullptr);
}

// Also called for each element inside a bin as the bin goes in, after the bin itself.
void on_deep_element_added(GstBin*, GstBin* parent, GstElement* element, gpointer offered) {
  const auto what = reinterpret_cast<std::uintptr_t>(offered);
  if (made_by(element, "srtpenc")) {
    configure_srtp_encoder(element);
  } else if (made_by(element, "clocksync")) {
    configure_clock_sync(element);
  } else if (made_by(element, "rtprtxsend")) {
    if (!(what & kOffersRtx) && parent) bypass_rtx_sender(parent);
  } else if (GST_IS_BIN(element)) {
    if (!(what & kOffersFec)) bypass_fec_encoder(GST_BIN(element));
  }
}

std::uintptr_t offered_extras(const MediaEngine& media) {
  std::uintptr_t out = 0;
  for (const auto& c : media.codecs(MediaKind::Video)) {
    const std::string mime = base::ascii_lower(c.capability.mime_type);
    if (mime == "video/red" || mime == "video/ulpfec" || mime == "video/flexfec-03") out |= kOffersFec;
    if (mime == "video/rtx") out |= kOffersRtx;
  }
  return out;
}

// A TURN server over TLS keeps its name: the name is what its certificate is for.
bool is_turn_by_name(const std::string& url) { return url.rfind("turn:", 0) == 0; }

}  // namespace

void prepare_ice_servers(const std::vector<IceServer>& servers) {
  for (const auto& server : servers)
    for (const auto& url : server.urls)
      if (url.rfind("stun:", 0) == 0 || is_turn_by_name(url)) (void)server_by_address(url.substr(5));
}

PcCore::~PcCore() {
  close({});
  // After the pipeline's teardown, which close handed to the reaper first.
  if (webrtc) reap_object(webrtc);
}

base::Status PcCore::start(const Configuration& config) {
  pipeline = gst_pipeline_new(nullptr);
  webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (!webrtc) {
    gst_object_unref(pipeline);
    pipeline = nullptr;
    return base::Err("webrtcbin is not available");
  }
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_deep_element_added),
                   reinterpret_cast<gpointer>(offered_extras(media)));
  gst_bin_add(GST_BIN(pipeline), webrtc);
  gst_object_ref(webrtc);
  count_pipeline();
  // Sender reports map the RTP clock to the running time the track writer stamps on each packet
  // as it is pushed. The session's default adds the sink's configured latency to it, which no
  // element here ever configures: without it every packet went without a time, and the reports'
  // RTP timestamps ran on at twice the stream's rate.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
    g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
    gst_object_unref(rtpbin);
  }
  GstWebRTCBundlePolicy bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
  if (config.bundle_policy == BundlePolicy::Balanced) bundle = GST_WEBRTC_BUNDLE_POLICY_BALANCED;
  if (config.bundle_policy == BundlePolicy::MaxCompat) bundle = GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;
  g_object_set(webrtc, "bundle-policy", bundle, "latency", static_cast<guint>(settings.jitter_buffer_ms),
               "ice-transport-policy",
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
        auto where = server_by_address(url.substr(5));
        if (!where) {
          VLOG_DEBUG(kLogTarget, "{} has no address; this connection gathers without it", url);
          continue;
        }
        g_object_set(webrtc, "stun-server", ("stun://" + *where).c_str(), nullptr);
        have_stun = true;
      } else if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) {
        bool tls = url[4] == 's';
        std::string rest = url.substr(tls ? 6 : 5);
        if (!tls) {
          auto where = server_by_address(rest);
          if (!where) {
            VLOG_DEBUG(kLogTarget, "{} has no address; this connection gathers without it", url);
            continue;
          }
          rest = *where;
        }
        std::string uri = std::string(tls ? "turns://" : "turn://") + base::percent_encode(server.username) + ":" +
                          base::percent_encode(server.credential) + "@" + rest;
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
    if (settings.ip_filter) offer_filtered_interfaces(ice, settings.ip_filter);
    gst_object_unref(ice);
  }

  connect_signals();

  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, log_bus_message, nullptr, nullptr);
  gst_object_unref(bus);
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return base::Err("webrtcbin failed to start");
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
      if (e.track->head) e.track->head->unbind();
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
    reap_pipeline(p, webrtc, [e, done = std::move(done)]() mutable {
      if (done) e.post(std::move(done));
    });
  } else if (done) {
    ex.post(std::move(done));
  }
}

}  // namespace rtc::detail
