// The shared capture registry with real hosts in the process-wide slot: a worker registration
// taken by a host published later (logged once), the same generation stored once, generations
// moving by two across a removal, detachment that finds nothing, the owner bytes, frames and
// Opus packets of a replaced generation dropped; then the capture demand table, the state
// publication and the demand notifier.

#include <gtest/gtest.h>

#include <algorithm>

#include "capture_frames/encoded_frame.h"
#include "gamestream_host/capture_registry.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"

namespace gamestream_host {
namespace {

using Lines = std::vector<std::string>;

std::size_t count(const Lines& lines, const std::string& line) {
  return static_cast<std::size_t>(
      std::count(lines.begin(), lines.end(), "INFO velmora_host::gamestream_host: " + line));
}

SharedSender plain_sender() {
  return std::make_shared<input_sender::SharedInputSender>(input_sender::InputSender("/nonexistent/velmora-input"));
}
SharedSender exact_sender() {
  auto u32 = [] { return std::make_shared<std::atomic<std::uint32_t>>(0); };
  return std::make_shared<input_sender::SharedInputSender>(
      input_sender::InputSender::new_pipe_exact(u32(), u32(), u32(), u32(), "/nonexistent/velmora-input"));
}
ForceKeyframe flag() { return std::make_shared<std::atomic<bool>>(false); }

struct Registry : ::testing::Test {
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<GameStreamHost> host = make_host();

  static std::shared_ptr<GameStreamHost> make_host() {
    auto h = std::make_shared<GameStreamHost>();
    h->media = std::make_shared<HostMedia>();
    return h;
  }
  ~Registry() override {
    publish_gamestream_host(nullptr);
    release_owner();
  }
  std::optional<CaptureGeneration> slot() {
    std::lock_guard l(host->media->registry->mu);
    return host->media->registry->current;
  }
  std::uint8_t owner() { return host->media->owner->load(); }
};

TEST_F(Registry, AWorkerRegistrationBeforeTheHostIsTakenByItOnce) {
  logging::ScopedCapture logs("info");
  ASSERT_FALSE(claim_owner());  // the coordinator tracks; no host yet
  auto reg = register_shared_capture(0, flag(), exact_sender(), true);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->host_generation, 0u);
  EXPECT_EQ(PROCESS_CAPTURE_STATE.load(), kOwnerNone);
  EXPECT_EQ(latest_shared_capture().process_generation, reg->process_generation);
  EXPECT_TRUE(logs.short_lines().empty());

  publish_gamestream_host(host);
  auto s = slot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->process_generation, reg->process_generation);
  EXPECT_EQ(s->host_generation, host->media->registry->generation.load());
  EXPECT_EQ(owner(), kOwnerExact);
  EXPECT_TRUE(host->media->host_loop_attached.load());
  // A second coordinator is refused while this one follows the host.
  EXPECT_EQ(claim_owner(), kOwnerExact);

  // Its frames reach the host's subscribers under the host's generation.
  auto rx = host->media->video.subscribe();
  publish_shared_video(*reg, std::make_shared<capture_receiver::EncodedFrame>());
  auto item = rx.try_recv();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item.value->generation, s->host_generation);

  // The same generation again (a second host start) is kept and not logged again.
  EXPECT_EQ(register_capture_generation(*host->media, 0, flag(), exact_sender(), reg->process_generation),
            s->host_generation);
  auto lines = logs.short_lines();
  EXPECT_EQ(count(lines, "Registered shared H264 capture generation " + std::to_string(s->host_generation) +
                             " for WebRTC + GameStream"),
            1u);
  EXPECT_EQ(lines.size(), 1u);

  reg.reset();  // the worker's capture stopped: the generation is detached, capture awaited again
  EXPECT_FALSE(slot());
  EXPECT_EQ(owner(), kOwnerDetached);
  EXPECT_EQ(PROCESS_CAPTURE_STATE.load(), kOwnerDetached);
  EXPECT_EQ(latest_shared_capture().codec, kNoCodec);
}

// A standalone capture holds the new host's capture before it is published: the running WebRTC
// capture is not adopted, and the host is published all the same.
TEST_F(Registry, AHostWhoseCaptureAnotherOwnerTookFirstAdoptsNothing) {
  logging::ScopedCapture logs("info");
  ASSERT_FALSE(claim_owner());
  auto reg = register_shared_capture(0, flag(), exact_sender(), true);
  ASSERT_TRUE(reg);
  host->media->owner->store(kOwnerExact);
  publish_gamestream_host(host);
  EXPECT_EQ(current_host(), host);
  EXPECT_FALSE(slot());
  EXPECT_FALSE(host->media->host_loop_attached.load());
  EXPECT_EQ(owner(), kOwnerExact);
  EXPECT_EQ(logs.short_lines(),
            Lines{"ERROR velmora_host::gamestream_host: New GameStream host cannot adopt the active WebRTC capture "
                  "(owner=2)"});
}

