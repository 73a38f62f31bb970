// The software encoders as configured for streaming, on a moving test pattern (ffmpeg's testsrc2:
// colour bars, a moving gradient and a frame counter) at 720p, 1080p and 1440p.
//
// Every case reports wall time and whole-process CPU per frame (all encoder threads), the frames
// the encoder holds between input and output, and checks that ffprobe decodes what came out. The
// reference is the ffmpeg program encoding the same raw frames with the same encoder settings
// (read from the opened context); its figures per frame once started (a run of a quarter of the
// frames subtracted from the full run, so that its start-up counts on neither side) and our ratio
// to them are printed in the same row.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "../common/process_cpu.h"
#include "encoder/encoder.h"
#include "gpu_pipeline/encoder_config.h"
#include "gpu_pipeline/encoder_discovery.h"

namespace {

namespace fs = std::filesystem;
using gpu_pipeline::VideoCodec;

constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kKbps = 20000;
constexpr int kClipFrames = 30;    // the pattern loops every half second
constexpr int kTimedFrames = 240;  // four seconds of video per case

fs::path g_dir;  // removed at exit by clean_up below

const fs::path& work_dir() {
  if (g_dir.empty()) {
    g_dir = fs::temp_directory_path() / ("velmora_encoder_bench_" + std::to_string(getpid()));
    fs::create_directories(g_dir);
  }
  return g_dir;
}

struct ChildRun {
  int status = -1;
  double cpu_ms = 0;  // the child's user + system time, all its threads
  double wall_ms = 0;
  std::string out;  // standard output
};

// Runs argv (no shell) and waits for it.
ChildRun run(const std::vector<std::string>& argv) {
  ChildRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, std::size_t(n));
  close(fds[0]);
  rusage ru{};
  if (pid > 0) wait4(pid, &r.status, 0, &ru);
  r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const auto tv = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  r.cpu_ms = tv(ru.ru_utime) + tv(ru.ru_stime);
  return r;
}

// Raw NV12 frames of the test pattern, made by ffmpeg once per size and kept in a file for the
// reference run.
struct Clip {
  std::uint32_t w = 0, h = 0;
  fs::path file;
  std::vector<std::uint8_t> bytes;
  std::size_t frame_size() const { return std::size_t(w) * h * 3 / 2; }
  encoder::Nv12Frame frame(int i) const {
    const std::uint8_t* y = bytes.data() + frame_size() * std::size_t(i % kClipFrames);
    return {y, std::ptrdiff_t(w), y + std::size_t(w) * h, std::ptrdiff_t(w), w, h};
  }
};

const Clip* clip(std::uint32_t w, std::uint32_t h) {
  static std::map<std::uint32_t, std::unique_ptr<Clip>> clips;
  auto& c = clips[h];
  if (c) return c->bytes.empty() ? nullptr : c.get();
  c = std::make_unique<Clip>();
  c->w = w;
  c->h = h;
  c->file = work_dir() / ("testsrc2_" + std::to_string(h) + "p.nv12");
  run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
       "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=60", "-frames:v",
       std::to_string(kClipFrames), "-pix_fmt", "nv12", "-f", "rawvideo", c->file.string()});
  std::ifstream in(c->file, std::ios::binary);
  c->bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (c->bytes.size() != c->frame_size() * kClipFrames) c->bytes.clear();
  return c->bytes.empty() ? nullptr : c.get();
}

const char* raw_format(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "h264";
    case VideoCodec::H265: return "hevc";
    default: return "obu";
  }
}

