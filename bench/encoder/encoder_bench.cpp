// Encode time per 1920x1080 NV12 frame for each encoder as configured for streaming.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "encoder/encoder.h"
#include "gpu_pipeline/encoder_discovery.h"

namespace {

using gpu_pipeline::VideoCodec;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr int kFrames = 8;

// A few pictures of a scrolling gradient with light noise, made once.
struct Pictures {
  std::vector<std::vector<std::uint8_t>> y, uv;
  Pictures() {
    std::uint32_t s = 0x9E3779B9;
    for (int i = 0; i < kFrames; ++i) {
      std::vector<std::uint8_t> py(std::size_t(kW) * kH), puv(std::size_t(kW) * kH / 2);
      for (std::uint32_t r = 0; r < kH; ++r) {
        for (std::uint32_t c = 0; c < kW; ++c) {
          s ^= s << 13;
          s ^= s >> 17;
          s ^= s << 5;
          py[std::size_t(r) * kW + c] = std::uint8_t(((c + r + i * 8) >> 2) + (s & 7));
        }
      }
      for (std::size_t k = 0; k < puv.size(); ++k) puv[k] = std::uint8_t(128 + ((k + i) & 15) - 8);
      y.push_back(std::move(py));
      uv.push_back(std::move(puv));
    }
  }
  encoder::Nv12Frame frame(int i) const {
    return {y[i].data(), kW, uv[i].data(), kW, kW, kH};
  }
};

void BM_Encode1080p(benchmark::State& state) {
  static const Pictures pictures;
  const auto codec = VideoCodec(state.range(0));
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, kW, kH, 60, 20000, codec);
  if (!enc.ok()) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  state.SetLabel(enc->name);
  std::uint64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = enc->encode(pictures.frame(int(n % kFrames)), n * 16'667);
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    if (*out) bytes += (*out)->data.size();
    ++n;
  }
  state.counters["kB/frame"] = benchmark::Counter(double(bytes) / 1000.0 / double(n ? n : 1));
}

// Every frame forced to a key frame: what a recovery request costs (SVT-AV1 reopens).
void BM_ForcedKeyFrame1080p(benchmark::State& state) {
  static const Pictures pictures;
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, kW, kH, 60, 20000, VideoCodec(state.range(0)));
  if (!enc.ok()) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  state.SetLabel(enc->name);
  std::uint64_t n = 0;
  for (auto _ : state) {
    (void)enc->request_key_frame();
    auto out = enc->encode(pictures.frame(int(n % kFrames)), n * 16'667);
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    ++n;
  }
}
BENCHMARK(BM_ForcedKeyFrame1080p)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// 0 H.264 (libx264 ultrafast, zerolatency), 1 HEVC (libx265 ultrafast, zerolatency),
// 2 AV1 (libsvtav1 preset 12, low delay).
BENCHMARK(BM_Encode1080p)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
