#pragma once
// A GameStream session's two sender tasks. The video sender takes frames from the session's
// queue, keeps the key-frame gate (after a loss only the recovery key frame passes) and hands
// each frame to its output; the audio sender takes the newest Opus packet from the session's
// slot and gives it 8 ms to leave. Both stamp what they send on the session's stream clock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "gamestream_api/shared_capture.h"
#include "gamestream_host/frame_queue.h"
#include "gamestream_host/media_datagrams.h"
#include "runtime/async_mutex.h"
#include "runtime/watch.h"

namespace gamestream_host {

inline constexpr std::chrono::milliseconds kAudioSendBudget{8};

// The session's media time line: the first frame or packet is 0, later ones follow the capture
// clock, and a capture time that runs backwards or jumps by more than 5 s advances one step.
struct StreamClock {
  std::optional<std::uint64_t> last_capture_us;
  std::uint64_t stream_time_us = 0;
  std::uint64_t next_frame_index = 0;  // video only

  // The stream time for a frame or packet captured at `capture_us`.
  std::uint64_t advance(std::uint64_t capture_us, std::uint64_t default_step_us);
  // The next frame index (saturating).
  std::uint64_t take_frame_index();
};

struct OutputHalf {
  stream_output::GameStreamOutput output;
  StreamClock clock;
};

// A session's two outputs, each behind its own asynchronous lock held across a whole frame or
// packet; teardown sets `closed` and wipes both under their locks.
struct SessionOutputs {
  runtime::AsyncMutex<OutputHalf> video;
  runtime::AsyncMutex<OutputHalf> audio;
  std::uint32_t session_id = 0;
  std::atomic<bool> closed{false};
};

// One packet in a session's latest-value audio slot.
struct SlotPacket {
  AudioPacket packet;
  std::uint64_t capture_time_us = 0;
  std::uint32_t session_id = 0;
  std::uint32_t samples_per_channel = kAudioSamplesPerPacket;
};
using AudioSlotValue = std::optional<SlotPacket>;
using AudioSlotSender = runtime::watch::Sender<AudioSlotValue>;
using AudioSlotReceiver = runtime::watch::Receiver<AudioSlotValue>;
inline std::pair<AudioSlotSender, AudioSlotReceiver> audio_packet_slot() {
  return runtime::watch::channel<AudioSlotValue>(std::nullopt);
}

// What the senders read of the session's parameters.
struct SenderSession {
  std::uint32_t session_id = 0;
  std::uint32_t fps = 0;
};

// Runs until the queue is closed and empty, or until cancelled.
runtime::Task<void> send_video(SenderSession session, std::shared_ptr<VideoFrameQueue> queue,
                               std::shared_ptr<SessionOutputs> outputs, std::shared_ptr<KeyframeRecovery> recovery);
// Runs until the slot's sender is gone, or until cancelled.
runtime::Task<void> send_audio(SenderSession session, AudioSlotReceiver slot, std::shared_ptr<SessionOutputs> outputs);

}  // namespace gamestream_host
