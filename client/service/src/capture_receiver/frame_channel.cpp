#include "capture_receiver/frame_channel.h"

namespace capture_receiver {

std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity) {
  auto q = std::make_shared<detail::FrameQueue>(capacity);
  return {FrameSender(q), FrameReceiver(q)};
}

FrameSender& FrameSender::operator=(FrameSender&& o) noexcept {
  if (this != &o) {
    reset();
    q_ = std::move(o.q_);
  }
  return *this;
}

SendStatus FrameSender::send(EncodedFrame&& frame) {
  if (!q_) return SendStatus::Closed;
  {
    std::unique_lock lock(q_->mu);
    // Counted only while the wait has let go of the lock, so an observer sees a parked sender.
    ++q_->parked_senders;
    q_->room.wait(lock, [&] { return q_->receiver_gone || q_->queue.size() < q_->capacity; });
    --q_->parked_senders;
    if (q_->receiver_gone) return SendStatus::Closed;
    q_->queue.push_back(std::move(frame));
  }
  q_->ready.notify_one();
  return SendStatus::Sent;
}

SendStatus FrameSender::try_send(EncodedFrame&& frame) {
  if (!q_) return SendStatus::Closed;
  {
    std::lock_guard lock(q_->mu);
    if (q_->receiver_gone) return SendStatus::Closed;
    if (q_->queue.size() >= q_->capacity) return SendStatus::Full;
    q_->queue.push_back(std::move(frame));
  }
  q_->ready.notify_one();
  return SendStatus::Sent;
}

void FrameSender::reset() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    q_->sender_gone = true;
  }
  q_->ready.notify_one();
  q_.reset();
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& o) noexcept {
  if (this != &o) {
    reset();
    q_ = std::move(o.q_);
  }
  return *this;
}

runtime::Task<std::optional<EncodedFrame>> FrameReceiver::recv() {
  auto q = q_;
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
  if (!q_) return 0;
  std::lock_guard lock(q_->mu);
  return q_->parked_senders;
}

std::size_t FrameReceiver::len() const {
  if (!q_) return 0;
  std::lock_guard lock(q_->mu);
  return q_->queue.size();
}

void FrameReceiver::reset() {
  if (!q_) return;
  std::deque<EncodedFrame> dropped;
  {
    std::lock_guard lock(q_->mu);
    q_->receiver_gone = true;
    dropped.swap(q_->queue);
  }
  q_->room.notify_all();
  q_.reset();
}

}  // namespace capture_receiver
