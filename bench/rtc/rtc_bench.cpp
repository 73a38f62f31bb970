// The sending path of a local track: one encoded sample packetized and pushed through the
// outgoing chain, per frame of a stream. Each case reports wall and whole-process CPU per sample
// and its ratio to the reference, a plain memcpy of the same access unit timed in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/process_cpu.h"
#include "base/clock.h"
#include "core.h"
#include "send_path.h"
#include "rtc/nack.h"

// Every malloc of the process, GStreamer's included (GLib allocates with malloc): the bench
// counts them around each frame.
std::atomic<std::uint64_t> g_mallocs{0};
extern "C" void* __libc_malloc(std::size_t n);
extern "C" void* malloc(std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

namespace {

using namespace rtc;
using bench::access_unit;
using bench::AppSrcPipeline;
using bench::CountedSink;
using bench::Counting;

// Wall time of one memcpy of `bytes`, from a cache-warm source into a cache-warm target.
double memcpy_us(std::size_t bytes) {
  std::vector<std::uint8_t> src(bytes, 0x5a), dst(bytes);
  constexpr int kReps = 4000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kReps; ++i) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kReps;
}

void report(benchmark::State& state, const bench::ProcessCpu& cpu, std::size_t bytes) {
  const double n = double(state.iterations());
  cpu.report(state, n, "sample", true);
  const double ref = memcpy_us(bytes);
  state.counters["memcpy_us"] = ref;
  state.counters["wall_vs_memcpy"] = ref > 0 ? cpu.wall_ms() * 1000.0 / n / ref : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

struct CountingWriter : RtpWriter {
  std::size_t bytes = 0;
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes&) override {
    bytes += p.header.marshal_size() + p.payload_bytes().size();
    return p.payload_bytes().size();
  }
};

// The transport end as the peer connection has it, minus the push: each packet becomes the
// GStreamer buffer the appsrc would get.
struct BufferWriter : RtpWriter {
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes&) override {
    GstBuffer* b = detail::rtp_gst_buffer(p);
    const std::size_t n = gst_buffer_get_size(b);
    gst_buffer_unref(b);
    return n;
  }
};

template <class Writer>
void send_h264(benchmark::State& state) {
  detail::ensure_gst();
  TrackLocalStaticSample track({kMimeTypeH264, 90000, 0, "packetization-mode=1", {}}, "video", "screen");
  track.core()->head->bind(std::make_shared<Writer>(), 125, 1234);
  const auto au = access_unit(static_cast<std::size_t>(state.range(0)));
  Sample s{au, {}, std::chrono::milliseconds(16)};
  bench::ProcessCpu cpu;
  for (auto _ : state) benchmark::DoNotOptimize(track.write_sample(s));
  report(state, cpu, au.size());
}

// The same, frame by frame as a stream sends them: after each sample the fakesink has taken all
// of its packets before the next is written, so GStreamer's thread is idle between frames (as at
// 60 fps) instead of behind a queue that grows without end.
void BM_SendPathThroughAppSrcFrameByFrame(benchmark::State& state) {
  detail::ensure_gst();
  CountedSink sink;
  auto counting = std::make_shared<Counting>();
  counting->next = sink.sink;
  TrackLocalStaticSample track({kMimeTypeH264, 90000, 0, "packetization-mode=1", {}}, "video", "screen");
  track.core()->head->bind(counting, 125, 1234);
  const auto au = access_unit(static_cast<std::size_t>(state.range(0)));
  Sample s{au, {}, std::chrono::milliseconds(16)};
  bench::ProcessCpu cpu;
  for (auto _ : state) {
    benchmark::DoNotOptimize(track.write_sample(s));
    sink.wait(counting->written);
  }
  report(state, cpu, au.size());
  track.core()->head->unbind();
}

