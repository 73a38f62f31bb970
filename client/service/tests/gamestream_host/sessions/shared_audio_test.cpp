// The shared audio encoder task between a chunk channel and a host's shared audio channel: mono
// doubled into one packet at its chunk's time, refused and unsupported chunks warned about and
// the framing reset, packets of a replaced generation no longer published, and the task's ends.

#include <gtest/gtest.h>

#include <algorithm>

#include "gamestream_host/shared_audio.h"
#include "logging/setup.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"

namespace gamestream_host {
namespace {

struct SharedAudio : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<GameStreamHost> host = [] {
    auto h = std::make_shared<GameStreamHost>();
    h->media = std::make_shared<HostMedia>();
    return h;
  }();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  runtime::broadcast::Receiver<SharedAudioPacket> rx;
  SharedRegistration reg;

  SharedAudio() {
    publish_gamestream_host(host);
    rx = host->media->audio.subscribe();
    reg = register_shared_capture(0, std::make_shared<std::atomic<bool>>(false), nullptr, false);
  }
  ~SharedAudio() override { publish_gamestream_host(nullptr); }

  runtime::JoinHandle<void> start(audio_capture::ChunkReceiver chunks) {
    auto opus = gamestream_audio::create_shared_encoder();
    EXPECT_TRUE(opus);
    return rt.spawn(run_shared_audio_encoder(gamestream_audio::GameStreamOpusEncoder(std::move(*opus)), {},
                                             std::move(chunks), stop, running, reg));
  }
  static audio_capture::AudioChunk chunk(std::size_t samples, std::uint16_t channels, std::uint64_t t,
                                         std::uint32_t rate = 48000) {
    return {std::vector<std::int16_t>(samples, 100), t, rate, channels};
  }
  std::vector<SharedAudioPacket> packets() {
    std::vector<SharedAudioPacket> out;
    for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) out.push_back(*r.value);
    return out;
  }
};

TEST_F(SharedAudio, ChunksBecomePacketsAndRefusalsReset) {
  logging::ScopedCapture logs("warn");
  auto [tx, chunks] = runtime::mpsc::channel<audio_capture::AudioChunk>(16);
  auto task = start(std::move(chunks));
  ASSERT_TRUE(tx.try_send(chunk(960, 1, 1000)));   // mono: 1920 stereo samples, one packet
  ASSERT_TRUE(tx.try_send(chunk(960, 2, 50000)));  // half a packet pending ...
  ASSERT_TRUE(tx.try_send(chunk(960, 6, 60000)));  // ... discarded by six channels
  ASSERT_TRUE(tx.try_send(chunk(960, 2, 70000)));
  ASSERT_TRUE(tx.try_send(chunk(960, 2, 80000, 44100)));  // refused, pending discarded again
  ASSERT_TRUE(tx.try_send(chunk(960, 2, 90000)));
  ASSERT_TRUE(tx.try_send(chunk(960, 2, 100000)));  // continues 90000 within 5 ms: one packet
  runtime::testing::settle(rt);
  auto got = packets();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].capture_time_us, 1000u);
  EXPECT_EQ(got[1].capture_time_us, 90000u);
  for (const auto& p : got) {
    EXPECT_EQ(p.generation, reg->host_generation);
    EXPECT_EQ(p.samples_per_channel, 960u);
    EXPECT_FALSE(p.packet->empty());
  }
  auto lines = logs.short_lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARN velmora_host::gamestream_host: Dropping GameStream audio with unsupported channel count 6",
                       "WARN velmora_host::gamestream_host: Dropping invalid GameStream shared audio: GameStream PCM "
                       "must be 48 kHz, got 44100 Hz"}));

  // Another generation registered: the encoder goes on, its packets reach nobody.
  auto newer = register_shared_capture(0, std::make_shared<std::atomic<bool>>(false), nullptr, false);
  ASSERT_TRUE(tx.try_send(chunk(1920, 2, 200000)));
  runtime::testing::settle(rt);
  EXPECT_TRUE(packets().empty());
  EXPECT_FALSE(task.is_finished());

  tx.reset();  // the capture ended
  runtime::testing::settle(rt);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(SharedAudio, TheStopFlagEndsAfterTheChunkInHandAndAStoppedHostAtOnce) {
  auto [tx, chunks] = runtime::mpsc::channel<audio_capture::AudioChunk>(16);
  auto task = start(std::move(chunks));
  runtime::testing::settle(rt);
  stop->store(true);  // noticed only before the next wait
  ASSERT_TRUE(tx.try_send(chunk(1920, 2, 0)));
  runtime::testing::settle(rt);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(packets().size(), 1u);

  stop->store(false);
  running->store(false);
  auto [tx2, chunks2] = runtime::mpsc::channel<audio_capture::AudioChunk>(16);
  ASSERT_TRUE(tx2.try_send(chunk(1920, 2, 0)));
  auto stopped = start(std::move(chunks2));
  runtime::testing::settle(rt);
  EXPECT_TRUE(stopped.is_finished());
  EXPECT_TRUE(packets().empty());
}

}  // namespace
}  // namespace gamestream_host
