// The GameStream video adapter on a scripted backend (its chain, queue and key-frame rules), and
// its channel backend against a scripted runner end (reply checks, back-pressure).
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "async_task.h"
#include "clock.h"
#include "gamestream_video_adapter.h"
#include "method_channel.h"
#include "texture_registrar.h"

namespace app {
namespace {

struct Submitted {
  GsVideoFrame frame;
  bool display = false;
  Promise<base::Result<GameStreamVideoSubmitResult>> reply;
};

class ScriptedBackend final : public GameStreamVideoBackend {
 public:
  Future<base::Result<GameStreamVideoSurface>> initialize(int w, int h, int) override {
    return completedFuture(base::Result<GameStreamVideoSurface>(GameStreamVideoSurface{3, w, h, {"H264"}, false}));
  }
  Future<base::Result<GameStreamVideoSubmitResult>> submit(const GsVideoFrame& frame, bool display) override {
    submits.push_back({frame, display, {}});
    return submits.back().reply.future();
  }
  Future<base::Status> dispose() override {
    ++disposed;
    return completedFuture(base::ok());
  }
  void updateFrameRate(int fps) override { rate = fps; }
  std::deque<Submitted> submits;
  int disposed = 0;
  int rate = 0;
};

GsVideoFrame frame(std::uint32_t index, bool key, std::size_t bytes = 100, GsVideoCodec codec = GsVideoCodec::h264) {
  GsVideoFrame f;
  f.data = std::make_shared<std::vector<std::uint8_t>>(bytes, std::uint8_t{0});
  f.frameIndex = index;
  f.keyFrame = key;
  f.codec = codec;
  return f;
}

GameStreamVideoSubmitResult published(std::int64_t framesRendered = 0, std::int64_t outstanding = 0) {
  GameStreamVideoSubmitResult r;
  r.telemetry.framePublished = true;
  r.telemetry.framesRendered = framesRendered;
  r.telemetry.nativeOutstandingUnits = outstanding;
  return r;
}

struct Harness {
  Clock clock;
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::vector<QString> requests;
  std::vector<std::int64_t> presented;
  std::vector<QString> failures;
  int backpressure = 0;
  TextureRegistrar textures;
  std::shared_ptr<NativeGameStreamVideoAdapter> adapter;
  GameStreamVideoSink sink;

