#include <gtest/gtest.h>

#include "event_loop.h"
#include "gamestream_audio_adapter.h"

namespace app {
namespace {

using app_testing::until;

// Playback whose submissions complete when the test says so.
class ScriptedBackend : public GameStreamAudioBackend {
 public:
  Future<void> initialize() override {
    if (holdInit) {
      initPromise.emplace();
      return initPromise->future();
    }
    return completedFuture();
  }
  Future<bool> submit(QByteArray packet) override {
    submitted.push_back(packet);
    pending.emplace_back();
    return pending.back().future();
  }
  Future<void> dispose() override {
    ++disposals;
    return completedFuture();
  }
  bool holdInit = false;
  std::optional<Promise<void>> initPromise;
  std::vector<QByteArray> submitted;
  std::vector<Promise<bool>> pending;
  int disposals = 0;
};

struct AudioRig {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<GameStreamSessionAudioAdapter> adapter;
  GameStreamFrameSink sink;
  int cleared = 0;
  int first = 0;
  AudioRig() {
    GameStreamAudioCallbacks cb;
    cb.firstPacketPlayed = [this] { ++first; };
    adapter = std::make_shared<GameStreamSessionAudioAdapter>(backend, cb);
  }
  Future<bool> init() {
    return adapter->initialize([this](GameStreamFrameSink s) { sink = std::move(s); }, [this] { ++cleared; });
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

TEST(GameStreamAudioAdapter, EmptyPacketAndRejectedSubmitFailClosed) {
  for (bool empty : {true, false}) {
    AudioRig r;
    auto ready = r.init();
    ASSERT_TRUE(until([&] { return ready.done(); }));
    if (empty) {
      r.packet(0);
    } else {
      r.packet(5);
      ASSERT_TRUE(until([&] { return !r.backend->pending.empty(); }));
      r.backend->pending[0].fail(StateError("Native Opus playback rejected the packet"));
    }
    ASSERT_TRUE(until([&] { return r.backend->disposals == 1; }));
    EXPECT_EQ(r.adapter->state().error,
              empty ? "Received an invalid GameStream Opus packet" : "Native Opus playback rejected the packet");
    EXPECT_EQ(r.cleared, 1);
  }
}

TEST(GameStreamAudioAdapter, DisposeDuringInitialise) {
  AudioRig r;
  r.backend->holdInit = true;
  auto ready = r.init();
  auto d = r.adapter->dispose();
  auto again = r.adapter->dispose();
  r.backend->initPromise->resolve();
  ASSERT_TRUE(until([&] { return ready.done() && d.done() && again.done(); }));
  EXPECT_FALSE(ready.get());
  EXPECT_EQ(r.backend->disposals, 1);
  EXPECT_FALSE(r.sink);
}

}  // namespace
}  // namespace app
