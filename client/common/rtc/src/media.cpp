// Local sample tracks, remote tracks and RTP senders.

#include <random>

#include "core.h"
#include "logging/log.h"

namespace rtc {
namespace detail {
namespace {
constexpr std::size_t kMtu = 1200;
constexpr std::size_t kMaxQueuedFrames = 64;

std::uint32_t random_u32() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}
}  // namespace

base::Status LocalTrackCore::write_sample(const Sample& s) {
  std::lock_guard lk(m);
  if (closed) return base::Err(kClosedPipe);
  std::uint32_t ticks =
      static_cast<std::uint32_t>(static_cast<double>(s.duration.count()) * capability.clock_rate / 1e9);
  return head ? head->write(s.data, ticks) : base::ok();
}

void SenderCore::deliver_rtcp(std::span<const std::uint8_t> data) {
  std::function<void(base::Result<std::vector<std::uint8_t>>)> h;
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  {
    std::lock_guard lk(m);
    if (stopped) return;
    if (pending) {
      h = std::move(pending);
      pending = nullptr;
    } else {
      if (rtcp.size() >= 64) rtcp.pop_front();
      rtcp.push_back(std::move(copy));
      return;
    }
  }
  queue->push([h = std::move(h), copy = std::move(copy)]() mutable { h(std::move(copy)); });
}

void SenderCore::fail_pending() {
  std::function<void(base::Result<std::vector<std::uint8_t>>)> h;
  {
    std::lock_guard lk(m);
    stopped = true;
    rtcp.clear();
    h = std::move(pending);
    pending = nullptr;
  }
  if (h) queue->push([h = std::move(h)] { h(base::Err(kClosedPipe)); });
}

void RemoteTrackCore::on_buffer(GstBuffer* buf) {
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  auto parsed = rtp::Packet::parse({map.data, map.size});
  gst_buffer_unmap(buf, &map);
  if (!parsed.ok()) return;
  rtp::Packet& pkt = parsed.value();
  Attributes attrs;
  if (reader && !reader->read(pkt, attrs).ok()) return;
  if (!enabled.load()) return;
  bool want_rtp;
  {
    std::lock_guard lk(m);
    want_rtp = static_cast<bool>(on_rtp);
  }
  auto self = shared_from_this();
  if (want_rtp) post_handler(*queue, self, &RemoteTrackCore::on_rtp, pkt);
  if (!assembler) return;
  auto out = assembler->push(pkt);
  if (out.dropped) frames_dropped.fetch_add(1);
  if (!out.complete) return;
  frames_received.fetch_add(1);
  if (queued.load() >= kMaxQueuedFrames) {
    frames_dropped.fetch_add(1);
    return;
  }
  queued.fetch_add(1);
  Frame f;
  f.data = std::move(out.frame.data);
  f.keyframe = out.frame.keyframe;
  f.rtp_timestamp = out.timestamp;
  f.ssrc = pkt.header.ssrc;
  f.received_at = std::chrono::steady_clock::now();
  queue->push([self, f = std::move(f)]() mutable {
    self->queued.fetch_sub(1);
    std::function<void(Frame)> h;
    {
      std::lock_guard lk(self->m);
      h = self->on_frame;
    }
    if (h && self->enabled.load()) h(std::move(f));
  });
}

}  // namespace detail

// ---- TrackLocalStaticSample

TrackLocalStaticSample::TrackLocalStaticSample(RtpCodecCapability capability, std::string id, std::string stream_id)
    : core_(std::make_shared<detail::LocalTrackCore>()) {
  core_->kind = capability.mime_type.rfind("audio/", 0) == 0 ? MediaKind::Audio : MediaKind::Video;
  core_->codec = detail::codec_from_mime(capability.mime_type);
  if (auto packetizer = detail::make_packetizer(core_->codec))
    core_->head = std::make_unique<detail::PacketizerWriter>(std::move(packetizer), core_->kind == MediaKind::Video,
                                                             static_cast<std::uint16_t>(detail::random_u32()),
                                                             detail::random_u32(), detail::kMtu);
  core_->capability = std::move(capability);
  core_->id = std::move(id);
  core_->stream_id = std::move(stream_id);
}

TrackLocalStaticSample::~TrackLocalStaticSample() = default;
const std::string& TrackLocalStaticSample::id() const { return core_->id; }
const std::string& TrackLocalStaticSample::stream_id() const { return core_->stream_id; }
MediaKind TrackLocalStaticSample::kind() const { return core_->kind; }
const RtpCodecCapability& TrackLocalStaticSample::codec() const { return core_->capability; }
base::Status TrackLocalStaticSample::write_sample(const Sample& sample) { return core_->write_sample(sample); }

// ---- TrackRemote

std::string TrackRemote::id() const { return core_->id; }
std::string TrackRemote::stream_id() const { return core_->stream_id; }
std::string TrackRemote::mid() const { return core_->mid; }
MediaKind TrackRemote::kind() const { return core_->kind; }
RtpCodecParameters TrackRemote::codec() const { return core_->codec; }
std::uint32_t TrackRemote::ssrc() const { return core_->ssrc; }
void TrackRemote::on_frame(std::function<void(Frame)> handler) {
  std::lock_guard lk(core_->m);
  core_->on_frame = std::move(handler);
}
void TrackRemote::on_rtp(std::function<void(const rtp::Packet&)> handler) {
  std::lock_guard lk(core_->m);
  core_->on_rtp = std::move(handler);
}
void TrackRemote::set_enabled(bool enabled) { core_->enabled.store(enabled); }

void TrackRemote::request_keyframe() {
  if (!core_->sink) return;
  // The upstream force-key-unit event: the receiving RTP session turns it into a PLI (or a FIR)
  // to the sender, as the codec's negotiated feedback allows.
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, "count", G_TYPE_UINT, 0u,
                                      nullptr);
  gst_element_send_event(core_->sink, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
}
bool TrackRemote::enabled() const { return core_->enabled.load(); }
void TrackRemote::report_decoded_frame(int width, int height, const std::string& decoder_implementation) {
  core_->frames_decoded.fetch_add(1);
  core_->frame_width.store(width);
  core_->frame_height.store(height);
  std::lock_guard lk(core_->m);
  if (core_->decoder_implementation != decoder_implementation) core_->decoder_implementation = decoder_implementation;
}

// ---- RtpSender

std::shared_ptr<TrackLocalStaticSample> RtpSender::track() const { return core_->track; }
std::uint32_t RtpSender::ssrc() const { return core_->ssrc; }

void RtpSender::read_rtcp(std::function<void(base::Result<std::vector<std::uint8_t>>)> handler) {
  std::vector<std::uint8_t> ready;
  bool have = false, stopped = false;
  {
    std::lock_guard lk(core_->m);
    if (core_->stopped) {
      stopped = true;
    } else if (!core_->rtcp.empty()) {
      ready = std::move(core_->rtcp.front());
      core_->rtcp.pop_front();
      have = true;
    } else {
      core_->pending = std::move(handler);
      return;
    }
  }
  if (stopped) {
    core_->queue->push([h = std::move(handler)] { h(base::Err(detail::kClosedPipe)); });
  } else if (have) {
    core_->queue->push([h = std::move(handler), r = std::move(ready)]() mutable { h(std::move(r)); });
  }
}

void RtpSender::stop() {
  {
    auto track = core_->track->core();
    std::lock_guard lk(track->m);
    if (track->head) track->head->unbind();
  }
  core_->fail_pending();
}

}  // namespace rtc
