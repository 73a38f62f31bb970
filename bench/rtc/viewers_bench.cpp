// The video send path per viewer: one frame broadcast to each viewer's video writer, which writes
// it to the viewer's own track, whose packets go through an appsrc into a fakesink. The writer as
// it is (the shared frame handed to the track) beside the writer as it was (a copy of the access
// unit per viewer first), with 1 and 4 viewers, in one run, a frame to each in turn. Per viewer
// and frame: wall time until every viewer's packets are through, and the copy's own time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "send_path.h"
#include "viewer_media/track_writers.h"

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
  std::shared_ptr<TrackLocalStaticSample> track = std::make_shared<TrackLocalStaticSample>(
      RtpCodecCapability{kMimeTypeH264, 90000, 0, "packetization-mode=1", {}}, "video", "screen");
  Viewer() {
    counting->next = sink.sink;
    track->core()->head->bind(counting, 125, 1234);
  }
  ~Viewer() { track->core()->head->unbind(); }
};

// One writer per viewer on a broadcast of its own, as a viewer set has it.
struct ViewerSet {
  streaming::VideoFrames tx = runtime::broadcast::channel<streaming::VideoFrame>(streaming::kVideoFramesCapacity).first;
  std::vector<std::unique_ptr<Viewer>> viewers;
  std::vector<runtime::JoinHandle<void>> writers;
  std::uint64_t frames = 0, per_frame = 0;
  double us = 0;
  ViewerSet(runtime::Runtime& rt, std::size_t n, bool copy) {
    for (std::size_t i = 0; i < n; ++i) {
      auto& v = viewers.emplace_back(std::make_unique<Viewer>());
      std::shared_ptr<streaming::SampleSink> sink = streaming::track_sink(v->track);
      if (copy) sink = std::make_shared<CopyingSink>(sink);
      writers.push_back(
          rt.spawn(streaming::run_video_track_writer(tx.subscribe(), sink, {streaming::make_flag(true), nullptr},
                                                     streaming::make_flag(), gpu_pipeline::VideoCodec::H264)));
    }
  }
  ~ViewerSet() {
    for (auto& w : writers) w.abort();
  }
  // Until every viewer's sink holds the frame's packets.
  void send(const streaming::VideoFrame& f, bool timed) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)tx.send(f);
    ++frames;
    if (!per_frame) {
      // The first frame tells how many packets a frame makes.
      while (viewers[0]->counting->written.load() == 0) std::this_thread::yield();
      viewers[0]->sink.wait(viewers[0]->counting->written.load());
      per_frame = viewers[0]->counting->written.load();
    }
    for (auto& v : viewers) v->sink.wait(frames * per_frame);
    if (timed) us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
};

// The writers as they were and as they are, side by side in one run, a frame to each in turn.
void BM_VideoSendPathPerViewer(benchmark::State& state) {
  const auto viewers = static_cast<std::size_t>(state.range(0));
  detail::ensure_gst();
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
  ViewerSet before(rt, viewers, true), now(rt, viewers, false);
  auto key = std::make_shared<capture_receiver::EncodedFrame>();
  const auto unit = bench::access_unit(static_cast<std::size_t>(state.range(1)));
  key->data.assign(unit.begin(), unit.end());
  key->is_keyframe = true;
  auto delta = std::make_shared<capture_receiver::EncodedFrame>(*key);
  delta->is_keyframe = false;
  for (auto* set : {&before, &now}) {
    set->send(key, false);
    for (int i = 0; i < 30; ++i) set->send(delta, false);
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    (n % 2 ? now : before).send(delta, true);
    (n % 2 ? before : now).send(delta, true);
    ++n;
  }
  const double per = double(n) * double(viewers);
  state.counters["wall_us_per_viewer_frame_before"] = before.us / per;
  state.counters["wall_us_per_viewer_frame_now"] = now.us / per;
  state.counters["saved_us_per_viewer_frame"] = (before.us - now.us) / per;
  // What the removed copy itself takes: one copy of the unit into a fresh vector.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> copy(delta->data.begin(), delta->data.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["copy_us"] =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 200;
}
// The 20 Mbit/s, 60 fps frame of 42 kB and a 200 kB key frame; 1 and 4 viewers.
BENCHMARK(BM_VideoSendPathPerViewer)
    ->ArgNames({"viewers", "bytes"})
    ->ArgsProduct({{1, 4}, {42000, 200000}})
    ->UseRealTime();

}  // namespace
