// Statistics: webrtcbin's report in the W3C names, completed with what only we know (the kind
// of each stream, its codec, what the consumer decoded) and the selected candidate pair.

#include <algorithm>
#include <set>

#include "base/ascii.h"
#include "core.h"

#include <gst/webrtc/ice.h>
#include <gst/webrtc/icestream.h>

namespace rtc::detail {
namespace {

// Remote statistics fields arrive as "packets-received"; the W3C names are camelCase.
std::string camel(const char* name) {
  std::string out;
  bool up = false;
  for (const char* p = name; *p; ++p) {
    if (*p == '-' || *p == '_') {
      up = true;
    } else {
      out += up ? base::ascii_upper_char(*p) : *p;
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

// webrtcbin's reply, one entry per structure, fields in camelCase.
StatsReport read_report(GstPromise* p) {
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
              st.type = stats_type_name(type);
            const char* id = gst_structure_get_string(s, "id");
            st.id = id ? id : "";
            double ts = 0;
            if (gst_structure_get_double(s, "timestamp", &ts)) st.timestamp = ts;
            gint n = gst_structure_n_fields(s);
            for (gint i = 0; i < n; ++i) {
              const char* name = gst_structure_nth_field_name(s, i);
              std::string key = name;
              if (key == "type" || key == "id" || key == "timestamp") continue;
              if (auto val = stats_value(gst_structure_get_value(s, name))) st.values[camel(name)] = *val;
            }
            static_cast<StatsReport*>(ud)->stats.push_back(std::move(st));
            return TRUE;
          },
          &report);
    }
  }
  return report;
}

// What webrtcbin cannot know: the kind of each stream, its codec and what the consumer decoded.
void add_our_fields(PcCore& pc, StatsReport& report) {
  std::vector<std::shared_ptr<RemoteTrackCore>> remotes;
  std::vector<std::pair<std::uint32_t, MediaKind>> local_kinds;
  std::vector<std::pair<std::uint32_t, RtpCodecParameters>> local_codecs;  // with the negotiated payload type
  {
    std::lock_guard lk(pc.m);
    remotes = pc.remotes;
    for (const auto& e : pc.locals) {
      local_kinds.emplace_back(e.ssrc, e.track->kind);
      RtpCodecParameters c = e.codec;
      if (e.bound) c.payload_type = e.bound->payload_type;
      local_codecs.emplace_back(e.ssrc, c);
    }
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
          st.values["codecId"] = codec_stats(
              c.capability.mime_type.rfind("audio/", 0) == 0 ? MediaKind::Audio : MediaKind::Video, c, transport);
    }
  }
  // webrtcbin's codec entries carry nothing and are shared between streams: ours replace them.
  report.stats.erase(std::remove_if(report.stats.begin(), report.stats.end(),
                                    [](const Stats& x) { return x.type == "codec" && x.values.empty(); }),
                     report.stats.end());
  for (auto& c : codecs) report.stats.push_back(std::move(c));
}

// The candidate types follow their ids; the transport's selected pair is the succeeded one,
// with the round-trip time the RTCP reports measured.
void mark_selected_pair(StatsReport& report) {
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
}

// A connection of data channels only has no stream webrtcbin reports pairs for: the SCTP
// transport's selected pair comes from the ICE agent, as a pair and its remote candidate.
void add_sctp_pair(GstElement* webrtc, StatsReport& report) {
  for (const Stats* pair : report.of_type("candidate-pair"))
    if (pair->get_string("state") == "succeeded") return;
  GObject* sctp = nullptr;
  GObject* dtls = nullptr;
  GObject* transport = nullptr;
  GObject* stream = nullptr;
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, "ice-agent", &ice, nullptr);
  if (sctp) g_object_get(sctp, "transport", &dtls, nullptr);
  if (dtls) g_object_get(dtls, "transport", &transport, nullptr);
  if (transport && g_object_class_find_property(G_OBJECT_GET_CLASS(transport), "stream"))
    g_object_get(transport, "stream", &stream, nullptr);
  GstWebRTCICECandidateStats* local = nullptr;
  GstWebRTCICECandidateStats* remote = nullptr;
  if (ice && stream && GST_IS_WEBRTC_ICE_STREAM(stream) &&
      gst_webrtc_ice_get_selected_pair(ice, GST_WEBRTC_ICE_STREAM(stream), &local, &remote) && remote) {
    Stats pair;
    pair.id = "sctp-candidate-pair";
    pair.type = "candidate-pair";
    pair.values["state"] = std::string("succeeded");
    pair.values["nominated"] = true;
    pair.values["remoteCandidateId"] = std::string("sctp-remote-candidate");
    Stats cand;
    cand.id = "sctp-remote-candidate";
    cand.type = "remote-candidate";
    cand.values["address"] = std::string(remote->ipaddr ? remote->ipaddr : "");
    cand.values["port"] = static_cast<std::int64_t>(remote->port);
    cand.values["candidateType"] = std::string(remote->type ? remote->type : "");
    report.stats.push_back(std::move(pair));
    report.stats.push_back(std::move(cand));
  }
  if (local) gst_webrtc_ice_candidate_stats_free(local);
  if (remote) gst_webrtc_ice_candidate_stats_free(remote);
  // The agent first: were ours the last references, a transport finalized while the agent
  // lives on is what its end-of-gathering handler trips over.
  if (ice) gst_object_unref(ice);
  for (GObject* o : {stream, transport, dtls, sctp})
    if (o) g_object_unref(o);
}

// Every candidate the peer announced, as a remote candidate of its own: a peer-reflexive pair is
// the peer's own address when the peer announced that address.
void add_announced_candidates(PcCore& pc, StatsReport& report) {
  std::lock_guard lk(pc.m);
  for (std::size_t i = 0; i < pc.announced_remote.size(); ++i) {
    const auto& [address, port, type] = pc.announced_remote[i];
    Stats cand;
    cand.id = "announced-remote-candidate-" + std::to_string(i);
    cand.type = "remote-candidate";
    cand.values["address"] = address;
    cand.values["port"] = port;
    cand.values["candidateType"] = type;
    report.stats.push_back(std::move(cand));
  }
}

}  // namespace

void PcCore::get_stats(std::function<void(StatsReport)> done) {
  {
    std::lock_guard lk(m);
    if (closed) {
      emit([done] { done({}); });
      return;
    }
  }
  GstPromise* p = make_promise<PcCore>(shared_from_this(), [done](std::shared_ptr<PcCore> pc, GstPromise* p) {
    StatsReport report = read_report(p);
    add_our_fields(*pc, report);
    mark_selected_pair(report);
    bool closed = false;
    {
      std::lock_guard lk(pc->m);
      closed = pc->closed;
    }
    // A closed connection's transports are being taken down: nothing of them is asked for.
    if (!closed) add_sctp_pair(pc->webrtc, report);
    add_announced_candidates(*pc, report);
    pc->emit([done, report = std::move(report)]() mutable { done(std::move(report)); });
  });
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, p);
}

}  // namespace rtc::detail
