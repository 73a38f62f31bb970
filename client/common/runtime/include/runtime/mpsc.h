#pragma once
// Bounded multi-producer, single-consumer channel. send() waits while the channel is full;
// the receiver sees the end (nullopt) once every sender is gone and the queue is drained;
// senders get kChannelClosed once the receiver is gone or closed.

#include "base/result.h"
#include "runtime/core.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

namespace runtime::mpsc {
namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_closed = false;
  runtime::detail::WaitList recv_waiters;  // at most the one receiver
  runtime::detail::WaitList send_waiters;  // senders waiting for room
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room; kChannelClosed when the receiver is gone (the value is dropped).
  Task<base::Status> send(T value) {
    if (!s_) co_return base::Err(kChannelClosed);
    auto s = s_;
    for (;;) {
      std::shared_ptr<runtime::detail::Waiter> w;
      {
        std::lock_guard lock(s->mu);
        if (s->receiver_closed) co_return base::Err(kChannelClosed);
        if (s->queue.size() < s->capacity) {
          s->queue.push_back(std::move(value));
          s->recv_waiters.notify_one();
          co_return base::ok();
        }
        w = s->send_waiters.push();
      }
      co_await runtime::detail::park(s->mu, s->send_waiters, std::move(w));
    }
  }

  // Never waits: kChannelFull or kChannelClosed when the value cannot be queued. Safe from any
  // thread, including threads outside the run time.
  base::Status try_send(T value) {
    if (!s_) return base::Err(kChannelClosed);
    std::lock_guard lock(s_->mu);
    if (s_->receiver_closed) return base::Err(kChannelClosed);
    if (s_->queue.size() >= s_->capacity) return base::Err(kChannelFull);
    s_->queue.push_back(std::move(value));
    s_->recv_waiters.notify_one();
    return base::ok();
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_closed;
  }
  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) s_->recv_waiters.notify_all();
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nullopt once every sender is gone (or the channel was closed) and the
  // queue is empty.
  Task<std::optional<T>> recv() {
    if (!s_) co_return std::nullopt;
    auto s = s_;
    for (;;) {
      std::shared_ptr<runtime::detail::Waiter> w;
      {
        std::lock_guard lock(s->mu);
        if (!s->queue.empty()) {
          std::optional<T> v(std::move(s->queue.front()));
          s->queue.pop_front();
          s->send_waiters.notify_one();
          co_return v;
        }
        if (s->senders == 0 || s->receiver_closed) co_return std::nullopt;
        w = s->recv_waiters.push();
      }
      co_await runtime::detail::park(s->mu, s->recv_waiters, std::move(w));
    }
  }

  // kChannelEmpty when nothing is queued, kChannelClosed at the end.
  base::Result<T> try_recv() {
    if (!s_) return base::Err(kChannelClosed);
    std::lock_guard lock(s_->mu);
    if (!s_->queue.empty()) {
      T v(std::move(s_->queue.front()));
      s_->queue.pop_front();
      s_->send_waiters.notify_one();
      return v;
    }
    if (s_->senders == 0 || s_->receiver_closed) return base::Err(kChannelClosed);
    return base::Err(kChannelEmpty);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_closed = true;
    s_->send_waiters.notify_all();
  }

  std::size_t len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  // Queued values go with the receiver, not with the last sender.
  void drop() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_closed = true;
      s_->send_waiters.notify_all();
      dropped.swap(s_->queue);
    }
    s_.reset();
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// No bound: send() never waits. For low-rate control messages only.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace runtime::mpsc