// The send path with the NACK responder keeping its ring beside the same path without it, and
// beside a path that only holds each packet's block as long as the ring does (Holder above), in
// one run, frame by frame as above and taking turns. The paused clock moves 1/60 s a
// frame, so the ring holds the second of stream it holds in use (at 42 kB a frame, 2,100
// packets; a stream of 200 kB frames fills it to its most, 8,192). Per packet: the median over
// frames of each side's time on the writer thread (packetizing, the chain and the push into the
// appsrc, which is where the ring's work is; GStreamer's thread does the same for all), the
// ratios of the ring's median to the plain path's and to the holder's (the ring's own work), the
// same without the push, and the mallocs of the whole process (GStreamer's included) around the
// whole frame. Medians: the push wakes GStreamer's thread once a frame, and on a loaded machine
// that wake-up alone now and then costs more than the rest of the frame, as does a frame the
// writer is preempted in; a sum would be that of the few slowest frames. The clock is the
// steady one (the vDSO's, 30 ns a read): the thread's CPU clock is a system call of about
// 1.7 µs here, as much as a 42 kB frame's packetizing, and the same for all sides, so it would
// make every ratio look closer to 1 than it is.
// With the second argument 1, 8 MB are written between frames, as the capture and the encoder
// do between two frames of a stream (a 1080p picture and its references): the send path starts
// from cold caches on both sides, as it does in a host. With 0 it runs hot, which only the
// side without a ring can be (its few pooled blocks stay in the cache; the ring's second of
// stream cannot).
double now_ns() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Holds each packet's block as long as the ring would, and does nothing else: beside it, the
// ring's own work apart from what holding a second of stream costs the pool (its blocks are a
// second old when they come back, out of the cache).
struct Holder : RtpWriter {
  std::shared_ptr<RtpWriter> next;
  std::vector<std::shared_ptr<const void>> held;
  std::size_t at = 0;
  explicit Holder(std::size_t n) : held(n) {}
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override {
    auto r = next->write(p, a);
    held[at] = p.payload.owner();
    at = at + 1 == held.size() ? 0 : at + 1;
    return r;
  }
};

// The transport end, the time of each frame's push apart: the push of a frame's last packet
// hands the frame to GStreamer's thread and wakes it, the same for every side.
struct TimedPush : RtpWriter {
  std::shared_ptr<RtpWriter> next;
  double ns = 0;
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override {
    if (!p.header.marker) return next->write(p, a);
    const double t0 = now_ns();
    auto r = next->write(p, a);
    ns += now_ns() - t0;
    return r;
  }
};

