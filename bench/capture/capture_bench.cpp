// Capture + convert + encode per frame at 1920x1080 with software H.264 (a full grab forced on a
// still screen), and the rate the capture thread keeps at 15, 30 and 60 frames a second, on an Xvfb
// display: VELMORA_BENCH_DISPLAY when set, else a private one. The comparison with ffmpeg's x11grab
// on a changing screen is run.sh with frame_bench. Also the host's read of helper frame records,
// with the payload buffer zero-filled first (as before) and not (as now), side by side.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/default_init.h"
#include "capture_helper/frame_record.h"
#include "direct_capture/capture_backend.h"
#include "direct_capture/direct_capture.h"
#include "gpu_pipeline/codec_probe.h"
#include "gpu_pipeline/gpu_pipeline.h"
#include "gpu_pipeline/nv12_converter.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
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

// The whole capture thread at a configured rate: frames delivered per second of wall time, and
// how far that falls short of the rate asked for.
void BM_DirectCaptureRate1080p(benchmark::State& state) {
  static logging::ScopedCapture quiet("error");
  auto& s = screen();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto fps = static_cast<std::uint32_t>(state.range(0));
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::size_t frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    direct_capture::DirectCapture capture(gpu_pipeline::system_encoders());
    const std::string display = s.display;
    capture.backend_factory = [display] {
      return direct_capture::make_x11_backend(gpu_pipeline::system_encoders(), display);
    };
    capture.bitrate_kbps->store(8000);
    capture.fps->store(fps);
    auto rx = capture.start(fps);
    if (!rx.ok()) {
      state.SkipWithError(rx.error().c_str());
      break;
    }
    // The first second settles the encoder; the next three are counted.
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1) && rt.block_on(rx->recv())) {
    }
    const auto t1 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t1 < std::chrono::seconds(3) && rt.block_on(rx->recv())) ++frames;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    capture.stop();
    while (rt.block_on(rx->recv())) {
    }
  }
  const double rate = seconds > 0 ? double(frames) / seconds : 0;
  state.counters["fps"] = rate;
  state.counters["of_asked"] = rate / double(fps);
}
BENCHMARK(BM_DirectCaptureRate1080p)->Arg(15)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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


bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t got = ::recv(fd, p, n, MSG_WAITALL);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Helper frame records of range(0) bytes over a local stream socket, read as the frame reader
// does: the header, then the payload into a fresh buffer of the item. range(1): 0 zero-fills
// that buffer first (std::vector), 1 does not (base::ByteBuffer, the reader's now).
template <class Buffer>
void read_records(benchmark::State& state, std::size_t payload) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  int size = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  capture_helper::FrameHeader h;
  h.payload_len = static_cast<std::uint32_t>(payload);
  const auto head = capture_helper::encode_frame_header(h);
  std::vector<std::uint8_t> record(head.begin(), head.end());
  record.resize(head.size() + payload, 0x5a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load()) {
      const std::uint8_t* p = record.data();
      std::size_t left = record.size();
      while (left) {
        const ssize_t n = ::send(fds[0], p, left, MSG_NOSIGNAL);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  });
  std::array<std::uint8_t, capture_helper::kFrameHeaderSize> raw{};
  for (auto _ : state) {
    if (!read_all(fds[1], raw.data(), raw.size())) break;
    const auto got = capture_helper::decode_frame_header(raw);
    Buffer data;
    data.resize(got.payload_len);
    if (!read_all(fds[1], data.data(), data.size())) break;
    benchmark::DoNotOptimize(data.data());
  }
  done = true;
  ::shutdown(fds[1], SHUT_RDWR);
  ::close(fds[1]);
  writer.join();
  ::close(fds[0]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload));
}

void BM_ReadFrameRecords(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  if (state.range(1) == 0)
    read_records<std::vector<std::uint8_t>>(state, payload);
  else
    read_records<base::ByteBuffer>(state, payload);
}
BENCHMARK(BM_ReadFrameRecords)
    ->ArgNames({"payload", "no_zero_fill"})
    ->Args({32 << 10, 0})
    ->Args({32 << 10, 1})
    ->Args({512 << 10, 0})
    ->Args({512 << 10, 1})
    ->Args({4 << 20, 0})
    ->Args({4 << 20, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