TEST_F(Registry, GenerationsMoveByTwoAcrossARemovalAndStaleDetachesFindNothing) {
  logging::ScopedCapture logs("info");
  EXPECT_FALSE(register_shared_capture(0, flag(), plain_sender(), false));  // no host: refused
  publish_gamestream_host(host);
  auto first = register_shared_capture(2, flag(), plain_sender(), false);
  ASSERT_TRUE(first);
  EXPECT_EQ(owner(), kOwnerWorker);
  const auto g = first->host_generation;
  detach_capture_generation(*first);
  EXPECT_EQ(owner(), kOwnerNone);
  detach_capture_generation(*first);  // harmless
  auto second = register_shared_capture(2, flag(), exact_sender(), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->host_generation, g + 2);
  EXPECT_EQ(owner(), kOwnerExact);

  // A replaced generation's detachment removes nothing and logs nothing.
  auto third = register_shared_capture(2, flag(), exact_sender(), false);
  ASSERT_TRUE(third);
  auto before = logs.short_lines().size();
  second.reset();
  EXPECT_EQ(logs.short_lines().size(), before);
  EXPECT_EQ(slot()->host_generation, third->host_generation);

  auto lines = logs.short_lines();
  EXPECT_EQ(count(lines, "Detached shared capture generation " + std::to_string(g)), 1u);
  EXPECT_EQ(
      count(lines, "Registered shared AV1 capture generation " + std::to_string(g + 2) + " for WebRTC + GameStream"),
      1u);
}

TEST_F(Registry, PacketsOfAReplacedGenerationNoLongerReachTheSessions) {
  publish_gamestream_host(host);
  auto old_reg = register_shared_capture(0, flag(), plain_sender(), false);
  auto rx = host->media->audio.subscribe();
  auto packet = std::make_shared<const std::vector<std::uint8_t>>(3, 1);
  publish_shared_audio(*old_reg, 40000, packet);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->packet.get(), packet.get());  // shared, not copied
  EXPECT_EQ(got.value->generation, old_reg->host_generation);
  EXPECT_EQ(got.value->capture_time_us, 40000u);
  EXPECT_EQ(got.value->samples_per_channel, 960u);

  auto new_reg = register_shared_capture(0, flag(), plain_sender(), false);
  publish_shared_audio(*old_reg, 60000, packet);
  publish_shared_video(*old_reg, std::make_shared<capture_receiver::EncodedFrame>());
  EXPECT_FALSE(rx.try_recv().ok());
  publish_shared_audio(*new_reg, 60000, packet);
  got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->generation, new_reg->host_generation);
}

GameStreamSession session(std::uint32_t id, SessionState state, std::uint32_t fps,
                          gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264) {
  GameStreamSession s;
  s.session_id = id;
  s.state = state;
  s.width = 1920;
  s.height = 1080;
  s.fps = fps;
  s.bitrate_kbps = 20000;
  s.codec = codec;
  return s;
}

TEST_F(Registry, DemandOfTheActiveSessions) {
  using enum SessionState;
  using gpu_pipeline::VideoCodec;
  struct Case {
    const char* name;
    std::vector<GameStreamSession> sessions;
    std::uint64_t count;
    bool agreed;
    bool codec_conflict;
  } cases[] = {
      {"none", {}, 0, false, false},
      {"one", {session(1, Active, 60)}, 1, true, false},
      {"30 and 60 fps", {session(1, Active, 30), session(2, Active, 60)}, 2, false, false},
      {"an active and a terminated one", {session(1, Active, 60), session(2, Terminated, 30)}, 1, true, false},
      {"H.264 and AV1", {session(1, Active, 60), session(2, Active, 60, VideoCodec::AV1)}, 2, false, true},
      {"two alike", {session(1, Active, 60), session(2, Active, 60)}, 2, true, false},
  };
  EXPECT_EQ(rt.block_on(capture_demand(nullptr)).sessions, 0u);  // no host
  for (const auto& c : cases) {
    {
      auto t = *host->media->sessions->try_lock();
      t->clear();
      for (const auto& s : c.sessions) t->emplace(s.session_id, s);
    }
    auto d = rt.block_on(capture_demand(host));
    EXPECT_EQ(d.sessions, c.count) << c.name;
    EXPECT_EQ(d.codec_conflict, c.codec_conflict) << c.name;
    for (bool present : {d.codec.has_value(), d.exact_width.has_value(), d.exact_height.has_value(), d.fps.has_value(),
                         d.bitrate_kbps.has_value()})
      EXPECT_EQ(present, c.agreed) << c.name;
    if (c.agreed) {
      EXPECT_EQ(*d.fps, 60u) << c.name;
      EXPECT_EQ(*d.exact_width, 1920u) << c.name;
    }
  }
}

