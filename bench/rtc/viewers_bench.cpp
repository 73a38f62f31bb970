// The video send path per viewer: one frame broadcast to each viewer's video writer, which writes
// it to the viewer's own track, whose packets go through an appsrc into a fakesink. The writer as
// it is (the shared frame handed to the track) beside the writer as it was (a copy of the access
// unit per viewer first), with 1 and 4 viewers, in one run. Per viewer and frame: wall time until
// every viewer's packets are through, and the CPU of the whole process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "../common/process_cpu.h"
#include "runtime/runtime.h"
#include "send_path.h"
#include "streaming/track_writers.h"

namespace {

using namespace rtc;

// The writer's old step: its own copy of the access unit, then the write.
class CopyingSink final : public streaming::SampleSink {
 public:
  explicit CopyingSink(std::shared_ptr<streaming::SampleSink> next) : next_(std::move(next)) {}
  runtime::Task<base::Status> write(const Sample& sample) override {
    std::vector<std::uint8_t> copy(sample.data.begin(), sample.data.end());
    Sample s = sample;
    s.data = copy;
    co_return co_await next_->write(s);
  }

 private:
  std::shared_ptr<streaming::SampleSink> next_;
};

struct Viewer {
  bench::CountedSink sink;
  std::shared_ptr<bench::Counting> counting = std::make_shared<bench::Counting>();
  std::shared_ptr<TrackLocalStaticSample> track =
      std::make_shared<TrackLocalStaticSample>(RtpCodecCapability{kMimeTypeH264, 90000, 0, "packetization-mode=1", {}},
                                               "video", "screen");
  Viewer() {
    counting->next = sink.sink;
    track->core()->head->bind(counting, 125, 1234);
  }
  ~Viewer() { track->core()->head->unbind(); }
};

void BM_VideoSendPathPerViewer(benchmark::State& state) {
  const bool copy = state.range(0) != 0;
  const auto viewers = static_cast<std::size_t>(state.range(1));
  state.SetLabel(copy ? "before: a copy per viewer" : "now: the shared frame");
  detail::ensure_gst();
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
  streaming::VideoFrames tx = runtime::broadcast::channel<streaming::VideoFrame>(streaming::kVideoFramesCapacity).first;
  std::vector<std::unique_ptr<Viewer>> vs;
  std::vector<runtime::JoinHandle<void>> writers;
  for (std::size_t i = 0; i < viewers; ++i) {
    auto& v = vs.emplace_back(std::make_unique<Viewer>());
    std::shared_ptr<streaming::SampleSink> sink = streaming::track_sink(v->track);
    if (copy) sink = std::make_shared<CopyingSink>(sink);
    writers.push_back(rt.spawn(streaming::run_video_track_writer(tx.subscribe(), sink,
                                                                 {streaming::make_flag(true), nullptr},
                                                                 streaming::make_flag(), gpu_pipeline::VideoCodec::H264)));
  }
  auto key = std::make_shared<capture_receiver::EncodedFrame>();
  key->data = bench::access_unit(static_cast<std::size_t>(state.range(2)));
  key->is_keyframe = true;
  auto delta = std::make_shared<capture_receiver::EncodedFrame>(*key);
  delta->is_keyframe = false;
  // Every viewer has taken frame n once each of its sinks holds n frames' packets.
  std::uint64_t frames = 0, per_frame = 0;
  auto send = [&](const streaming::VideoFrame& f) {
    (void)tx.send(f);
    ++frames;
    if (!per_frame) {
      // The first frame tells how many packets a frame makes.
      while (vs[0]->counting->written.load() == 0) std::this_thread::yield();
      vs[0]->sink.wait(vs[0]->counting->written.load());
      per_frame = vs[0]->counting->written.load();
    }
    for (auto& v : vs) v->sink.wait(frames * per_frame);
  };
  send(key);
  for (int i = 0; i < 30; ++i) send(delta);
  bench::ProcessCpu cpu;
  for (auto _ : state) send(delta);
  cpu.report(state, double(state.iterations()) * double(viewers), "viewer_frame", true);
  for (auto& w : writers) w.abort();
}
// The 20 Mbit/s, 60 fps frame of 42 kB and a 200 kB key frame; 1 and 4 viewers.
BENCHMARK(BM_VideoSendPathPerViewer)
    ->ArgNames({"copy", "viewers", "bytes"})
    ->ArgsProduct({{1, 0}, {1, 4}, {42000, 200000}})
    ->UseRealTime();

}  // namespace
