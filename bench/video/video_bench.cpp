// The GameStream video plug-in driven as the app drives it: one access unit at a time through
// the channel, from submit to publish, a render-thread stand-in pulling every frame. Whole-process
// CPU per frame, and the plug-in's own queue, decode and pull times as percentiles.
//   VELMORA_VIDEO_STREAM=<Annex-B H.264 file>  (bench/video/run.sh makes a 1080p60 one)
//   VELMORA_GS_SOFTWARE_DECODER=1 for the decoder's path on FFmpeg; unset: the CPU fallback here.
//   VELMORA_VIDEO_BENCH_NATIVE=<libvelmora_native.so> another build of the library (a baseline).
#include <QEventLoop>
#include <QGuiApplication>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "gamestream_video_plugin.h"
#include "gpu_video.h"
#include "process_cpu.h"
#include "method_channel.h"
#include "texture_registrar.h"
#include "built_paths.h"

namespace {

using app::MethodChannel;
using app::MethodReply;

// Waits for the reply without spinning, so the process's CPU is the plug-in's.
MethodReply call(MethodChannel& channel, const QString& method, const QVariant& argument) {
  MethodReply out;
  bool got = false;
  QEventLoop loop;
  channel.invoke(MethodChannel::End::app, method, argument, [&](const MethodReply& r) {
    out = r;
    got = true;
    loop.quit();
  });
  if (!got) loop.exec();
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_SubmitToPublish(benchmark::State& state) {
  const char* path = std::getenv("VELMORA_VIDEO_STREAM");
  if (path == nullptr) {
    state.SkipWithError("VELMORA_VIDEO_STREAM names no stream");
    return;
  }
  std::ifstream f(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(f), {});
  auto units = runner::SplitAccessUnits(bytes.data(), bytes.size(), 1);
  std::vector<QByteArray> data;
  for (auto u : units)
    data.emplace_back(reinterpret_cast<const char*>(bytes.data() + u.offset), static_cast<qsizetype>(u.length));

  QWindow window;
  const char* library = std::getenv("VELMORA_VIDEO_BENCH_NATIVE");
  app::TextureRegistrar textures;
  MethodChannel channel(QString::fromLatin1(app::kGameStreamVideoChannel));
  runner::GameStreamVideoPlugin plugin(textures, channel, &window,
                                       library != nullptr ? library : VELMORA_NATIVE_LIB_PATH);
  auto init = call(channel, "initialize", QVariantMap{{"width", 1920}, {"height", 1080}, {"fps", 60}});
  if (!init.ok()) {
    state.SkipWithError(init.message.toStdString().c_str());
    return;
  }
  auto source = textures.source(init.value.toMap().value("textureId").toLongLong());
  std::atomic<bool> stop{false};
  std::thread puller([&] {
    while (!stop) {
      auto frame = source->obtain();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::vector<double> queue, decode, pull, total;
  std::int64_t index = 0, frames = 0, pictures = 0;
  bench::ProcessCpu cpu;
  for (auto _ : state) {
    for (std::size_t i = 0; i < data.size(); ++i, ++index) {
      bool key =
          runner::InspectAnnexB(reinterpret_cast<const std::uint8_t*>(data[i].constData()), data[i].size(), 1).idr;
      auto r = call(channel, "submit",
                    QVariantMap{{"codec", "h264"},
                                {"data", data[i]},
                                {"frameIndex", QVariant::fromValue<qint64>(index % 4294967296LL)},
                                {"isKeyframe", key},
                                {"fps", 60}});
      if (!r.ok()) {
        state.SkipWithError(r.message.toStdString().c_str());
        break;
      }
      auto m = r.value.toMap();
      queue.push_back(m.value("queueUs").toDouble());
      decode.push_back(m.value("decodeUs").toDouble());
      total.push_back(m.value("nativeTotalUs").toDouble());
      if (m.value("publishToTexturePullUs").toLongLong() >= 0)
        pull.push_back(m.value("publishToTexturePullUs").toDouble());
      if (m.value("gpuSurface").toBool()) ++pictures;
      ++frames;
    }
  }
  cpu.report(state, static_cast<double>(frames));
  stop = true;
  puller.join();
  // The work was real: a picture for every unit, the last one the stream's size and not blank.
  auto last = source->obtain();
  bool varied = false;
  if (last && last->width == 1920 && last->height == 1080)
    for (int y = 0; y < last->height && !varied; y += 7)
      varied = std::memcmp(last->bgra, last->bgra + static_cast<std::ptrdiff_t>(y) * last->stride, 1920 * 4) != 0;
  if (pictures != frames || !varied) state.SkipWithError("the plug-in published no real pictures");
  state.counters["queue_us_p50"] = percentile(queue, 0.5);
  state.counters["queue_us_p99"] = percentile(queue, 0.99);
  state.counters["decode_us_p50"] = percentile(decode, 0.5);
  state.counters["decode_us_p99"] = percentile(decode, 0.99);
  state.counters["native_total_us_p50"] = percentile(total, 0.5);
  state.counters["pull_us_p50"] = percentile(pull, 0.5);
  state.counters["pull_us_p99"] = percentile(pull, 0.99);
  state.counters["frames"] = static_cast<double>(frames);
  call(channel, "dispose", {});
}
BENCHMARK(BM_SubmitToPublish)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