// Frames ffprobe decodes in an elementary stream; -1 when it cannot read it.
long decoded_frames(const fs::path& file, VideoCodec codec) {
  auto r = run({"ffprobe", "-v", "error", "-f", raw_format(codec), "-count_frames", "-select_streams", "v:0",
                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
  if (r.status != 0) return -1;
  try {
    return std::stol(r.out);
  } catch (...) {
    return -1;
  }
}

// The ffmpeg program with the opened encoder's settings, on the same raw frames.
struct Reference {
  bool ok = false;
  double cpu_ms = 0, wall_ms = 0;
  std::uintmax_t bytes = 0;
  long decoded = -1;
};

Reference run_reference(const Clip& c, const encoder::ContextSettings& s, VideoCodec codec, int frames) {
  Reference ref;
  const fs::path out = work_dir() / (std::string("reference.") + raw_format(codec));
  std::vector<std::string> argv = {"ffmpeg",       "-hide_banner",
                                   "-loglevel",    "error",
                                   "-nostdin",     "-y",
                                   "-f",           "rawvideo",
                                   "-pix_fmt",     "nv12",
                                   "-s",           std::to_string(c.w) + "x" + std::to_string(c.h),
                                   "-r",           std::to_string(kFps),
                                   "-stream_loop", "-1",
                                   "-i",           c.file.string(),
                                   "-frames:v",    std::to_string(frames),
                                   "-c:v",         s.codec ? s.codec->name : "libx264"};
  for (const auto& [k, v] : s.options) {
    argv.push_back("-" + k);
    argv.push_back(v);
  }
  for (const char* a :
       {"-bf", "0", "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"})
    argv.emplace_back(a);
  argv.insert(argv.end(), {"-b:v", std::to_string(s.bit_rate), "-maxrate", std::to_string(s.max_rate), "-bufsize",
                           std::to_string(s.buffer_size), "-g", std::to_string(s.gop_size), "-threads",
                           std::to_string(s.threads), "-f", raw_format(codec), out.string()});
  auto r = run(argv);
  if (r.status != 0) return ref;
  ref.ok = true;
  ref.cpu_ms = r.cpu_ms;
  ref.wall_ms = r.wall_ms;
  std::error_code ec;
  ref.bytes = fs::file_size(out, ec);
  ref.decoded = decoded_frames(out, codec);
  return ref;
}

std::uint32_t width_for(std::uint32_t h) { return h * 16 / 9; }

// Encodes kTimedFrames of the clip; `threads` >= 0 reopens the encoder with that many slice
// threads (0: libavcodec's default) in place of the chosen count.
void encode_case(benchmark::State& state, VideoCodec codec, std::uint32_t h, int threads, bool with_reference) {
  const std::uint32_t w = width_for(h);
  const Clip* c = clip(w, h);
  if (!c) {
    state.SkipWithError("ffmpeg could not make the test pattern");
    return;
  }
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, w, h, kFps, kKbps, codec);
  if (!enc.ok()) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  if (threads >= 0) {
    enc->transform->settings.threads = threads;
    if (!encoder::open_context(*enc->transform).ok()) {
      state.SkipWithError("reopening with another thread count failed");
      return;
    }
  }
  const encoder::ContextSettings settings = enc->transform->settings;
  state.SetLabel(std::string(settings.codec ? settings.codec->name : "?") +
                 " threads=" + std::to_string(settings.threads));

  std::vector<std::uint8_t> stream;
  std::int64_t sent = 0, out = 0;
  std::int64_t held_first = -1, held_steady = 0;
  bench::ProcessCpu cpu;
  for (auto _ : state) {
    auto r = enc->encode(c->frame(int(sent)), std::uint64_t(sent) * 1'000'000 / kFps);
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    ++sent;
    if (*r) {
      ++out;
      stream.insert(stream.end(), (*r)->data.begin(), (*r)->data.end());
      if (held_first < 0) held_first = sent - 1;
    }
    if (sent > kTimedFrames / 2) held_steady = std::max(held_steady, sent - out);
  }
  cpu.report(state, double(sent));
  const double ours_cpu_ms = cpu.cpu_ms(), ours_wall_ms = cpu.wall_ms();
  for (;;) {
    auto r = enc->drain_output();
    if (!r.ok() || !*r) break;
    stream.insert(stream.end(), (*r)->data.begin(), (*r)->data.end());
    ++out;
  }
  *enc = encoder::FfmpegEncoder("", nullptr, {}, false, codec);  // closes the stream

  const fs::path file = work_dir() / (std::string("ours.") + raw_format(codec));
  {
    std::ofstream os(file, std::ios::binary);
    os.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  }
  const long decoded = decoded_frames(file, codec);
  state.counters["frames_held_first"] = double(held_first);
  state.counters["frames_held_steady"] = double(held_steady);
  state.counters["latency_ms"] = double(held_steady) * 1000.0 / kFps;
  state.counters["kB_per_frame"] = double(stream.size()) / 1000.0 / double(sent ? sent : 1);
  // What the encoder still held when it was closed is not in the stream.
  state.counters["decoded_ok"] = decoded == out ? 1 : 0;
  if (decoded != out) {
    state.SkipWithError(
        ("ffprobe decoded " + std::to_string(decoded) + " of " + std::to_string(out) + " frames").c_str());
    return;
  }

  if (!with_reference) return;
  const Reference ref = run_reference(*c, settings, codec, int(sent));
  // The same run with a quarter of the frames: the difference is the program's cost per frame
  // once it has started (its start-up, the encoder's opening and its closing are in both), as
  // ours is timed around the encoding loop alone.
  const int quarter = int(sent) / 4;
  const Reference part = run_reference(*c, settings, codec, quarter);
  if (!ref.ok || ref.decoded != sent || !part.ok) {
    state.counters["ref_ok"] = 0;
    return;
  }
  const double n = double(sent), steady_n = double(sent - quarter);
  const double ref_cpu = (ref.cpu_ms - part.cpu_ms) / steady_n, ref_wall = (ref.wall_ms - part.wall_ms) / steady_n;
  state.counters["ref_cpu_ms_per_frame_with_startup"] = ref.cpu_ms / n;
  state.counters["ref_wall_ms_per_frame"] = ref_wall;
  state.counters["ref_cpu_ms_per_frame"] = ref_cpu;
  state.counters["cpu_vs_ffmpeg"] = ref_cpu > 0 ? ours_cpu_ms / n / ref_cpu : 0;
  state.counters["wall_vs_ffmpeg"] = ref_wall > 0 ? ours_wall_ms / n / ref_wall : 0;
  state.counters["size_vs_ffmpeg"] = ref.bytes ? double(stream.size()) / double(ref.bytes) : 0;
}

// Arguments: codec (0 H.264, 1 HEVC, 2 AV1), picture height.
void BM_Encode(benchmark::State& state) {
  encode_case(state, VideoCodec(state.range(0)), std::uint32_t(state.range(1)), -1, true);
}
BENCHMARK(BM_Encode)
    ->ArgsProduct({{0, 1, 2}, {720, 1080, 1440}})
    ->ArgNames({"codec", "height"})
    ->Iterations(kTimedFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// libx264 at 1, 2, 4 and 8 slice threads and libavcodec's default (0): the figures behind
// gpu_pipeline::encoder_threads_for.
void BM_X264Threads(benchmark::State& state) {
  encode_case(state, VideoCodec::H264, std::uint32_t(state.range(0)), int(state.range(1)), false);
}
BENCHMARK(BM_X264Threads)
    ->ArgsProduct({{720, 1080, 1440}, {1, 2, 4, 8, 0}})
    ->ArgNames({"height", "threads"})
    ->Iterations(kTimedFrames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The latency a viewer sees: frames given at the stream's own rate (60 fps), and for each one the
// frames still held when it went in and the time until its access unit came out. Encoders that
// work on several pictures at once in their own threads hold fewer of them at the real rate than
// when fed as fast as they go.
void BM_EncodeLatency(benchmark::State& state) {
  const auto codec = VideoCodec(state.range(0));
  const std::uint32_t h = std::uint32_t(state.range(1)), w = width_for(h);
  const Clip* c = clip(w, h);
  if (!c) {
    state.SkipWithError("ffmpeg could not make the test pattern");
    return;
  }
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, w, h, kFps, kKbps, codec);
  if (!enc.ok()) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  state.SetLabel(std::string(enc->transform->settings.codec->name));
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::microseconds(1'000'000 / kFps);
  std::vector<Clock::time_point> given;
  std::int64_t out = 0, held_first = -1, held_steady = 0;
  double wait_ms_sum = 0;
  std::int64_t waits = 0;
  auto next = Clock::now();
  for (auto _ : state) {
    given.push_back(Clock::now());
    const std::int64_t sent = std::int64_t(given.size());
    auto r = enc->encode(c->frame(int(sent - 1)), std::uint64_t(sent - 1) * 1'000'000 / kFps);
    // Between pictures, whatever the encoder finishes is taken as soon as it is there.
    auto take = [&](std::optional<gpu_pipeline::EncodedOutput>& unit) {
      if (!unit) return false;
      if (held_first < 0) held_first = sent - 1;
      wait_ms_sum += std::chrono::duration<double, std::milli>(Clock::now() - given[std::size_t(out)]).count();
      ++waits;
      ++out;
      return true;
    };
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    take(*r);
    next += interval;
    while (Clock::now() < next) {
      auto d = enc->drain_output();
      if (!d.ok() || !take(*d)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (sent > std::int64_t(state.max_iterations / 2)) held_steady = std::max(held_steady, sent - out);
  }
  state.counters["frames_held_first"] = double(held_first);
  state.counters["frames_held_steady"] = double(held_steady);
  state.counters["ms_to_output"] = waits ? wait_ms_sum / double(waits) : 0;
}
BENCHMARK(BM_EncodeLatency)
    ->ArgsProduct({{0, 1, 2}, {1080}})
    ->ArgNames({"codec", "height"})
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every frame forced to a key frame: what a recovery request costs (SVT-AV1 reopens).
void BM_ForcedKeyFrame1080p(benchmark::State& state) {
  const Clip* c = clip(1920, 1080);
  if (!c) {
    state.SkipWithError("ffmpeg could not make the test pattern");
    return;
  }
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, 1920, 1080, kFps, kKbps, VideoCodec(state.range(0)));
  if (!enc.ok()) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  state.SetLabel(enc->name);
  std::uint64_t n = 0;
  bench::ProcessCpu cpu;
  for (auto _ : state) {
    (void)enc->request_key_frame();
    auto out = enc->encode(c->frame(int(n)), n * 16'667);
    if (!out.ok()) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    ++n;
  }
  cpu.report(state, double(n));
}
BENCHMARK(BM_ForcedKeyFrame1080p)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// With VELMORA_BENCH_DUMP_H264=<file>: 600 frames (ten seconds) of the 1080p60 pattern through
// the host's H.264 encoder as streaming opens it, written there as an elementary stream for the
// viewer's decode bench (bench/media/run.sh): each unit after an access unit delimiter, so that
// the bench cuts the stream where the encoder did.
void BM_DumpHostH264_1080p(benchmark::State& state, const std::string& path) {
  const Clip* c = clip(1920, 1080);
  if (!c) {
    state.SkipWithError("ffmpeg could not make the test pattern");
    return;
  }
  auto enc = gpu_pipeline::create_encoder(encoder::GpuDevice{}, 1920, 1080, kFps, kKbps, VideoCodec::H264);
  if (!enc.ok()) {
    state.SkipWithError(enc.error().c_str());
    return;
  }
  state.SetLabel(enc->name);
  std::ofstream os(path, std::ios::binary | std::ios::trunc);
  const auto write = [&os](const auto& unit) {
    static const char kDelimiter[] = {0, 0, 0, 1, 9, char(0xF0)};
    os.write(kDelimiter, sizeof kDelimiter);
    os.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
  };
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (n = 0; n < 600; ++n) {
      auto out = enc->encode(c->frame(int(n)), n * 1'000'000 / kFps);
      if (!out.ok()) {
        state.SkipWithError(out.error().c_str());
        return;
      }
      if (*out) write((*out)->data);
    }
    for (;;) {
      auto r = enc->drain_output();
      if (!r.ok() || !*r) break;
      write((*r)->data);
    }
  }
}
const bool g_dump_registered = [] {
  if (const char* path = std::getenv("VELMORA_BENCH_DUMP_H264"))
    benchmark::RegisterBenchmark("BM_DumpHostH264_1080p", BM_DumpHostH264_1080p, std::string(path))->Iterations(1);
  return true;
}();

struct CleanUp {
  ~CleanUp() {
    std::error_code ec;
    if (!g_dir.empty()) fs::remove_all(g_dir, ec);
  }
} clean_up;

}  // namespace
