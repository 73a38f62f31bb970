// Tracks and their pads: local tracks feed an appsrc on a send-only transceiver through their
// outgoing chain; remote tracks are read from the pads webrtcbin adds, through an appsink.

#include <atomic>
#include <cstring>
#include <new>
#include <random>
#include <utility>

#include "core.h"
#include "rtc/nack.h"
#include "sdp_text.h"

namespace rtc::detail {

namespace {

// The buffer and memory made the first time a pooled block went out, kept for the block's next
// payloads. Only the block's bytes move between uses: when GStreamer has let go of both, nobody
// else can see them (a buffer shared by two holders is not writable, so nothing downstream
// changed it), and the next payload only sets where the packet lies in the block.
struct GstBlockWrapper final : rtp::PayloadBlock::Wrapper {
  GstBuffer* buffer;  // our reference
  GstMemory* memory;  // the buffer's one memory
  const std::uint8_t* data;
  std::size_t max_size;
  guint flags;
  GstBlockWrapper(GstBuffer* b, GstMemory* m, const std::uint8_t* d, std::size_t n)
      : buffer(b), memory(m), data(d), max_size(n), flags(GST_MINI_OBJECT_FLAGS(b)) {}
  ~GstBlockWrapper() override { gst_buffer_unref(buffer); }
  bool idle() const override {
    return GST_MINI_OBJECT_REFCOUNT_VALUE(buffer) == 1 && GST_MINI_OBJECT_REFCOUNT_VALUE(memory) == 1;
  }
  // The counts idle() reads and the fields reuse() writes: two lines of each object.
  void prefetch() const override {
    const auto* b = reinterpret_cast<const char*>(buffer);
    const auto* m = reinterpret_cast<const char*>(memory);
    __builtin_prefetch(b, 1);
    __builtin_prefetch(b + 64, 1);
    __builtin_prefetch(m, 1);
    __builtin_prefetch(m + 64, 1);
  }
  // The kept buffer for a packet at offset, or null when it cannot serve this use.
  GstBuffer* reuse(const rtp::PayloadBlock& block, std::size_t offset, std::size_t size) {
    if (!idle() || data != block.bytes.data() || offset + size > max_size) return nullptr;
    gpointer state = nullptr;
    if (gst_buffer_iterate_meta(buffer, &state)) return nullptr;
    std::atomic_thread_fence(std::memory_order_acquire);
    GST_MINI_OBJECT_FLAGS(buffer) = flags;
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_OFFSET(buffer) = GST_BUFFER_OFFSET_NONE;
    GST_BUFFER_OFFSET_END(buffer) = GST_BUFFER_OFFSET_NONE;
    memory->offset = offset;
    memory->size = size;
    return gst_buffer_ref(buffer);
  }
};

}  // namespace

GstBuffer* rtp_gst_buffer(const rtp::Packet& pkt) {
  const std::size_t hdr = pkt.header.marshal_size();
  const auto payload = pkt.payload_bytes();
  rtp::PayloadBlock* block = pkt.payload.block();
  if (block && hdr <= block->headroom && !block->header_claimed.exchange(true, std::memory_order_acq_rel)) {
    // The header goes into the room in front of the payload: header and payload are one block,
    // as downstream elements want them, and the payload is not copied again. The buffer keeps
    // the block until GStreamer is done with it.
    const std::size_t offset = block->headroom - hdr;
    const std::size_t size = hdr + payload.size();
    pkt.header.marshal_to(block->bytes.data() + offset);
    auto* kept = static_cast<GstBlockWrapper*>(block->kept_wrapper());
    if (kept) {
      if (GstBuffer* buf = kept->reuse(*block, offset, size)) return buf;
    }
    auto* keep = new (std::nothrow) std::shared_ptr<const void>(pkt.payload.owner());
    if (keep) {
      const std::size_t max_size = block->bytes.capacity();
      GstMemory* mem =
          gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, block->bytes.data(), max_size, offset, size, keep,
                                 [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); });
      GstBuffer* buf = gst_buffer_new();
      gst_buffer_append_memory(buf, mem);
      if (!kept) {
        // Made once per block; without it the block simply gets new objects next time.
        if (auto* w = new (std::nothrow) GstBlockWrapper(buf, mem, block->bytes.data(), max_size)) {
          gst_buffer_ref(buf);
          if (!block->keep_wrapper(w)) delete w;
        }
      }
      return buf;
    }
  }
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, hdr + payload.size(), nullptr);
  if (!buf) return nullptr;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return nullptr;
  }
  pkt.header.marshal_to(map.data);
  if (!payload.empty()) std::memcpy(map.data + hdr, payload.data(), payload.size());
  gst_buffer_unmap(buf, &map);
  return buf;
}

