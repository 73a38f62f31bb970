// The sending path of a local track: one encoded sample packetized and pushed through the
// outgoing chain, per frame of a stream. Each case reports wall and whole-process CPU per sample
// and its ratio to the reference, a plain memcpy of the same access unit timed in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../common/process_cpu.h"
#include "core.h"

namespace {

using namespace rtc;

// An Annex-B access unit: a small parameter NAL and one slice of coded-looking bytes (random, so
// 00 00 01 hardly ever occurs inside, as in a real slice).
std::vector<std::uint8_t> access_unit(std::size_t slice) {
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x65};
  std::uint32_t s = 0x9E3779B9;
  for (std::size_t i = 0; i < slice; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    au.push_back(static_cast<std::uint8_t>(s >> 24));
  }
  return au;
}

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

// The whole transport end: the peer connection's appsrc writer into a fakesink, on GStreamer's
// streaming thread.
struct AppSrcPipeline : RtpWriter {
  GstElement* pipeline = nullptr;
  GstElement* src = nullptr;
  std::shared_ptr<RtpWriter> writer;
  AppSrcPipeline() {
    detail::ensure_gst();
    pipeline = gst_parse_launch("appsrc name=src format=time is-live=true max-bytes=0 block=false ! fakesink sync=false async=false silent=true enable-last-sample=false",
                                nullptr);
    src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    writer = detail::make_appsrc_writer(src, true);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~AppSrcPipeline() override {
    writer.reset();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(pipeline);
  }
  base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override { return writer->write(p, a); }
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
  auto sink = std::make_shared<AppSrcPipeline>();
  struct Count {
    std::atomic<std::uint64_t> packets{0};
  } count;
  GstIterator* sinks = gst_bin_iterate_sinks(GST_BIN(sink->pipeline));
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(sinks, &item) != GST_ITERATOR_OK) {
    gst_iterator_free(sinks);
    state.SkipWithError("no sink");
    return;
  }
  GstElement* fakesink = GST_ELEMENT(g_value_dup_object(&item));
  g_value_unset(&item);
  gst_iterator_free(sinks);
  GstPad* pad = gst_element_get_static_pad(fakesink, "sink");
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer ud) {
        auto* c = static_cast<Count*>(ud);
        const std::uint64_t n = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                                    ? gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                                    : 1;
        c->packets.fetch_add(n, std::memory_order_release);
        c->packets.notify_one();
        return GST_PAD_PROBE_OK;
      },
      &count, nullptr);
  gst_object_unref(pad);
  gst_object_unref(fakesink);
  struct Counting : RtpWriter {
    std::shared_ptr<RtpWriter> next;
    std::uint64_t written = 0;
    base::Result<std::size_t> write(const rtp::Packet& p, const Attributes& a) override {
      ++written;
      return next->write(p, a);
    }
  };
  auto counting = std::make_shared<Counting>();
  counting->next = sink;
  TrackLocalStaticSample track({kMimeTypeH264, 90000, 0, "packetization-mode=1", {}}, "video", "screen");
  track.core()->head->bind(counting, 125, 1234);
  const auto au = access_unit(static_cast<std::size_t>(state.range(0)));
  Sample s{au, {}, std::chrono::milliseconds(16)};
  bench::ProcessCpu cpu;
  for (auto _ : state) {
    benchmark::DoNotOptimize(track.write_sample(s));
    for (std::uint64_t seen; (seen = count.packets.load(std::memory_order_acquire)) < counting->written;)
      count.packets.wait(seen, std::memory_order_acquire);
  }
  report(state, cpu, au.size());
  track.core()->head->unbind();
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
