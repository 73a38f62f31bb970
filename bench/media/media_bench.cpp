// The viewer's remote video path on a dumped 1080p60 H.264 stream: each access unit handed to
// the track's pipeline as a received frame, decoded on its thread by FFmpeg's H.264 decoder
// (one thread), published to the latest-picture slot and reported. Per frame: wall time and the
// whole process's CPU time (every thread), as counters. run.sh decodes the same units with
// ffmpeg beside it.
//
// The stream is Annex B with an access unit delimiter before each unit, from VELMORA_BENCH_H264.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/process_cpu.h"
#include "logging/setup.h"
#include "media/video_pipeline.h"

namespace {

std::vector<std::vector<std::uint8_t>> units() {
  std::vector<std::vector<std::uint8_t>> out;
  const char* path = std::getenv("VELMORA_BENCH_H264");
  if (!path || !*path) return out;
  std::ifstream f(path, std::ios::binary);
  const std::vector<std::uint8_t> all{std::istreambuf_iterator<char>(f), {}};
  const std::uint8_t aud[] = {0, 0, 0, 1, 9};
  std::vector<std::size_t> starts;
  for (auto it = all.begin(); (it = std::search(it, all.end(), std::begin(aud), std::end(aud))) != all.end(); ++it)
    starts.push_back(static_cast<std::size_t>(it - all.begin()));
  starts.push_back(all.size());
  for (std::size_t i = 0; i + 1 < starts.size(); ++i)
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                     all.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]));
  return out;
}

// One iteration is the whole stream. The frames are made before the timed part, as the
// connection hands them over; at most a few wait in the ring, as at 60 fps.
void BM_RemoteVideoPath(benchmark::State& state) {
  static logging::ScopedCapture quiet("error");
  static const auto stream = units();
  if (stream.empty()) {
    state.SkipWithError("VELMORA_BENCH_H264 names no H.264 stream with access unit delimiters");
    return;
  }
  double frames = 0, cpu_ms = 0, wall_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<rtc::Frame> received(stream.size());
    for (std::size_t i = 0; i < stream.size(); ++i) {
      received[i].data = stream[i];
      received[i].keyframe = media::contains_keyframe_nal(received[i].data);
      received[i].rtp_timestamp = static_cast<std::uint32_t>(i * 1500);
    }
    media::PictureSlot slot;
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t done = 0;
    std::string implementation;
    media::VideoPipelineOptions options{media::Codec::H264, media::Acceleration::Software, 1, "bench", {}};
    media::VideoPipeline pipeline(options, slot, [&](int, int, const std::string& impl) {
      std::lock_guard g(mu);
      if (implementation.empty()) implementation = impl;
      ++done;
      cv.notify_one();
    });
    state.ResumeTiming();
    const bench::ProcessCpu cpu;
    for (std::size_t i = 0; i < received.size(); ++i) {
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return i < done + 4; });
      }
      pipeline.push(std::move(received[i]));
    }
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done == received.size(); });
    cpu_ms += cpu.cpu_ms();
    wall_ms += cpu.wall_ms();
    frames += static_cast<double>(done);
    state.SetLabel(implementation);
  }
  state.counters["wall_ms_per_frame"] = wall_ms / frames;
  state.counters["cpu_ms_per_frame_all_threads"] = cpu_ms / frames;
  state.counters["cores_busy"] = wall_ms > 0 ? cpu_ms / wall_ms : 0;
}
BENCHMARK(BM_RemoteVideoPath)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