namespace {

std::uint32_t random_ssrc() {
  static std::mt19937 gen{std::random_device{}()};
  static std::mutex m;
  std::lock_guard lk(m);
  std::uint32_t v;
  do v = gen();
  while (v == 0);
  return v;
}

// The registered header extensions of a kind, with the ids an offer gives them.
std::vector<RtpHeaderExtensionInfo> offered_extensions(const MediaEngine& media, MediaKind kind) {
  std::vector<RtpHeaderExtensionInfo> out;
  int next_id = 1;
  for (const auto& reg : media.header_extensions()) {
    int id = next_id++;
    if (reg.kind == kind) out.push_back({reg.uri, id});
  }
  return out;
}

// The extensions of the caps the RTP session sends with: all but the transport-wide number. That
// one is the NACK responder's, kept with each packet; an RTP session that sees it in its caps
// numbers every packet again itself, a packet sent again included, and the viewer's feedback
// then names numbers nobody kept. The offer still carries it (the transceiver's preferences).
std::vector<RtpHeaderExtensionInfo> sent_extensions(std::vector<RtpHeaderExtensionInfo> exts) {
  std::erase_if(exts, [](const RtpHeaderExtensionInfo& e) { return e.uri == kTransportCcUri; });
  return exts;
}

// Identity reader at the bottom of the remote chain.
struct BaseReader : RtpReader {
  base::Status read(rtp::Packet&, Attributes&) override { return base::ok(); }
};

// The end of the local chain: hands packets to the transceiver's appsrc. A video frame's packets
// go in as one buffer list when its last (marked) packet arrives: one wake-up of the streaming
// thread per frame instead of one per packet, and the packets were written back to back anyway.
// Each packet carries its running time: the RTP session maps the last one's RTP timestamp to it
// in the sender reports. A packet sent again gets the time its timestamp stands for on the
// stream's clock, not the time it goes again, or the next report would be off by its age.
struct AppSrcWriter : RtpWriter {
  AppSrcWriter(GstElement* src, bool video, std::uint32_t clock_rate)
      : src(GST_ELEMENT(gst_object_ref(src))), video(video), clock_rate(clock_rate ? clock_rate : 90000) {}
  ~AppSrcWriter() override {
    if (pending) gst_buffer_list_unref(pending);
    gst_object_unref(src);
  }
  base::Result<std::size_t> write(const rtp::Packet& pkt, const Attributes& attributes) override {
    GstBuffer* buf = rtp_gst_buffer(pkt);
    if (!buf) return base::Err("out of memory for an RTP buffer");
    const std::size_t size = gst_buffer_get_size(buf);
    // A packet sent again goes at once: the frame being gathered may be the last for a while.
    const bool now = !attributes.empty() && attributes.count(kAttributeResend);
    GstFlowReturn r;
    {
      std::lock_guard lk(m);
      GST_BUFFER_PTS(buf) = GST_BUFFER_DTS(buf) = now ? time_of(pkt.header.timestamp) : stamp(pkt.header.timestamp);
      if (video && !pkt.header.marker && !now) {
        if (!pending) pending = gst_buffer_list_new_sized(64);
        gst_buffer_list_add(pending, buf);
        return size;
      }
      if (pending && !now) {
        gst_buffer_list_add(pending, buf);
        r = gst_app_src_push_buffer_list(GST_APP_SRC(src), std::exchange(pending, nullptr));
      } else {
        r = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
      }
    }
    if (r != GST_FLOW_OK)
      return base::Err(r == GST_FLOW_FLUSHING || r == GST_FLOW_EOS ? kClosedPipe : gst_flow_get_name(r));
    return size;
  }
  // The running time of a new packet: read once a frame (its packets share the timestamp).
  GstClockTime stamp(std::uint32_t timestamp) {
    if (have_last && timestamp == last_timestamp) return last_time;
    GstClockTime t = GST_CLOCK_TIME_NONE;
    if (GstClock* clock = gst_element_get_clock(src)) {
      const GstClockTime at = gst_clock_get_time(clock), base = gst_element_get_base_time(src);
      gst_object_unref(clock);
      t = at > base ? at - base : 0;
    }
    have_last = GST_CLOCK_TIME_IS_VALID(t);
    last_timestamp = timestamp;
    last_time = t;
    return t;
  }
  // The running time of an earlier timestamp, on the line through the newest packet's.
  GstClockTime time_of(std::uint32_t timestamp) const {
    if (!have_last) return GST_CLOCK_TIME_NONE;
    const auto behind = static_cast<std::int32_t>(last_timestamp - timestamp);
    if (behind <= 0) return last_time;
    const GstClockTime back = gst_util_uint64_scale_int(GstClockTime(behind), GST_SECOND, int(clock_rate));
    return back < last_time ? last_time - back : 0;
  }
  GstElement* src;
  const bool video;
  const std::uint32_t clock_rate;
  std::mutex m;
  GstBufferList* pending = nullptr;  // the current frame's packets, under m
  bool have_last = false;            // the newest packet's timestamp and running time, under m
  std::uint32_t last_timestamp = 0;
  GstClockTime last_time = 0;
};

// On a local track's appsrc: its segment is replaced by the connection's shared one when equal.
GstPadProbeReturn share_segment(GstPad*, GstPadProbeInfo* info, gpointer ud) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  auto& shared = **static_cast<std::shared_ptr<SharedSegment>*>(ud);
  std::lock_guard lk(shared.m);
  if (shared.event == event) return GST_PAD_PROBE_OK;
  const GstSegment* mine = nullptr;
  gst_event_parse_segment(event, &mine);
  if (shared.event) {
    const GstSegment* theirs = nullptr;
    gst_event_parse_segment(shared.event, &theirs);
    if (gst_segment_is_equal(mine, theirs)) {
      GST_PAD_PROBE_INFO_DATA(info) = gst_event_ref(shared.event);
      gst_event_unref(event);
      return GST_PAD_PROBE_OK;
    }
  }
  gst_event_replace(&shared.event, event);
  return GST_PAD_PROBE_OK;
}

