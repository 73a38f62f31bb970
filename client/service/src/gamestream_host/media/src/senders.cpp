#include "gamestream_host/senders.h"

#include <chrono>
#include <limits>

#include "capture_frames/encoded_frame.h"
#include "gamestream_host/video_packetizer.h"
#include "logging/log.h"
#include "runtime/time.h"

namespace gamestream_host {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxStepUs = 5000000;

double elapsed_ms(runtime::TimePoint start) {
  const auto now = runtime::Clock::now();
  if (now < start) return 0.0;
  return std::chrono::duration<double, std::milli>(now - start).count();
}

// A non-key frame met the armed gate: ask again when the last request is 500 ms old.
void rerequest_at_gate(KeyframeRecovery& recovery) {
  const auto now = runtime::Clock::now();
  const bool raise = recovery.with_state([&](KeyframeRecovery::State& s) {
    const bool was_armed = s.armed;
    s.armed = true;
    const bool due = !s.last_request || !was_armed ||
                     (*s.last_request <= now && now - *s.last_request >= std::chrono::milliseconds(500));
    if (!due) return false;
    s.last_request = now;
    s.pending = 1;
    s.requested_id = s.highest_id;
    return true;
  });
  if (raise) recovery.raise_host_flag();
}

// A recovery key frame with id `r` went out.
void delivered_recovery(VideoFrameQueue& queue, KeyframeRecovery& recovery, std::uint64_t r) {
  const bool answered = queue.with_state([&](VideoFrameQueue::State& s) {
    if (s.closed || s.mode != VideoFrameQueue::KeyframeQueued || s.recovery_id != r) return false;
    s.mode = VideoFrameQueue::Normal;
    return true;
  });
  if (answered) {
    recovery.with_state([&](KeyframeRecovery::State& s) {
      if (s.armed && s.highest_id == r) s.armed = false;
    });
    return;
  }
  // A newer recovery began while this key frame was on its way: ask for its key frame now.
  const std::optional<std::uint64_t> newer =
      queue.with_state([&](VideoFrameQueue::State& s) -> std::optional<std::uint64_t> {
        if (!s.closed && s.mode == VideoFrameQueue::AwaitingKeyframe && s.recovery_id > r) return s.recovery_id;
        return std::nullopt;
      });
  if (!newer) return;
  const auto now = runtime::Clock::now();
  const bool raise = recovery.with_state([&](KeyframeRecovery::State& s) {
    if (!s.armed || s.highest_id != *newer || (s.pending != 0 && s.requested_id == *newer)) return false;
    s.last_request = now;
    s.pending = 1;
    s.requested_id = *newer;
    return true;
  });
  if (raise) recovery.raise_host_flag();
}

}  // namespace

std::uint64_t StreamClock::advance(std::uint64_t capture_us, std::uint64_t default_step_us) {
  if (last_capture_us) {
    const std::uint64_t p = *last_capture_us;
    const std::uint64_t delta = capture_us >= p && capture_us - p <= kMaxStepUs ? capture_us - p : default_step_us;
    stream_time_us = stream_time_us > kMaxU64 - delta ? kMaxU64 : stream_time_us + delta;
  }
  last_capture_us = capture_us;
  return stream_time_us;
}

std::uint64_t StreamClock::take_frame_index() {
  const std::uint64_t n = next_frame_index;
  if (next_frame_index != kMaxU64) ++next_frame_index;
  return n;
}

runtime::Task<void> send_video(SenderSession session, std::shared_ptr<VideoFrameQueue> queue,
                               std::shared_ptr<SessionOutputs> outputs, std::shared_ptr<KeyframeRecovery> recovery) {
  std::optional<std::uint64_t> last_sequence;
  const std::uint64_t step_us = 1000000 / std::max<std::uint32_t>(session.fps, 1);
  for (;;) {
    auto taken = queue->take();
    if (!taken.entry) {
      if (taken.closed) co_return;
      co_await queue->wait();
      continue;
    }
    QueuedFrame entry = std::move(*taken.entry);
    if (entry.session_id != session.session_id || !entry.frame) continue;
    const bool key = entry.frame->is_keyframe;
    if (last_sequence && entry.sequence != *last_sequence + 1 && !key) recovery->request(queue->begin_recovery());
    last_sequence = entry.sequence;

    if (recovery->with_state([](KeyframeRecovery::State& s) { return s.armed; }) && !key) {
      rerequest_at_gate(*recovery);
      continue;
    }
    if (outputs->closed.load()) continue;
    auto half = co_await outputs->video.lock();
    if (outputs->closed.load()) continue;
    const std::uint64_t t = half->clock.advance(entry.frame->timestamp_us, step_us);
    const std::uint64_t n = half->clock.take_frame_index();

    const auto start = runtime::Clock::now();
    // The frame stays shared while it is sent; its one copy is into the datagrams.
    const auto& data = entry.frame->data;
    auto sent = co_await stream_output::send_video_frame(
        half->output, stream_output::VideoFrameIn{std::span<const std::uint8_t>(data.data(), data.size()), t, n, key});
    const double ms = elapsed_ms(start);
    if (key)
      VLOG_INFO(kMediaLogTarget, "GameStream session {} sent {}-byte keyframe in {:.2f} ms", session.session_id,
                data.size(), ms);
    else if (ms > 20.0)
      VLOG_WARN(kMediaLogTarget, "GameStream session {} video packetizer took {:.2f} ms for {} bytes",
                session.session_id, ms, data.size());
    if (!sent) {
      VLOG_WARN(kMediaLogTarget, "GameStream video send failed: {}", sent.error());
      recovery->request(queue->begin_recovery());
    } else if (entry.recovery_id) {
      delivered_recovery(*queue, *recovery, *entry.recovery_id);
    }
  }
}

runtime::Task<void> send_audio(SenderSession session, AudioSlotReceiver slot, std::shared_ptr<SessionOutputs> outputs) {
  for (;;) {
    if (!co_await slot.changed()) co_return;
    AudioSlotValue value = slot.borrow_and_update();
    if (!value || !value->packet) continue;
    if (value->session_id != session.session_id || outputs->closed.load()) continue;
    auto half = co_await outputs->audio.lock();
    if (outputs->closed.load()) continue;
    const std::uint64_t t = half->clock.advance(value->capture_time_us, 20000);
    const auto& bytes = *value->packet;
    auto sent = co_await runtime::timeout(
        kAudioSendBudget, stream_output::send_audio_packet(half->output, std::span<const std::uint8_t>(bytes), t));
    if (!sent) {
      VLOG_WARN(kMediaLogTarget, "GameStream audio send exceeded latency budget; dropped");
    } else if (!*sent) {
      VLOG_WARN(kMediaLogTarget, "GameStream audio send failed: {}", sent->error());
    }
  }
}

}  // namespace gamestream_host
