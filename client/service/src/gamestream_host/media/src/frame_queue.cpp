#include "gamestream_host/frame_queue.h"

#include <chrono>
#include <limits>

#include "capture_frames/encoded_frame.h"
#include "logging/log.h"

namespace gamestream_host {
namespace {

std::uint64_t next_id(std::uint64_t id) { return id == std::numeric_limits<std::uint64_t>::max() ? 1 : id + 1; }

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t s = a + b;
  return s < a ? std::numeric_limits<std::uint32_t>::max() : s;
}

std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = static_cast<std::uint64_t>(a) * b;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}

}  // namespace

void FrameRing::push_back(QueuedFrame f) {
  items_[(head_ + count_) % items_.size()] = std::move(f);
  ++count_;
}

std::optional<QueuedFrame> FrameRing::pop_front() {
  if (count_ == 0) return std::nullopt;
  QueuedFrame f = std::move(items_[head_]);
  items_[head_] = QueuedFrame{};
  head_ = (head_ + 1) % items_.size();
  --count_;
  return f;
}

void FrameRing::clear() {
  while (pop_front()) {
  }
  head_ = 0;
}

void FrameRing::keep_key_frames() {
  const std::size_t n = count_;
  for (std::size_t i = 0; i < n; ++i) {
    auto f = pop_front();
    if (f->frame && f->frame->is_keyframe) push_back(std::move(*f));
  }
}

KeyframeRecovery::KeyframeRecovery(std::shared_ptr<std::atomic<bool>> host_flag) : host_flag_(std::move(host_flag)) {
  state_.last_request = runtime::Clock::now();
}

void KeyframeRecovery::request(std::uint64_t id) {
  const auto now = runtime::Clock::now();
  {
    std::lock_guard l(mu_);
    if (id < state_.highest_id) return;
    state_.highest_id = id;
    const bool was_armed = state_.armed;
    state_.armed = true;
    if (state_.last_request && was_armed &&
        (*state_.last_request > now || now - *state_.last_request < std::chrono::milliseconds(500)))
      return;
    state_.last_request = now;
    state_.pending = 1;
    state_.requested_id = id;
  }
  raise_host_flag();
}

void KeyframeRecovery::note_request(std::uint64_t id) {
  const auto now = runtime::Clock::now();
  std::lock_guard l(mu_);
  if (id < state_.highest_id) return;
  state_.armed = true;
  state_.highest_id = id;
  state_.requested_id = id;
  state_.last_request = now;
  state_.pending = 1;
}

std::uint64_t VideoFrameQueue::bound_for_fps(std::uint32_t fps) {
  std::uint32_t v = saturating_add(saturating_mul(fps == 0 ? 1 : fps, 150), 999) / 1000;
  if (v < 4) v = 4;
  return v > 48 ? 48 : v;
}

VideoFrameQueue::VideoFrameQueue(std::uint64_t bound) : bound_(bound), state_(static_cast<std::size_t>(bound)) {}

bool VideoFrameQueue::push(VideoFrame frame, std::uint64_t sequence, std::uint32_t session_id,
                           KeyframeRecovery& recovery) {
  enum class After { None, Wake, WakeAndDebug, Request, WarnAndRequest };
  After after = After::None;
  std::size_t discarded = 0;
  std::uint64_t id = 0;
  {
    std::lock_guard l(mu_);
    auto& s = state_;
    if (s.closed) return true;
    const std::size_t len = s.frames.size();
    const bool full = len >= bound_;
    const bool key = frame && frame->is_keyframe;
    id = s.recovery_id;
    QueuedFrame entry{std::nullopt, std::move(frame), sequence, session_id};
    if (key) {
      if (s.mode == AwaitingKeyframe || (full && s.mode == KeyframeQueued)) {
        discarded = len;
        s.frames.clear();
        entry.recovery_id = id;
        s.mode = KeyframeQueued;
        after = After::WakeAndDebug;
      } else if (!full) {
        after = After::Wake;
      } else {  // mode 0, full
        discarded = len;
        s.frames.clear();
        after = After::WakeAndDebug;
      }
      s.frames.push_back(std::move(entry));
    } else if (s.mode == AwaitingKeyframe) {
      after = After::Request;
    } else if (!full) {
      s.frames.push_back(std::move(entry));
      after = After::Wake;
    } else {
      if (s.mode == Normal)
        s.frames.clear();
      else
        s.frames.keep_key_frames();
      s.recovery_id = next_id(s.recovery_id);
      id = s.recovery_id;
      s.mode = AwaitingKeyframe;
      after = After::WarnAndRequest;
    }
  }
  switch (after) {
    case After::WakeAndDebug:
      if (discarded > 0)
        VLOG_DEBUG(kMediaLogTarget, "GameStream session {} discarded {} stale queued frame(s) for recovery keyframe",
                   session_id, discarded);
      [[fallthrough]];
    case After::Wake: notify_.notify_one(); break;
    case After::WarnAndRequest:
      VLOG_WARN(kMediaLogTarget,
                "GameStream session {} video queue reached its {}-frame latency bound; requesting one recovery IDR",
                session_id, bound_);
      [[fallthrough]];
    case After::Request: recovery.request(id); break;
    case After::None: break;
  }
  return false;
}

std::uint64_t VideoFrameQueue::begin_recovery() {
  std::lock_guard l(mu_);
  if (state_.mode == AwaitingKeyframe) return state_.recovery_id;
  state_.frames.clear();
  state_.recovery_id = next_id(state_.recovery_id);
  state_.mode = AwaitingKeyframe;
  return state_.recovery_id;
}

void VideoFrameQueue::close() {
  {
    std::lock_guard l(mu_);
    state_.closed = true;
  }
  notify_.notify_one();
}

VideoFrameQueue::Taken VideoFrameQueue::take() {
  std::lock_guard l(mu_);
  return Taken{state_.frames.pop_front(), state_.closed};
}

}  // namespace gamestream_host
