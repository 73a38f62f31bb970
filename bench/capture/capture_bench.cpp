// Capture + convert + encode per frame at 1920x1080 with software H.264, on an Xvfb display:
// VELMORA_BENCH_DISPLAY when set (run.sh compares with ffmpeg's x11grab there), else a private one.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "gpu_pipeline/gpu_pipeline.h"
#include "gpu_pipeline/nv12_converter.h"
#include "logging/setup.h"
#include "xvfb.h"

namespace {

struct Screen {
  std::unique_ptr<capture_testing::Xvfb> own;
  std::string display;
  std::string error;
  Screen() {
    if (const char* d = std::getenv("VELMORA_BENCH_DISPLAY"); d && *d) {
      display = d;
    } else {
      auto x = capture_testing::Xvfb::start(1920, 1080);
      if (!x.ok()) {
        error = x.error();
        return;
      }
      own = std::move(*x);
      display = own->display();
    }
    auto painted = capture_testing::paint_root_noise(display);
    if (!painted.ok()) error = painted.error();
  }
};

Screen& screen() {
  static Screen s;
  return s;
}

// One pass of the real pipeline per iteration: grab the whole screen with MIT-SHM, read the
// pointer, convert BGRX to NV12 and encode with the machine's H.264 encoder.
void BM_CaptureConvertEncode1080p(benchmark::State& state) {
  static logging::ScopedCapture quiet("error");
  auto& s = screen();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  gpu_pipeline::PipelineEnv env;
  env.display = s.display;
  env.encoder_factory = gpu_pipeline::system_encoder_factory();
  env.refresh = std::make_shared<std::atomic<bool>>(false);
  gpu_pipeline::PipelineOptions o;
  o.fps = 60;
  o.bitrate_kbps = 20000;
  auto p = gpu_pipeline::create_pipeline(o, env);
  if (!p.ok() || !(*p)->test_desktop_access().ok()) {
    state.SkipWithError(p.ok() ? "access test failed" : p.error().c_str());
    return;
  }
  state.SetLabel((*p)->encoder().name);
  std::size_t bytes = 0, units = 0;
  for (auto _ : state) {
    env.refresh->store(true);  // grab even though the screen did not change
    auto out = (*p)->acquire_frame(false, 0);
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    if (*out) {
      bytes += (*out)->data.size();
      ++units;
    }
  }
  state.counters["kB/frame"] = benchmark::Counter(double(bytes) / 1000.0 / double(units ? units : 1));
}
BENCHMARK(BM_CaptureConvertEncode1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The conversion step alone.
void BM_ConvertBgraToNv12_1080p(benchmark::State& state) {
  auto conv = gpu_pipeline::Nv12Converter::create(1920, 1080, 1920, 1080);
  if (!conv.ok()) {
    state.SkipWithError(conv.error().c_str());
    return;
  }
  std::vector<std::uint8_t> bgra(1920 * 1080 * 4);
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = std::uint8_t(i * 2654435761u >> 24);
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_NV12;
  f->width = 1920;
  f->height = 1080;
  av_frame_get_buffer(f, 0);
  for (auto _ : state) benchmark::DoNotOptimize(conv->convert(bgra.data(), 7680, f).ok());
  av_frame_free(&f);
}
BENCHMARK(BM_ConvertBgraToNv12_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
