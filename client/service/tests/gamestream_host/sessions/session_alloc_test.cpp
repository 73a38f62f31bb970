// A session's streaming loop takes a frame into its queue and an Opus packet into its slot
// without allocating: counted with a global operator new on the test thread, which runs the
// loop's steps that never wait.
#include <gtest/gtest.h>

#include "capture_frames/encoded_frame.h"
#include "gamestream_host/session_stream.h"
#include "test_support/allocations.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;

using test_support::allocations_in;

TEST(SessionStreamAllocation, TakingAFrameOrAPacketAllocatesNothing) {
  base::PausedClock clock;
  auto video_tx = runtime::broadcast::channel<SharedVideoItem>(kSharedVideoCapacity).first;
  auto audio_tx = runtime::broadcast::channel<SharedAudioPacket>(kSharedAudioCapacity).first;
  VideoReceiver video = video_tx.subscribe();
  AudioReceiver audio = audio_tx.subscribe();
  VideoFrameQueue queue(VideoFrameQueue::bound_for_fps(60));
  queue.begin_recovery();
  KeyframeRecovery recovery(std::make_shared<std::atomic<bool>>(false));
  auto [slot, slot_receiver] = audio_packet_slot();
  runtime::Interval tick(100ms);
  (void)tick.poll(runtime::Clock::now());  // the first tick is taken; the clock stands still
  const auto deadline = runtime::Clock::now() + 4s;

  auto make = [](bool key) {
    auto f = std::make_shared<capture_receiver::EncodedFrame>();
    f->is_keyframe = key;
    f->data.assign(40000, 0x33);
    return VideoFrame(std::move(f));
  };
  const VideoFrame key = make(true), delta = make(false);
  const AudioPacket opus = std::make_shared<const std::vector<std::uint8_t>>(400, 0x44);
  std::uint64_t accepted = 0;

  for (int i = 0; i < 40; ++i) {
    (void)video_tx.send(SharedVideoItem{i == 0 ? key : delta, 1, 0});
    (void)audio_tx.send(SharedAudioPacket{opus, 1, std::uint64_t(i) * 20000, kAudioSamplesPerPacket});
    FrameFate fate = FrameFate::Dropped;
    const std::size_t video_step = allocations_in([&] {
      auto pass = pick_source(2, runtime::Clock::now(), accepted == 0, deadline, tick, video, &audio);
      ASSERT_EQ(pass.source, MediaSource::Video);
      fate = accept_frame(*pass.video->value, 1, 0, accepted, 5, queue, recovery);
      auto taken = queue.take();  // the video sender's side
      ASSERT_TRUE(taken.entry);
      // The published frame itself, not a copy of it.
      EXPECT_EQ(taken.entry->frame.get(), (i == 0 ? key : delta).get());
    });
    const std::size_t audio_step = allocations_in([&] {
      auto pass = pick_source(3, runtime::Clock::now(), accepted == 0, deadline, tick, video, &audio);
      ASSERT_EQ(pass.source, MediaSource::Audio);
      forward_audio(*pass.audio->value, 1, 5, slot);
    });
    EXPECT_EQ(fate, FrameFate::Queued) << i;
    if (i > 0) {  // after the first round, which makes the thread's lists
      EXPECT_EQ(video_step, 0u) << "frame " << i;
      EXPECT_EQ(audio_step, 0u) << "packet " << i;
    }
    auto held = slot_receiver.borrow_and_update();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->packet.get(), opus.get());
    EXPECT_EQ(held->capture_time_us, std::uint64_t(i) * 20000);
  }
  EXPECT_EQ(accepted, 40u);
}

}  // namespace
}  // namespace gamestream_host