TEST_F(Registry, CaptureStatePublication) {
  struct Case {
    const char* name;
    bool tracking, with_host;
    std::optional<bool> exact;
    std::uint8_t host_state, process_state;
  } cases[] = {
      {"tracking off: the host only", false, true, true, 2, 1},
      {"no host: the process only", true, false, false, 0, 1},
      {"stopped", true, true, std::nullopt, 0, 0},
      {"running at the exact size", true, true, true, 2, 2},
  };
  for (const auto& c : cases) {
    publish_gamestream_host(c.with_host ? host : nullptr);
    host->media->owner->store(0);
    CAPTURE_STATE_TRACKING.store(c.tracking);
    PROCESS_CAPTURE_STATE.store(1);
    publish_capture_state(c.exact);
    EXPECT_EQ(owner(), c.host_state) << c.name;
    EXPECT_EQ(PROCESS_CAPTURE_STATE.load(), c.process_state) << c.name;
  }
  CAPTURE_STATE_TRACKING.store(false);
}

TEST_F(Registry, TwoSignalsWhileNobodyWaitsWakeOnce) {
  notify_capture_demand(*host->media);
  notify_capture_demand(*host->media);
  rt.block_on(host->media->demand_changed.notified());  // the one stored wake-up
  auto second = rt.spawn(host->media->demand_changed.notified());
  runtime::testing::settle(rt);
  EXPECT_FALSE(second.is_finished());
  notify_capture_demand(*host->media);
  runtime::testing::settle(rt);
  EXPECT_TRUE(second.is_finished());
}

TEST_F(Registry, TheStandaloneForwarderSeesItsStopOnlyAfterTheNextFrame) {
  EXPECT_FALSE(register_host_capture(nullptr, 0, flag(), exact_sender()));  // no host: refused
  // A standalone capture goes into its own host's registry, published or not.
  auto reg = register_host_capture(host->media, 0, flag(), exact_sender());
  ASSERT_TRUE(reg);
  auto rx = host->media->video.subscribe();
  auto capturing = std::make_shared<std::atomic<bool>>(true);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, frames] = capture_receiver::frame_channel(4);
  auto task = rt.spawn(forward_standalone_frames(capturing, stop, std::move(frames), reg));
  runtime::testing::settle(rt);
  stop->store(true);  // while it waits
  capture_receiver::EncodedFrame f;
  f.data.resize(5);
  ASSERT_EQ(tx.try_send(std::move(f)), capture_receiver::SendStatus::Sent);
  runtime::testing::settle(rt);
  EXPECT_TRUE(task.is_finished());
  auto item = rx.try_recv();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item.value->frame->data.size(), 5u);
  EXPECT_EQ(item.value->generation, reg->host_generation);

  // No frame comes: the channel's close ends it.
  stop->store(false);
  auto [tx2, frames2] = capture_receiver::frame_channel(4);
  auto waiting = rt.spawn(forward_standalone_frames(capturing, stop, std::move(frames2), reg));
  runtime::testing::settle(rt);
  stop->store(true);
  runtime::testing::settle(rt);
  EXPECT_FALSE(waiting.is_finished());
  tx2.reset();
  runtime::testing::settle(rt);
  EXPECT_TRUE(waiting.is_finished());
}

TEST_F(Registry, AdoptingAReplacementGeneration) {
  publish_gamestream_host(host);
  {
    auto t = *host->media->sessions->try_lock();
    t->emplace(5, session(5, SessionState::Active, 60));
    t->emplace(6, session(6, SessionState::Terminated, 60));
  }
  auto queue = std::make_shared<VideoFrameQueue>(VideoFrameQueue::bound_for_fps(60));
  auto recovery = std::make_shared<KeyframeRecovery>(flag());
  auto [slot_tx, slot_rx] = audio_packet_slot();
  auto adopt = [&](std::uint32_t id, std::uint64_t current) {
    return rt.block_on(adopt_replacement_capture(id, 0, current, *host->media, *queue, *recovery, slot_tx));
  };

  auto none = adopt(5, 0);  // nothing registered
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto av1 = register_shared_capture(2, flag(), plain_sender(), false);
  auto mismatch = adopt(5, 0);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            "Replacement shared capture codec mismatch: session requires H.264, active capture is AV1");

  auto keyframe = flag();
  auto h264 = register_shared_capture(0, keyframe, plain_sender(), false);
  const auto g = h264->host_generation;
  auto same = adopt(5, g);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto ended = adopt(6, g - 2);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "GameStream session ended before capture replacement");

  logging::ScopedCapture logs("info");
  auto adopted = adopt(5, g - 2);
  ASSERT_TRUE(adopted) << adopted.error();
  ASSERT_TRUE(*adopted);
  EXPECT_EQ((*adopted)->generation, g);
  EXPECT_EQ((*adopted)->force_keyframe, keyframe);
  EXPECT_TRUE(keyframe->load());
  EXPECT_EQ(queue->with_state([](auto& s) { return s.mode; }), VideoFrameQueue::AwaitingKeyframe);
  {
    std::lock_guard l(host->media->input->mu);
    ASSERT_TRUE(host->media->input->binding);
    EXPECT_EQ(host->media->input->binding->generation, g);
  }
  auto lines = logs.short_lines();
  EXPECT_EQ(count(lines, "GameStream session 5 adopted shared capture generation " + std::to_string(g) +
                             " after generation " + std::to_string(g - 2) + " ended"),
            1u);
}

}  // namespace
}  // namespace gamestream_host