StreamInfo stream_info(const std::string& id, std::uint32_t ssrc, const RtpCodecParameters& codec) {
  StreamInfo info;
  info.id = id;
  info.ssrc = ssrc;
  info.payload_type = codec.payload_type;
  info.mime_type = codec.capability.mime_type;
  info.clock_rate = codec.capability.clock_rate;
  info.channels = codec.capability.channels;
  info.sdp_fmtp_line = codec.capability.sdp_fmtp_line;
  info.rtcp_feedback = codec.capability.rtcp_feedback;
  return info;
}

GstFlowReturn on_new_sample(GstAppSink* s, gpointer ud) {
  GstSample* sample = gst_app_sink_pull_sample(s);
  if (!sample) return GST_FLOW_OK;
  if (auto c = lock_weak_ref<RemoteTrackCore>(ud)) {
    if (GstBuffer* b = gst_sample_get_buffer(sample)) c->on_buffer(b);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

base::Result<std::shared_ptr<SenderCore>> PcCore::add_local_track(const std::shared_ptr<TrackLocalStaticSample>& track,
                                                                  const RtpCodecParameters& codec) {
  auto tcore = track->core();
  LocalEntry e;
  e.track = tcore;
  e.codec = codec;
  e.ssrc = random_ssrc();
  e.offered_extensions = offered_extensions(media, tcore->kind);
  GstCaps* caps = codec_caps(codec, tcore->kind, e.offered_extensions, e.ssrc);
  GstCaps* src_caps = codec_caps(codec, tcore->kind, sent_extensions(e.offered_extensions), e.ssrc);
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  g_object_set(src, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "max-bytes",
               static_cast<guint64>(4u << 20), nullptr);
  gst_caps_unref(src_caps);
  gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_DOWNSTREAM);
  if (GstPad* pad = gst_element_get_static_pad(src, "src")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, share_segment,
                      new std::shared_ptr<SharedSegment>(segment),
                      [](gpointer p) { delete static_cast<std::shared_ptr<SharedSegment>*>(p); });
    gst_object_unref(pad);
  }
  gst_bin_add(GST_BIN(pipeline), src);
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
  GstPad* sinkpad = gst_element_request_pad(webrtc, templ, nullptr, caps);
  if (!sinkpad) {
    gst_caps_unref(caps);
    gst_bin_remove(GST_BIN(pipeline), src);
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
  auto sender = std::make_shared<SenderCore>();
  sender->pc = weak_from_this();
  sender->track = track;
  sender->ssrc = e.ssrc;
  sender->queue = std::make_shared<SerialQueue>(ex);
  e.sender = sender;
  {
    std::lock_guard tl(tcore->m);
    tcore->attached = true;
  }
  locals.push_back(std::move(e));
  senders.push_back(sender);
  return sender;
}

base::Status PcCore::add_transceiver(MediaKind kind, Direction direction) {
  GstCaps* caps = gst_caps_new_empty();
  const auto exts = offered_extensions(media, kind);
  for (const auto& codec : media.codecs(kind)) gst_caps_append(caps, codec_caps(codec, kind, exts, 0));
  GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  if (direction == Direction::SendRecv) d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
  if (direction == Direction::SendOnly) d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  if (direction == Direction::Inactive) d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_signal_emit_by_name(webrtc, "add-transceiver", d, caps, &trans);
  gst_caps_unref(caps);
  if (!trans) return base::Err("webrtcbin refused the transceiver");
  recv_transceivers.push_back(trans);
  return base::ok();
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
  const char* kind = gst_structure_get_string(st, "media");
  core->kind = kind && std::string(kind) == "audio" ? MediaKind::Audio : MediaKind::Video;
  const char* enc_name = gst_structure_get_string(st, "encoding-name");
  const std::string enc = enc_name ? enc_name : "";
  int pt = 0, clock = 0;
  guint ssrc = 0;
  gst_structure_get_int(st, "payload", &pt);
  gst_structure_get_int(st, "clock-rate", &clock);
  gst_structure_get_uint(st, "ssrc", &ssrc);
  gst_caps_unref(caps);
  core->ssrc = ssrc;
  core->codec.payload_type = static_cast<std::uint8_t>(pt);
  Codec codec = codec_from_encoding_name(enc);

  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(pad, "transceiver", &trans, nullptr);
  unsigned mline = trans ? transceiver_mline(trans) : G_MAXUINT;
  if (trans) gst_object_unref(trans);
  std::vector<RtpHeaderExtensionInfo> extensions;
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
        extensions = sec.extmaps;
      }
    }
  }
  if (core->codec.capability.mime_type.empty()) {
    std::string name = codec == Codec::Opus ? "opus" : enc;
    core->codec.capability.mime_type = std::string(core->kind == MediaKind::Audio ? "audio/" : "video/") + name;
    core->codec.capability.clock_rate = static_cast<std::uint32_t>(clock);
  }
  StreamInfo info = stream_info(core->id, ssrc, core->codec);
  info.rtp_header_extensions = std::move(extensions);
  std::shared_ptr<RtpReader> reader = std::make_shared<BaseReader>();
  for (auto& ic : interceptors) reader = ic->bind_remote_stream(info, reader);
  core->reader = reader;
  core->assembler = std::make_unique<FrameAssembler>(codec, core->kind == MediaKind::Video);

  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  core->sink = GST_ELEMENT(gst_object_ref(sink));
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 0u, nullptr);
  GstAppSinkCallbacks cbs{};
  cbs.new_sample = on_new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, weak_ref(core), free_weak_ref<RemoteTrackCore>);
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
    auto h = handler_of(*self, &PcCore::h_track);
    auto track = std::make_shared<TrackRemote>(core);
    if (h) h(track, std::make_shared<RtpReceiver>(track));
    core->queue->resume();
  });
}

