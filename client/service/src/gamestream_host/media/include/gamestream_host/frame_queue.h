#pragma once
// A session's video between its media task (the one producer) and its video sender (the one
// consumer): at most about 150 ms of frames. An overflow throws the stale frames away and asks
// for one recovery key frame; until it arrives, frames that are not key frames are dropped. Key
// frame requests go through the session's KeyframeRecovery, at most one per 500 ms.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "gamestream_api/shared_capture.h"
#include "runtime/sync.h"
#include "runtime/time.h"

namespace gamestream_host {

inline constexpr std::string_view kMediaLogTarget = "velmora_host::gamestream_host";

struct QueuedFrame {
  std::optional<std::uint64_t> recovery_id;  // only on a key frame that answers a recovery
  VideoFrame frame;
  std::uint64_t sequence = 0;  // the session's count of accepted frames (1 for the first)
  std::uint32_t session_id = 0;
};

// Fixed room, reserved once; oldest first.
class FrameRing {
 public:
  explicit FrameRing(std::size_t capacity) : items_(capacity) {}
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const QueuedFrame& at(std::size_t i) const { return items_[(head_ + i) % items_.size()]; }
  void push_back(QueuedFrame f);
  std::optional<QueuedFrame> pop_front();
  void clear();
  // Keeps the key frames in their order and drops the rest.
  void keep_key_frames();

 private:
  std::vector<QueuedFrame> items_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

class KeyframeRecovery {
 public:
  struct State {
    std::uint64_t pending = 1;
    std::uint64_t requested_id = 1;
    std::optional<runtime::TimePoint> last_request;
    std::uint64_t highest_id = 1;
    bool armed = true;  // the video sender's key-frame gate
  };

  // Already holding one request for recovery 1, made now.
  explicit KeyframeRecovery(std::shared_ptr<std::atomic<bool>> host_flag);

  // Asks for a key frame for `id`; at most one raise of the host flag per 500 ms while armed.
  void request(std::uint64_t id);
  // Records a request without raising the host flag.
  void note_request(std::uint64_t id);
  void raise_host_flag() { host_flag_->store(true); }
  const std::shared_ptr<std::atomic<bool>>& host_flag() const { return host_flag_; }

  // Runs f(state) under the lock; f must not wait.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard l(mu_);
    return f(state_);
  }

 private:
  std::shared_ptr<std::atomic<bool>> host_flag_;
  std::mutex mu_;
  State state_;
};

class VideoFrameQueue {
 public:
  enum Mode : std::uint8_t { Normal = 0, AwaitingKeyframe = 1, KeyframeQueued = 2 };
  struct State {
    explicit State(std::size_t bound) : frames(bound) {}
    FrameRing frames;
    std::uint64_t recovery_id = 0;
    bool closed = false;
    std::uint8_t mode = Normal;
  };

  // min(max(ceil(max(fps, 1) * 150 / 1000), 4), 48), in saturating 32-bit steps.
  static std::uint64_t bound_for_fps(std::uint32_t fps);

  explicit VideoFrameQueue(std::uint64_t bound);
  std::uint64_t bound() const { return bound_; }

  // The producer's push; true when the queue is closed (the producer stops).
  bool push(VideoFrame frame, std::uint64_t sequence, std::uint32_t session_id, KeyframeRecovery& recovery);
  // Starts a recovery (flushing the queue) or joins the one under way; its id.
  std::uint64_t begin_recovery();
  void close();

  // The consumer's take: the first entry, or none with whether the queue is closed.
  struct Taken {
    std::optional<QueuedFrame> entry;
    bool closed = false;
  };
  Taken take();
  // Completes after a push or close; a push since the last wait is not missed.
  runtime::Task<void> wait() { return notify_.notified(); }

  template <class F>
  auto with_state(F&& f) {
    std::lock_guard l(mu_);
    return f(state_);
  }

 private:
  const std::uint64_t bound_;
  // One consumer: notify_one keeps a permit for a wait that has not begun yet.
  runtime::Notify notify_;
  std::mutex mu_;
  State state_;
};

}  // namespace gamestream_host