void BM_SendPathNackRing(benchmark::State& state) {
  detail::ensure_gst();
  base::PausedClock clock;
  enum class Kind { plain, ring, holder };
  struct Side {
    CountedSink sink;
    std::shared_ptr<Counting> counting = std::make_shared<Counting>();
    std::shared_ptr<TimedPush> push = std::make_shared<TimedPush>();
    TrackLocalStaticSample track{{kMimeTypeH264, 90000, 0, "packetization-mode=1", {}}, "video", "screen"};
    std::shared_ptr<NackResponder> responder;
    std::vector<double> ns, work;  // per packet, each frame's: all of it, and without the push
    std::uint64_t mallocs = 0, packets = 0;
    Side(Kind kind, std::size_t per_second) {
      push->next = sink.sink;
      counting->next = push;
      std::shared_ptr<RtpWriter> chain = counting;
      if (kind == Kind::holder) {
        auto h = std::make_shared<Holder>(
            std::clamp(per_second, NackResponder::Options{}.min_packets, NackResponder::Options{}.max_packets));
        h->next = chain;
        chain = h;
      }
      if (kind == Kind::ring) {
        responder = std::make_shared<NackResponder>();
        StreamInfo info;
        info.ssrc = 1234;
        info.rtcp_feedback = {{"nack", ""}};
        // As a viewer's connection has it: each packet gets its transport-wide number too.
        info.rtp_header_extensions = {{kTransportCcUri, 1}};
        chain = responder->bind_local_stream(info, chain);
      }
      track.core()->head->bind(chain, 125, 1234);
    }
    ~Side() { track.core()->head->unbind(); }
    void write(const Sample& s, bool timed) {
      const std::uint64_t m0 = g_mallocs.load(std::memory_order_relaxed), p0 = counting->written;
      const double push0 = push->ns, t0 = now_ns();
      benchmark::DoNotOptimize(track.write_sample(s));
      const double t1 = now_ns();
      sink.wait(counting->written);
      if (!timed) return;
      mallocs += g_mallocs.load(std::memory_order_relaxed) - m0;  // the wait included
      packets += counting->written - p0;
      const double n = double(counting->written - p0);
      ns.push_back((t1 - t0) / n);
      work.push_back((t1 - t0 - (push->ns - push0)) / n);
    }
  };
  // The packets of a second of this stream: what the ring keeps.
  std::size_t per_frame = 0;
  {
    const auto au = access_unit(static_cast<std::size_t>(state.range(0)));
    std::vector<std::vector<std::uint8_t>> packets;
    detail::make_packetizer(detail::Codec::H264)->packetize(au, 1200, packets);
    per_frame = packets.size();
  }
  Side plain(Kind::plain, 0), ring(Kind::ring, 0), holder(Kind::holder, 60 * per_frame);
  std::vector<std::uint8_t> encoder(state.range(1) ? 8u << 20 : 0);
  auto between_frames = [&] {
    if (encoder.empty()) return;
    for (std::size_t i = 0; i < encoder.size(); i += 64) encoder[i] = static_cast<std::uint8_t>(i);
    benchmark::ClobberMemory();
  };
  const auto au = access_unit(static_cast<std::size_t>(state.range(0)));
  Sample s{au, {}, std::chrono::microseconds(16'666)};
  // Two seconds of stream first, and more than the ring keeps: the ring and the packetizer's pool
  // reach their steady size.
  Side* sides[] = {&plain, &ring, &holder};
  for (Side* side : sides) {
    side->ns.reserve(static_cast<std::size_t>(state.max_iterations));
    side->work.reserve(static_cast<std::size_t>(state.max_iterations));
  }
  for (std::size_t i = 0; i < 120 || ring.counting->written < 2 * NackResponder::Options{}.min_packets; ++i) {
    for (Side* side : sides) side->write(s, false);
    clock.advance(std::chrono::microseconds(16'666));
  }
  // Each side goes first, second and last in turn.
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 3; ++k) {
      between_frames();
      sides[(turn + k) % 3]->write(s, true);
    }
    turn = (turn + 1) % 3;
    clock.advance(std::chrono::microseconds(16'666));
  }
  const auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  // Each side's median, and the ring's to the others': of the whole frame, and (work_) without
  // the push's wake-up, which is most of a frame's time and the same for all.
  const auto counters = [&](std::vector<double> Side::*times, const std::string& prefix) {
    const double p = median(plain.*times), r = median(ring.*times), h = median(holder.*times);
    state.counters[prefix + "ns_per_packet_plain"] = p;
    state.counters[prefix + "ns_per_packet_ring"] = r;
    state.counters[prefix + "ns_per_packet_holder"] = h;
    state.counters[prefix + "ring_vs_plain"] = p > 0 ? r / p : 0;
    state.counters[prefix + "ring_vs_holder"] = h > 0 ? r / h : 0;
  };
  counters(&Side::ns, "");
  counters(&Side::work, "work_");
  const auto per = [](const Side& side, double v) { return side.packets ? v / double(side.packets) : 0.0; };
  state.counters["mallocs_per_packet_plain"] = per(plain, double(plain.mallocs));
  state.counters["mallocs_per_packet_ring"] = per(ring, double(ring.mallocs));
  state.counters["mallocs_per_packet_holder"] = per(holder, double(holder.mallocs));
}

// Packetizing and the chain only.
void BM_WriteH264Sample(benchmark::State& state) { send_h264<CountingWriter>(state); }
// The send path of a 1080p frame up to the GStreamer buffer: 42 kB is a 20 Mbit/s, 60 fps
// frame; 200 kB a key frame.
void BM_SendPathToGstBuffer(benchmark::State& state) { send_h264<BufferWriter>(state); }
// The same pushed through an appsrc to a fakesink, GStreamer's thread counted in the CPU.
void BM_SendPathThroughAppSrc(benchmark::State& state) { send_h264<AppSrcPipeline>(state); }
BENCHMARK(BM_WriteH264Sample)->Arg(1000)->Arg(42000);
BENCHMARK(BM_SendPathToGstBuffer)->Arg(42000)->Arg(200000);
BENCHMARK(BM_SendPathThroughAppSrc)->Arg(42000)->Arg(200000)->UseRealTime();
BENCHMARK(BM_SendPathThroughAppSrcFrameByFrame)->Arg(42000)->Arg(200000)->UseRealTime();
BENCHMARK(BM_SendPathNackRing)->ArgsProduct({{1000, 42000, 200000}, {0, 1}})->UseRealTime();

// A frame's packets (1,200 bytes each, the list webrtcbin's RTP session hands on) through an SRTP
// encoder to a pad that drops them: libsrtp's (its own type, the name being ours) and ours take
// turns frame by frame, each packet with the next sequence number, under one key and policy.
void BM_SrtpEncoder(benchmark::State& state) {
  detail::ensure_gst();
  const std::size_t per_frame = static_cast<std::size_t>(state.range(0));
  struct Side {
    GstElement* enc;
    GstPad* sink = nullptr;
    GstPad* drain = gst_pad_new("drain", GST_PAD_SINK);
    std::vector<GstBuffer*> packets;
    std::vector<double> ns;
    std::uint64_t mallocs = 0, sent = 0;
    std::uint16_t seq = 0;
    Side(GType type, std::size_t n) : enc(GST_ELEMENT(g_object_new(type, nullptr))) {
      gst_object_ref_sink(enc);
      std::vector<std::uint8_t> key(30);
      for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
      GstBuffer* k = gst_buffer_new_memdup(key.data(), key.size());
      g_object_set(enc, "key", k, "allow-repeat-tx", TRUE, nullptr);
      gst_buffer_unref(k);
      sink = gst_element_request_pad_simple(enc, "rtp_sink_0");
      GstPad* src = gst_element_get_static_pad(enc, "rtp_src_0");
      gst_pad_set_chain_function(drain, [](GstPad*, GstObject*, GstBuffer* b) {
        gst_buffer_unref(b);
        return GST_FLOW_OK;
      });
      gst_pad_set_chain_list_function(drain, [](GstPad*, GstObject*, GstBufferList* l) {
        gst_buffer_list_unref(l);
        return GST_FLOW_OK;
      });
      gst_pad_set_event_function(drain, [](GstPad*, GstObject*, GstEvent* e) -> gboolean {
        gst_event_unref(e);
        return TRUE;
      });
      gst_pad_set_active(drain, TRUE);
      gst_pad_link(src, drain);
      gst_object_unref(src);
      gst_element_set_state(enc, GST_STATE_PLAYING);
      gst_pad_send_event(sink, gst_event_new_stream_start("srtp"));
      GstCaps* caps =
          gst_caps_from_string("application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=125");
      gst_pad_send_event(sink, gst_event_new_caps(caps));
      gst_caps_unref(caps);
      GstSegment segment;
      gst_segment_init(&segment, GST_FORMAT_TIME);
      gst_pad_send_event(sink, gst_event_new_segment(&segment));
      std::vector<std::uint8_t> p(1200, 0x5a);
      p[0] = 0x80;
      p[1] = 125;
      p[8] = 0x12;
      for (std::size_t i = 0; i < n; ++i) packets.push_back(gst_buffer_new_memdup(p.data(), p.size()));
    }
    ~Side() {
      for (GstBuffer* b : packets) gst_buffer_unref(b);
      gst_element_set_state(enc, GST_STATE_NULL);
      gst_element_release_request_pad(enc, sink);
      gst_object_unref(sink);
      gst_object_unref(drain);
      gst_object_unref(enc);
    }
    void send() {
      GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets.size()));
      for (GstBuffer* b : packets) {
        const std::uint16_t n = seq++;
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        gst_buffer_fill(b, 2, bytes, 2);
        gst_buffer_list_add(list, gst_buffer_ref(b));
      }
      const std::uint64_t m0 = g_mallocs.load(std::memory_order_relaxed);
      const auto t0 = std::chrono::steady_clock::now();
      gst_pad_chain_list(sink, list);
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                   double(packets.size()));
      mallocs += g_mallocs.load(std::memory_order_relaxed) - m0;
      sent += packets.size();
    }
  };
  const GType libsrtp = g_type_from_name("GstSrtpEnc");
  if (!libsrtp) {
    state.SkipWithError("libsrtp's encoder is not loaded");
    return;
  }
  Side theirs(libsrtp, per_frame);
  Side ours(gst_element_factory_get_element_type(gst_element_factory_find("srtpenc")), per_frame);
  bool first = true;
  for (auto _ : state) {
    (first ? theirs : ours).send();
    (first ? ours : theirs).send();
    first = !first;
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double t = median(theirs.ns), o = median(ours.ns);
  state.counters["ns_per_packet_libsrtp"] = t;
  state.counters["ns_per_packet_ours"] = o;
  state.counters["ours_vs_libsrtp"] = t > 0 ? o / t : 0;
  state.counters["mallocs_per_packet_libsrtp"] = theirs.sent ? double(theirs.mallocs) / double(theirs.sent) : 0;
  state.counters["mallocs_per_packet_ours"] = ours.sent ? double(ours.mallocs) / double(ours.sent) : 0;
}
BENCHMARK(BM_SrtpEncoder)->Arg(36)->UseRealTime();

void BM_WriteOpusSample(benchmark::State& state) {
  TrackLocalStaticSample track({kMimeTypeOpus, 48000, 2, "", {}}, "audio", "screen");
  track.core()->head->bind(std::make_shared<CountingWriter>(), 111, 99);
  const std::vector<std::uint8_t> packet(160, 0x5a);
  Sample s{packet, {}, std::chrono::milliseconds(20)};
  bench::ProcessCpu cpu;
  for (auto _ : state) benchmark::DoNotOptimize(track.write_sample(s));
  report(state, cpu, packet.size());
}
BENCHMARK(BM_WriteOpusSample);

}  // namespace