  Harness() {
    GameStreamVideoCallbacks cb;
    cb.requestKeyFrame = [this](const QString& r) { requests.push_back(r); };
    cb.frameDecoded = [this](std::int64_t i) { presented.push_back(i); };
    cb.failed = [this](std::optional<QString> m) { failures.push_back(m.value_or("")); };
    cb.backpressure = [this] { ++backpressure; };
    adapter = std::make_shared<NativeGameStreamVideoAdapter>(backend, cb, textures, clock);
    auto ready = adapter->initialize(60, 720, 1280, [this](GameStreamVideoSink s, std::vector<QString>) {
      sink = std::move(s);
      return base::ok();
    });
    drainMicrotasks();
    EXPECT_TRUE(ready.done() && ready.get());
  }
  void send(std::uint32_t index, bool key, std::size_t bytes = 100) {
    sink(frame(index, key, bytes));
    drainMicrotasks();
  }
  void answer(std::size_t i, GameStreamVideoSubmitResult r) {
    backend->submits[i].reply.resolve(std::move(r));
    drainMicrotasks();
  }
};

TEST(GameStreamVideoAdapter, PFramesWaitForAKeyFrameAndTheFirstPublish) {
  Harness h;
  h.send(1, false);
  h.send(2, false);
  EXPECT_EQ(h.requests, std::vector<QString>{"P-frame arrived while awaiting an IDR"});
  EXPECT_TRUE(h.backend->submits.empty());
  h.send(3, true);
  ASSERT_EQ(h.backend->submits.size(), 1u);
  // Nothing published yet and a submission in flight: the P-frame is dropped.
  h.send(4, false);
  EXPECT_EQ(h.backend->submits.size(), 1u);
  h.answer(0, published());
  EXPECT_EQ(h.requests.back(), "cold-start reference frames were discarded");
  EXPECT_EQ(h.presented, std::vector<std::int64_t>{3});
  h.send(5, false);
  EXPECT_EQ(h.backend->submits.size(), 1u);
  h.send(6, true);
  EXPECT_EQ(h.backend->submits.size(), 2u);
}

TEST(GameStreamVideoAdapter, AGapNeedsAKeyFrameAndIndexesWrap) {
  Harness h;
  h.send(4294967294u, true);
  h.answer(0, published());
  h.send(4294967295u, false);
  h.send(0, false);  // the next index after the largest
  EXPECT_EQ(h.backend->submits.size(), 3u);
  EXPECT_TRUE(h.requests.empty());
  h.answer(1, published());
  h.answer(2, published());
  h.send(2, false);
  EXPECT_EQ(h.requests, std::vector<QString>{"encoded frame index gap 0->2"});
  h.send(3, false);  // the next index, but a key frame is still awaited
  h.send(3, false);  // not newer: dropped silently
  EXPECT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.backend->submits.size(), 3u);
}

TEST(GameStreamVideoAdapter, AThirdQueuedPFrameOverflows) {
  Harness h;
  h.send(1, true);
  // The decoder reports 7 units outstanding: with one submission in flight nothing more goes.
  h.answer(0, published(0, 7));
  h.send(2, false);
  ASSERT_EQ(h.backend->submits.size(), 2u);
  h.send(3, false);
  h.send(4, false);
  EXPECT_EQ(h.backend->submits.size(), 2u);
  h.send(5, false);
  EXPECT_EQ(h.requests, std::vector<QString>{"adapter queue overflow (active=1, queued=2)"});
  EXPECT_EQ(h.backpressure, 1);
  // The queue went: the reply of 2 submits nothing more.
  h.answer(1, published(0, 0));
  EXPECT_EQ(h.backend->submits.size(), 2u);
}

TEST(GameStreamVideoAdapter, RenderedCountsReportEveryPresentedFrame) {
  Harness h;
  h.send(99, true);
  h.answer(0, published(10));
  h.send(100, false);
  h.answer(1, published(13));
  EXPECT_EQ(h.presented, (std::vector<std::int64_t>{99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 100, 99, 98}));
}

TEST(GameStreamVideoAdapter, ADecoderTheSessionRefusesFailsTheStartWithItsReason) {
  auto backend = std::make_shared<ScriptedBackend>();
  std::vector<QString> failures;
  GameStreamVideoCallbacks cb;
  cb.failed = [&](std::optional<QString> m) { failures.push_back(m.value_or("")); };
  TextureRegistrar textures;
  Clock clock;
  auto adapter = std::make_shared<NativeGameStreamVideoAdapter>(backend, cb, textures, clock);
  auto ready = adapter->initialize(60, 720, 1280, [](GameStreamVideoSink, std::vector<QString>) {
    return base::Status(base::Err("Video decoder cannot change during a session"));
  });
  drainMicrotasks();
  ASSERT_TRUE(ready.done());
  EXPECT_FALSE(ready.get());
  EXPECT_FALSE(adapter->ready());
  EXPECT_EQ(failures, std::vector<QString>{"Video decoder cannot change during a session"});
  EXPECT_EQ(backend->disposed, 1);
}

TEST(GameStreamVideoAdapter, FrameRateAndCodecChecks) {
  Harness h;
  EXPECT_THROW(h.adapter->updateFrameRate(0), ArgumentError);
  EXPECT_THROW(h.adapter->updateFrameRate(241), ArgumentError);
  h.adapter->updateFrameRate(30);
  EXPECT_EQ(h.backend->rate, 30);
  h.sink(frame(1, true, 100, GsVideoCodec::av1));
  drainMicrotasks();
  EXPECT_EQ(h.requests, std::vector<QString>{"unsupported codec av1"});
  EXPECT_EQ(h.adapter->phase(), GameStreamVideoAdapterPhase::failed);
  EXPECT_EQ(h.adapter->error(), "Native decoder does not support AV1");
  EXPECT_EQ(h.backend->disposed, 1);

  auto idle = std::make_shared<NativeGameStreamVideoAdapter>(std::make_shared<ScriptedBackend>(),
                                                             GameStreamVideoCallbacks{}, h.textures, h.clock);
  idle->updateFrameRate(30);  // before ready: nothing to do
}

// The runner's end of the channel, scripted.
class ScriptedRunner {
 public:
  ScriptedRunner() {
    channel.setHandler(MethodChannel::End::runner, [this](const QString& m, const QVariant& a, MethodChannel::Reply r) {
      methods.push_back(m);
      if (m == "initialize") {
        r(MethodReply::success(
            QVariantMap{{"textureId", 5}, {"width", 64}, {"height", 64}, {"codecs", QVariantList{"h264"}}}));
      } else if (m == "submit") {
        r(onSubmit(a.toMap()));
      } else {
        r(MethodReply::success());
      }
    });
  }
  // The channel the adapter under test calls.
  MethodChannel channel{QString::fromLatin1(kGameStreamVideoChannel)};
  static QVariantMap stats(qint64 index) {
    QVariantMap m;
    for (const char* k :
         {"encodedBytes", "decodedBytes", "inputCopyUs", "queueUs", "decodeUs", "publishNotifyUs", "nativeTotalUs",
          "gpuSurfaceBytes", "deviceRecoveries", "completionDispatchUs", "texturePullCount", "backpressureRejections"})
      m.insert(k, QVariant::fromValue<qint64>(0));
    for (const char* k : {"gpuSurface", "cpuFallback", "requiresKeyframe"}) m.insert(k, false);
    m.insert("frameIndex", index);
    m.insert("framePublished", true);
    m.insert("texturePullFrameIndex", -1);
    m.insert("publishToTexturePullUs", -1);
    return m;
  }
  std::function<MethodReply(const QVariantMap&)> onSubmit = [](const QVariantMap& a) {
    return MethodReply::success(stats(a.value("frameIndex").toLongLong()));
  };
  std::vector<QString> methods;
};

TEST(GameStreamVideoChannelBackend, ChecksRepliesAndTurnsBackpressureIntoAKeyFrameRequest) {
  Clock clock;
  ScriptedRunner runner;
  std::vector<QString> requests, failures;
  std::vector<GameStreamVideoTelemetry> telemetry;
  GameStreamVideoCallbacks cb;
  cb.requestKeyFrame = [&](const QString& r) { requests.push_back(r); };
  cb.failed = [&](std::optional<QString> m) { failures.push_back(m.value_or("")); };
  cb.telemetry = [&](const GameStreamVideoTelemetry& t) { telemetry.push_back(t); };
  TextureRegistrar textures;
  auto adapter = makeGameStreamVideoAdapter(cb, textures, runner.channel, clock);
  GameStreamVideoSink sink;
  std::vector<QString> codecs;
  auto ready = adapter->initialize(60, 64, 64, [&](GameStreamVideoSink s, std::vector<QString> c) {
    sink = std::move(s);
    codecs = std::move(c);
    return base::ok();
  });
  drainMicrotasks();
  ASSERT_TRUE(ready.get());
  EXPECT_EQ(adapter->surface()->textureId, 5);
  EXPECT_EQ(codecs, std::vector<QString>{"H264"});

  sink(frame(1, true));
  drainMicrotasks();
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_TRUE(telemetry[0].framePublished);
  EXPECT_FALSE(telemetry[0].publishToTexturePullUs);

  runner.onSubmit = [](const QVariantMap&) {
    return MethodReply::error("decoder_backpressure", "Native decoder or completion queue is full");
  };
  sink(frame(2, false));
  drainMicrotasks();
  ASSERT_EQ(telemetry.size(), 2u);
  EXPECT_TRUE(telemetry[1].requiresKeyframe);
  EXPECT_EQ(telemetry[1].backpressureRejections, 1);
  EXPECT_EQ(requests, std::vector<QString>{"native decoder requested recovery (backpressure=1, recoveries=0)"});

  // A reply for another frame fails the adapter and disposes the decoder.
  runner.onSubmit = [](const QVariantMap&) { return MethodReply::success(ScriptedRunner::stats(7)); };
  sink(frame(3, true));
  drainMicrotasks();
  EXPECT_EQ(failures, std::vector<QString>{"Native decoder completed frame 7 while 3 was submitted"});
  EXPECT_FALSE(adapter->ready());
  EXPECT_EQ(runner.methods.back(), "dispose");
  auto gone = adapter->dispose();
  drainMicrotasks();
  EXPECT_TRUE(gone.done());
}

TEST(GameStreamVideoChannelBackend, RefusesIncompleteTelemetry) {
  Clock clock;
  struct Case {
    const char* what;
    std::function<void(QVariantMap&)> change;
    QString error;
  };
  const Case cases[] = {
      {"frameIndex negative", [](QVariantMap& m) { m["frameIndex"] = -1; },
       "Native decoder returned invalid frameIndex telemetry"},
      {"framePublished missing", [](QVariantMap& m) { m.remove("framePublished"); },
       "Native decoder returned invalid framePublished telemetry"},
      {"one output size", [](QVariantMap& m) { m["outputWidth"] = 64; },
       "Native decoder returned invalid output dimensions"},
      {"pull index without time", [](QVariantMap& m) { m["texturePullFrameIndex"] = 1; },
       "Native decoder returned invalid texture-pull telemetry"},
      {"outstanding below pending",
       [](QVariantMap& m) {
         m["pendingInputUnits"] = 2;
         m["nativeOutstandingUnits"] = 1;
       },
       "Native decoder outstanding depth is smaller than its pending input depth"},
      {"decodeUs as text", [](QVariantMap& m) { m["decodeUs"] = "1"; },
       "Native decoder returned invalid decodeUs telemetry"},
      {"cpuFallback as int", [](QVariantMap& m) { m["cpuFallback"] = 0; },
       "Native decoder returned invalid cpuFallback telemetry"},
      {"two faults, the first read is named",
       [](QVariantMap& m) {
         m["decodeUs"] = "1";
         m.remove("framePublished");
       },
       "Native decoder returned invalid framePublished telemetry"},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    auto change = c.change;
    runner.onSubmit = [change](const QVariantMap& a) {
      QVariantMap m = ScriptedRunner::stats(a.value("frameIndex").toLongLong());
      change(m);
      return MethodReply::success(m);
    };
    std::vector<QString> failures;
    GameStreamVideoCallbacks cb;
    cb.failed = [&](std::optional<QString> m) { failures.push_back(m.value_or("")); };
    TextureRegistrar textures;
    auto adapter = makeGameStreamVideoAdapter(cb, textures, runner.channel, clock);
    GameStreamVideoSink sink;
    auto ready = adapter->initialize(60, 64, 64, [&](GameStreamVideoSink s, std::vector<QString>) {
      sink = std::move(s);
      return base::ok();
    });
    drainMicrotasks();
    ASSERT_TRUE(ready.get());
    sink(frame(1, true));
    drainMicrotasks();
    EXPECT_EQ(failures, std::vector<QString>{c.error}) << c.what;
  }
}

}  // namespace
}  // namespace app
