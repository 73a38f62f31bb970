// The host's audio path per second of audio: the data callback's conversion into chunks of
// 10 ms, the audio task's framing into 20 ms stereo frames and the Opus encode, run as the real
// task on the run time. Reported per second of audio: wall time (the benchmark's time) and the
// whole process's CPU time (getrusage, all threads), as counters.
//
// The PCM is s16le 48 kHz stereo from VELMORA_BENCH_PCM (run.sh hands ffmpeg the same file),
// else ten seconds of a made-up signal.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>

#include "audio_capture/audio_capture.h"
#include "audio_capture/opus.h"
#include "host_core/audio_task.h"
#include "logging/setup.h"
#include "runtime/runtime.h"

namespace {

constexpr int kChunkFrames = 480;  // 10 ms, the loopback's buffer
constexpr int kChunksPerSecond = 100;

const std::vector<std::int16_t>& pcm() {
  static const std::vector<std::int16_t> data = [] {
    std::vector<std::int16_t> v;
    if (const char* path = std::getenv("VELMORA_BENCH_PCM"); path && *path) {
      std::ifstream f(path, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      v.resize(bytes.size() / 2);
      std::memcpy(v.data(), bytes.data(), v.size() * 2);
    }
    if (v.size() < 2 * 48000) {
      // Two tones and some noise: something for the encoder to work on.
      std::mt19937 rng(7);
      std::normal_distribution<double> noise(0, 0.02);
      v.resize(10 * 48000 * 2);
      for (std::size_t i = 0; i < v.size() / 2; ++i) {
        double t = static_cast<double>(i) / 48000;
        double x = 0.3 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1250 * t);
        v[2 * i] = static_cast<std::int16_t>(32767 * (x + noise(rng)));
        v[2 * i + 1] = static_cast<std::int16_t>(32767 * (x * 0.8 + noise(rng)));
      }
    }
    return v;
  }();
  return data;
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One iteration is one second of audio through the whole path.
void BM_AudioPathPerSecond(benchmark::State& state) {
  static logging::ScopedCapture quiet("error");
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto encoder = audio_capture::OpusEncoder::create();
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  host::AudioOutputs outputs = host::AudioOutputs::create(std::move(*encoder));
  const auto& src = pcm();
  const std::size_t chunk_samples = kChunkFrames * 2;
  const std::size_t chunks_in_src = src.size() / chunk_samples;
  std::size_t next = 0;
  std::uint64_t packets = 0;
  const double cpu0 = cpu_seconds();

  for (auto _ : state) {
    auto [tx, rx] = runtime::mpsc::channel<audio_capture::AudioChunk>(audio_capture::kQueueCapacity);
    auto frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    host::AudioTaskInputs in{std::make_shared<std::atomic<bool>>(true),
                             std::make_shared<std::atomic<bool>>(false),
                             std::move(rx),
                             outputs,
                             frames,
                             nullptr};
    auto task = rt.spawn(host::run_audio_task(std::move(in)));
    rt.block_on([&](audio_capture::ChunkSender tx) -> runtime::Task<void> {
      for (int i = 0; i < kChunksPerSecond; ++i, next = (next + 1) % chunks_in_src) {
        std::span<const std::int16_t> buf(src.data() + next * chunk_samples, chunk_samples);
        audio_capture::AudioChunk c{audio_capture::convert_i16(buf), static_cast<std::uint64_t>(i) * 10000, 48000, 2};
        (void)co_await tx.send(std::move(c));
      }
    }(std::move(tx)));
    (void)rt.block_on(task.join());
    packets += frames->load();
  }
  const double cpu = cpu_seconds() - cpu0;
  state.counters["cpu_ms_per_audio_s"] = benchmark::Counter(cpu * 1000 / static_cast<double>(state.iterations()));
  state.counters["packets_per_audio_s"] =
      benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AudioPathPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts alone, per second of audio: the float conversion of the data callback, and the
// encoder on 50 frames of 20 ms.
void BM_ConvertF32PerSecond(benchmark::State& state) {
  std::vector<float> buf(kChunkFrames * 2);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerSecond; ++i) benchmark::DoNotOptimize(audio_capture::convert_f32(buf));
  }
}
BENCHMARK(BM_ConvertF32PerSecond)->Unit(benchmark::kMicrosecond);

void BM_OpusEncodePerSecond(benchmark::State& state) {
  auto enc = audio_capture::OpusEncoder::create();
  if (!enc) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  const auto& src = pcm();
  std::vector<std::uint8_t> out(4000);
  std::size_t at = 0;
  for (auto _ : state) {
    for (int f = 0; f < 50; ++f) {
      if (at + 1920 > src.size()) at = 0;
      benchmark::DoNotOptimize((*enc)->encode(src.data() + at, 960, out.data(), 4000));
      at += 1920;
    }
  }
}
BENCHMARK(BM_OpusEncodePerSecond)->Unit(benchmark::kMillisecond);

}  // namespace