// After an answer: which payload type and extension ids each local track got, and whether the
// remote side accepted its codec at all. The track's packetizer heads the chain the
// interceptors build on the transceiver's appsrc.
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
        verdict =
            base::Err(base::ErrorKind::unsupported,
                      "unable to start track: codec " + e.codec.capability.mime_type + " is not supported by remote");
      continue;
    }
    RtpCodecParameters negotiated = e.codec;
    negotiated.payload_type = chosen->pt;
    negotiated.capability.sdp_fmtp_line = chosen->fmtp;
    negotiated.capability.rtcp_feedback = chosen->feedback;
    StreamInfo info = stream_info(e.track->id, e.ssrc, negotiated);
    info.rtp_header_extensions = sec.extmaps;
    if (e.bound && e.bound->payload_type == info.payload_type &&
        e.bound->rtp_header_extensions.size() == info.rtp_header_extensions.size())
      continue;
    if (e.bound)
      for (auto& ic : interceptors) ic->unbind_local_stream(*e.bound);
    std::shared_ptr<RtpWriter> writer =
        make_appsrc_writer(e.appsrc, e.track->kind == MediaKind::Video, info.clock_rate);
    for (auto& ic : interceptors) writer = ic->bind_local_stream(info, writer);
    if (info.payload_type != e.codec.payload_type) {
      RtpCodecParameters p = e.codec;
      p.payload_type = info.payload_type;
      GstCaps* caps = codec_caps(p, e.track->kind, sent_extensions(e.offered_extensions), e.ssrc);
      g_object_set(e.appsrc, "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
    {
      std::lock_guard tl(e.track->m);
      if (e.track->head) e.track->head->bind(std::move(writer), info.payload_type, e.ssrc);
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
                                                       "encoding-name", G_TYPE_STRING, "X-NONE", "payload", G_TYPE_INT,
                                                       127, "clock-rate", G_TYPE_INT, 90000, nullptr));
    }
    g_object_set(t, "codec-preferences", all, nullptr);
    gst_caps_unref(all);
  }
  g_array_unref(arr);
}

std::shared_ptr<RtpWriter> make_appsrc_writer(GstElement* appsrc, bool video, std::uint32_t clock_rate) {
  return std::make_shared<AppSrcWriter>(appsrc, video, clock_rate);
}

}  // namespace rtc::detail
