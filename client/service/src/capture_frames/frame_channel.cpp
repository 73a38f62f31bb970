#include "capture_frames/frame_channel.h"

namespace capture_receiver {

std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity) {
  auto q = std::make_shared<detail::FrameQueue>(capacity);
  return {FrameSender(q), FrameReceiver(q)};
}

FrameSender& FrameSender::operator=(FrameSender&& o) noexcept {
  if (this != &o) {
    reset();
    queue_ = std::move(o.queue_);
  }
  return *this;
}

SendStatus FrameSender::send(EncodedFrame&& frame) {
  if (!queue_) return SendStatus::Closed;
  {
    std::unique_lock lock(queue_->mu);
    // Counted only while the wait has let go of the lock, so an observer sees a parked sender.
    ++queue_->parked_senders;
    queue_->room.wait(lock, [&] { return queue_->receiver_gone || queue_->queue.size() < queue_->capacity; });
    --queue_->parked_senders;
    if (queue_->receiver_gone) return SendStatus::Closed;
    queue_->queue.push_back(std::move(frame));
  }
  queue_->ready.notify_one();
  return SendStatus::Sent;
}

SendStatus FrameSender::try_send(EncodedFrame&& frame) {
  if (!queue_) return SendStatus::Closed;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->receiver_gone) return SendStatus::Closed;
    if (queue_->queue.size() >= queue_->capacity) return SendStatus::Full;
    queue_->queue.push_back(std::move(frame));
  }
  queue_->ready.notify_one();
  return SendStatus::Sent;
}

void FrameSender::reset() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    queue_->sender_gone = true;
  }
  queue_->ready.notify_one();
  queue_.reset();
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& o) noexcept {
  if (this != &o) {
    reset();
    queue_ = std::move(o.queue_);
  }
  return *this;
}

runtime::Task<std::optional<EncodedFrame>> FrameReceiver::recv() {
  auto q = queue_;
  if (!q) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(q->mu);
      if (!q->queue.empty()) {
        std::optional<EncodedFrame> frame(std::move(q->queue.front()));
        q->queue.pop_front();
        q->room.notify_one();
        co_return frame;
      }
      if (q->sender_gone || q->receiver_gone) co_return std::nullopt;
    }
    co_await q->ready.notified();
  }
}

std::size_t FrameReceiver::parked_senders() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mu);
  return queue_->parked_senders;
}

std::size_t FrameReceiver::len() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mu);
  return queue_->queue.size();
}

void FrameReceiver::reset() {
  if (!queue_) return;
  std::deque<EncodedFrame> dropped;
  {
    std::lock_guard lock(queue_->mu);
    queue_->receiver_gone = true;
    dropped.swap(queue_->queue);
  }
  queue_->room.notify_all();
  queue_.reset();
}

}  // namespace capture_receiver
