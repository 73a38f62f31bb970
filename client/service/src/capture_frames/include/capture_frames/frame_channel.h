#pragma once
// The frame channel: a bounded first-in-first-out queue of encoded frames from one video
// source's producer thread to one consumer task. Each start of a source makes a new channel;
// it closes for the consumer when the producer drops its sender, and for the producer when the
// consumer drops its receiver. Frames are moved, never copied.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "capture_frames/encoded_frame.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace capture_receiver {

// Channel capacities of the sources. The direct source's reader only hands each frame on to
// the viewers, so its channel is full only while that task is late; with room for one frame a
// single late read dropped a frame and forced a key frame on every viewer. Four frames (67 ms
// at 60 fps) ride out such a hiccup; the channel is empty again as soon as the reader runs.
inline constexpr std::size_t kHelperChannelCapacity = 8;
inline constexpr std::size_t kPinnedDirectChannelCapacity = 2;
inline constexpr std::size_t kDirectChannelCapacity = 4;

enum class SendStatus { Sent, Full, Closed };

namespace detail {
struct FrameQueue {
  explicit FrameQueue(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable room;
  std::deque<EncodedFrame> queue;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::size_t parked_senders = 0;  // inside send() waiting for room
  runtime::Notify ready;           // stores a permit, so a push before the consumer waits is not lost
};
}  // namespace detail

// The one sending end; not copyable.
class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<detail::FrameQueue> q) : queue_(std::move(q)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&& o) noexcept;
  ~FrameSender() { reset(); }

  // Waits until a slot is free, then queues the frame. Closed when the receiver is gone; the
  // frame is then left with the caller. For plain threads only, never a run-time thread.
  SendStatus send(EncodedFrame&& frame);
  // Queues the frame if a slot is free; Full or Closed otherwise, the frame left with the caller.
  SendStatus try_send(EncodedFrame&& frame);
  // Closes the channel for the consumer once it has taken what is queued.
  void reset();

 private:
  std::shared_ptr<detail::FrameQueue> queue_;
};

// The one receiving end, owned by the consumer.
class FrameReceiver {
 public:
  FrameReceiver() = default;
  explicit FrameReceiver(std::shared_ptr<detail::FrameQueue> q) : queue_(std::move(q)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& o) noexcept;
  ~FrameReceiver() { reset(); }

  // The next frame in order; nullopt once the sender is gone and everything queued was taken.
  runtime::Task<std::optional<EncodedFrame>> recv();
  std::size_t len() const;
  // Producers blocked in send() for want of room; lets tests act once one has parked.
  std::size_t parked_senders() const;
  // Closes the channel for the producer; queued frames are dropped.
  void reset();

 private:
  std::shared_ptr<detail::FrameQueue> queue_;
};

std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity);

}  // namespace capture_receiver
