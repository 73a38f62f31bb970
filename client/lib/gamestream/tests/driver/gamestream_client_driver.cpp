// The GameStream client session against a real host, for tests/e2e: launches over pinned TLS,
// writes the access units it gets to a file, plays audio through the native library, types a
// text on the route, then disconnects. One JSON object a line on stdout.
//
//   velmora_gamestream_client_driver HOST PORT PIN VIEWER_ID HOST_ID TOKEN EXPIRES_MS OUT TEXT [FRAMES]
//
// With FRAMES (a host of the test's own) it waits for that many frames, then sends the route's
// sample inputs instead of TEXT, waits out the control retransmissions and reports the counters.
//
// VELMORA_DRIVER_STREAM=WxH@FPS asks for that stream (default 640x480@30). VELMORA_DRIVER_WATCH=S
// reports, every 100 ms for S seconds after connecting, {"t": seconds since connected, "frames":
// access units so far, "changed": those above 1,000 bytes (a picture that changed, not a repeat)}.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "clock.h"
#include "gamestream_audio_adapter.h"
#include "gamestream_client_session.h"
#include "native_bridge.h"

using namespace app;

namespace {
void say(const QJsonObject& o) {
  std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);
}

Future<void> run(QStringList a, NativeBridge& bridge, Clock& clock) {
  if (auto why = bridge.initialize()) say({{"native", *why}});
  auto session = std::make_shared<GameStreamSessionNotifier>(a[0], bridge, clock);
  auto out = std::make_shared<QFile>(a[7]);
  out->open(QIODevice::WriteOnly);
  auto frames = std::make_shared<int>(0);
  auto keys = std::make_shared<int>(0);
  auto changed = std::make_shared<int>(0);
  int width = 640, height = 480, fps = 30;
  if (const char* v = std::getenv("VELMORA_DRIVER_STREAM"))
    if (std::sscanf(v, "%dx%d@%d", &width, &height, &fps) != 3) width = 640, height = 480, fps = 30;
  if (base::Status set = session->setAuthenticatedEndpoint(a[2], false, a[6].toLongLong(), a[4], a[1].toInt(), a[5],
                                                           std::nullopt, a[3]);
      !set.ok()) {
    say({{"connected", false}, {"error", QString::fromStdString(set.error())}});
    co_return;
  }
  base::Status configured = session->configureVideoDecoder(
      [out, frames, keys, changed](const GsVideoFrame& f) {
        out->write(reinterpret_cast<const char*>(f.data->data()), static_cast<qint64>(f.data->size()));
        ++*frames;
        if (f.keyFrame) ++*keys;
        if (f.data->size() > 1000) ++*changed;
      },
      {"h264"});
  if (!configured.ok()) {
    say({{"connected", false}, {"error", QString::fromStdString(configured.error())}});
    co_return;
  }
  auto connecting = session->connect(8000, 8000, "h264", false, fps, height, width);
  bool ok = co_await connecting;
  say({{"connected", ok}, {"error", session->state().errorMessage}, {"receiver", session->hasReceiver()}});
  if (!ok) co_return;
  if (const char* w = std::getenv("VELMORA_DRIVER_WATCH")) {
    const std::int64_t start = clock.nowMs(), until = start + std::atoi(w) * 1000LL;
    while (clock.nowMs() < until) {
      auto wait = delay(clock, 100);
      co_await wait;
      say({{"t", static_cast<double>(clock.nowMs() - start) / 1000.0}, {"frames", *frames}, {"changed", *changed}});
    }
  }

  GameStreamAudioCallbacks cb;
  auto played = std::make_shared<bool>(false);
  cb.firstPacketPlayed = [played] { *played = true; };
  auto audio = std::make_shared<GameStreamSessionAudioAdapter>(
      clock, std::make_shared<NativeGameStreamAudioBackend>(bridge), cb);
  std::weak_ptr<GameStreamSessionNotifier> weak = session;
  bool audioOk = false;
  // A host of the test's own plays audio only when asked (the native start needs PulseAudio).
  if (a.size() <= 9 || (a.size() > 10 && a[10] == "audio")) {
    auto audioReady = audio->initialize(
        [weak](GameStreamFrameSink s) {
          if (auto x = weak.lock()) return x->configureAudioDecoder(std::move(s));
          return base::ok();
        },
        [weak] {
          if (auto x = weak.lock()) x->clearAudioDecoder();
        });
    audioOk = co_await audioReady;
  }
  say({{"audio", audioOk}});

  const int wanted = a.size() > 9 ? a[9].toInt() : 60;
  for (int i = 0; i < 100 && *frames < wanted; ++i) {
    auto wait = delay(clock, 100);
    co_await wait;
  }
  say({{"frames", *frames}, {"keyFrames", *keys}, {"audioPlayed", *played}});
  if (a.size() > 9) {
    session->sendInput(GsInputType::keyDown, {{"keyCode", 0x1E}, {"modifiers", 0}});
    session->sendInput(GsInputType::keyUp, {{"keyCode", 0x1E}, {"modifiers", 0}});
    session->sendInput(GsInputType::mouseAbsolute, {{"x", 32768}, {"y", 32768}});
    session->sendInput(GsInputType::text, {{"text", QString(5000, 'x')}});
    session->sendInput(GsInputType::text, {{"text", QString(4095, 'x') + QString::fromUtf8("\xe2\x82\xac")}});
  } else {
    session->sendInput(GsInputType::text, {{"text", a[8]}});
  }
  auto settle = delay(clock, 3000);
  co_await settle;
  const auto& c = session->counters();
  say({{"decryptionFailures", static_cast<double>(c.videoDecryptionFailures)},
       {"fecRecoveries", static_cast<double>(c.fecRecoveries)},
       {"lost", static_cast<double>(c.lostPackets)}});
  out->flush();
  auto d = audio->dispose();
  co_await d;
  auto gone = session->disconnect();
  co_await gone;
  say({{"disconnected", true}, {"frames", *frames}});
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  if (args.size() < 9 || args.size() > 11) {
    std::fprintf(stderr, "usage: HOST PORT PIN VIEWER_ID HOST_ID TOKEN EXPIRES_MS OUT TEXT [FRAMES [audio]]\n");
    return 2;
  }
  NativeBridge bridge;
  Clock clock;
  auto done = run(args, bridge, clock);
  done.then([&] { app.quit(); });
  return app.exec();
}
