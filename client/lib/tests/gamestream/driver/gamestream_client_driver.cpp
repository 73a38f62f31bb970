// The GameStream client session against a real host, for tests/e2e: launches over pinned TLS,
// writes the access units it gets to a file, plays audio through the native library, types a
// text on the route, then disconnects. One JSON object a line on stdout.
//
//   velmora_gamestream_client_driver HOST PORT PIN VIEWER_ID HOST_ID TOKEN EXPIRES_MS OUT TEXT
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

#include "services/clock.h"
#include "services/gamestream_audio_adapter.h"
#include "services/gamestream_client_session.h"
#include "services/native_bridge.h"

using namespace app;

namespace {
void say(const QJsonObject& o) {
  std::printf("%s\n", QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
  std::fflush(stdout);
}

Future<void> run(QStringList a) {
  auto& bridge = NativeBridge::instance();
  if (auto why = bridge.initialize()) say({{"native", *why}});
  auto session = std::make_shared<GameStreamSessionNotifier>(a[0], bridge);
  auto out = std::make_shared<QFile>(a[7]);
  out->open(QIODevice::WriteOnly);
  auto frames = std::make_shared<int>(0);
  auto keys = std::make_shared<int>(0);
  session->setAuthenticatedEndpoint(a[2], false, a[6].toLongLong(), a[4], a[1].toInt(), a[5], std::nullopt, a[3]);
  session->configureVideoDecoder(
      [out, frames, keys](const GsVideoFrame& f) {
        out->write(reinterpret_cast<const char*>(f.data->data()), static_cast<qint64>(f.data->size()));
        ++*frames;
        if (f.keyFrame) ++*keys;
      },
      {"h264"});
  auto connecting = session->connect(8000, 8000, "h264", false, 30, 480, 640);
  bool ok = co_await connecting;
  say({{"connected", ok}, {"error", session->state().errorMessage}, {"receiver", session->hasReceiver()}});
  if (!ok) co_return;

  GameStreamAudioCallbacks cb;
  auto played = std::make_shared<bool>(false);
  cb.firstPacketPlayed = [played] { *played = true; };
  auto audio = std::make_shared<GameStreamSessionAudioAdapter>(std::make_shared<NativeGameStreamAudioBackend>(bridge), cb);
  std::weak_ptr<GameStreamSessionNotifier> weak = session;
  auto audioReady = audio->initialize([weak](GameStreamFrameSink s) { if (auto x = weak.lock()) x->configureAudioDecoder(std::move(s)); },
                                      [weak] { if (auto x = weak.lock()) x->clearAudioDecoder(); });
  bool audioOk = co_await audioReady;
  say({{"audio", audioOk}});

  for (int i = 0; i < 100 && *frames < 60; ++i) {
    auto wait = delay(100);
    co_await wait;
  }
  say({{"frames", *frames}, {"keyFrames", *keys}, {"audioPlayed", *played}});
  session->sendInput(GsInputType::text, {{"text", a[8]}});
  auto settle = delay(3000);
  co_await settle;
  out->flush();
  auto d = audio->dispose();
  co_await d;
  auto gone = session->disconnect();
  co_await gone;
  say({{"disconnected", true}, {"frames", *frames}, {"fecRecoveries", static_cast<double>(session->counters().fecRecoveries)}});
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  if (args.size() != 9) {
    std::fprintf(stderr, "usage: HOST PORT PIN VIEWER_ID HOST_ID TOKEN EXPIRES_MS OUT TEXT\n");
    return 2;
  }
  auto done = run(args);
  done.then([&] { app.quit(); });
  return app.exec();
}
