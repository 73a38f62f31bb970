#include <gtest/gtest.h>

#include "event_loop.h"
#include "clock.h"
#include "gamestream_audio_adapter.h"

namespace app {
namespace {

using app_testing::until;

// Playback whose submissions complete when the test says so.
class ScriptedBackend : public GameStreamAudioBackend {
 public:
  Future<base::Status> initialize() override {
    if (holdInit) {
      initPromise.emplace();
      return initPromise->future();
    }
    if (initError) return failedStep<void>(base::Err(*initError));
    return completedFuture(base::ok());
  }
  Future<base::Result<bool>> submit(QByteArray packet) override {
    submitted.push_back(packet);
    pending.emplace_back();
    return pending.back().future();
  }
  Future<void> dispose() override {
    ++disposals;
    return completedFuture();
  }
  bool holdInit = false;
  std::optional<std::string> initError;
  std::optional<Promise<base::Status>> initPromise;
  std::vector<QByteArray> submitted;
  std::vector<Promise<base::Result<bool>>> pending;
  int disposals = 0;
};

struct AudioRig {
  Clock clock;
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<GameStreamSessionAudioAdapter> adapter;
  GameStreamFrameSink sink;
  int cleared = 0;
  int first = 0;
  std::optional<std::string> sinkRefusal;  // the session's answer to the sink
  AudioRig() {
    GameStreamAudioCallbacks cb;
    cb.firstPacketPlayed = [this] { ++first; };
    adapter = std::make_shared<GameStreamSessionAudioAdapter>(clock, backend, cb);
  }
  Future<bool> init() {
    return adapter->initialize(
        [this](GameStreamFrameSink s) {
          if (sinkRefusal) return base::Status(base::Err(*sinkRefusal));
          sink = std::move(s);
          return base::ok();
        },
        [this] { ++cleared; });
  }
  void packet(std::size_t bytes, char fill = 'p') {
    sink(std::vector<std::uint8_t>(bytes, static_cast<std::uint8_t>(fill)));
  }
};

TEST(GameStreamAudioAdapter, PacketSizesAndNewestWaiting) {
  AudioRig r;
  auto ready = r.init();
  ASSERT_TRUE(until([&] { return ready.done(); }));
  ASSERT_TRUE(ready.get());
  EXPECT_THROW(r.init(), StateError);
  r.packet(16384, 'a');
  ASSERT_TRUE(until([&] { return r.backend->submitted.size() == 1; }));
  r.packet(10, 'b');
  r.packet(10, 'c');
  r.packet(10, 'd');  // only the newest waits behind the submission in progress
  r.backend->pending[0].resolve(false);
  ASSERT_TRUE(until([&] { return r.backend->submitted.size() == 2; }));
  EXPECT_EQ(r.backend->submitted[1], QByteArray(10, 'd'));
  EXPECT_EQ(r.first, 1);
  r.backend->pending[1].resolve(false);
  r.packet(16385);
  ASSERT_TRUE(until([&] { return r.backend->disposals == 1; }));
  EXPECT_EQ(r.adapter->state().phase, GameStreamAudioAdapterPhase::failed);
  EXPECT_EQ(r.adapter->state().error, "Received an invalid GameStream Opus packet");
  EXPECT_EQ(r.cleared, 1);
  auto d = r.adapter->dispose();
  ASSERT_TRUE(until([&] { return d.done(); }));
  EXPECT_EQ(r.backend->disposals, 1);
}

TEST(GameStreamAudioAdapter, RefusedStartEmptyPacketAndRejectedSubmitFailClosed) {
  enum class Fault { refusedStart, refusedSink, emptyPacket, rejectedSubmit };
  struct Case {
    Fault fault;
    const char* error;
    int cleared;  // a refused start never registered its sink
  } cases[] = {
      {Fault::refusedStart, "Native Opus/PulseAudio playback is unavailable", 0},
      {Fault::refusedSink, "Audio decoder cannot change during a session", 1},
      {Fault::emptyPacket, "Received an invalid GameStream Opus packet", 1},
      {Fault::rejectedSubmit, "Native Opus playback rejected the packet", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    AudioRig r;
    if (c.fault == Fault::refusedStart) r.backend->initError = c.error;
    if (c.fault == Fault::refusedSink) r.sinkRefusal = c.error;
    auto ready = r.init();
    ASSERT_TRUE(until([&] { return ready.done(); }));
    EXPECT_EQ(ready.get(), c.fault != Fault::refusedStart && c.fault != Fault::refusedSink);
    if (c.fault == Fault::emptyPacket) {
      r.packet(0);
    } else if (c.fault == Fault::rejectedSubmit) {
      r.packet(5);
      ASSERT_TRUE(until([&] { return !r.backend->pending.empty(); }));
      r.backend->pending[0].resolve(base::Err(c.error));
    }
    ASSERT_TRUE(until([&] { return r.backend->disposals == 1; }));
    EXPECT_EQ(r.adapter->state().phase, GameStreamAudioAdapterPhase::failed);
    EXPECT_EQ(r.adapter->state().error, c.error);
    EXPECT_EQ(r.cleared, c.cleared);
  }
}

TEST(GameStreamAudioAdapter, DisposeDuringInitialise) {
  AudioRig r;
  r.backend->holdInit = true;
  auto ready = r.init();
  auto d = r.adapter->dispose();
  auto again = r.adapter->dispose();
  r.backend->initPromise->resolve(base::ok());
  ASSERT_TRUE(until([&] { return ready.done() && d.done() && again.done(); }));
  EXPECT_FALSE(ready.get());
  EXPECT_EQ(r.backend->disposals, 1);
  EXPECT_FALSE(r.sink);
}

}  // namespace
}  // namespace app
