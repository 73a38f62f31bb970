#pragma once
// Bounded multi-producer, single-consumer channel. send() waits while the channel is full;
// the receiver sees the end (nullopt) once every sender is gone and the queue is drained;
// senders get kChannelClosed once the receiver is gone or closed.

#include "base/result.h"
#include "runtime/core.h"
#include "runtime/handle.h"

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

template <class T>
using SenderRole = runtime::detail::Counted<&Shared<T>::senders, &Shared<T>::recv_waiters>;

// Queued values go with the receiver, not with the last sender.
struct ReceiverRole {
  static constexpr bool copyable = false;
  template <class S>
  static auto detach(S& s) {
    s.receiver_closed = true;
    s.send_waiters.notify_all();
    return std::exchange(s.queue, {});
  }
};

}  // namespace detail

template <class T>
class Sender : public runtime::detail::Handle<detail::Shared<T>, detail::SenderRole<T>> {
  using Base = runtime::detail::Handle<detail::Shared<T>, detail::SenderRole<T>>;
  using Base::state_;

 public:
  using Base::Base;
  using Base::reset;

  // Waits for room; kChannelClosed when the receiver is gone (the value is dropped).
  Task<base::Status> send(T value) {
    return runtime::detail::wait_until<base::Status>(
        state_, &detail::Shared<T>::send_waiters, base::Err(kChannelClosed),
        [value = std::move(value)](detail::Shared<T>& s) mutable -> std::optional<base::Status> {
          if (s.receiver_closed) return base::Err(kChannelClosed);
          if (s.queue.size() >= s.capacity) return std::nullopt;
          s.queue.push_back(std::move(value));
          s.recv_waiters.notify_one();
          return base::ok();
        });
  }

  // Never waits: kChannelFull or kChannelClosed when the value cannot be queued. Safe from any
  // thread, including threads outside the run time.
  base::Status try_send(T value) {
    if (!state_) return base::Err(kChannelClosed);
    std::lock_guard lock(state_->mu);
    if (state_->receiver_closed) return base::Err(kChannelClosed);
    if (state_->queue.size() >= state_->capacity) return base::Err(kChannelFull);
    state_->queue.push_back(std::move(value));
    state_->recv_waiters.notify_one();
    return base::ok();
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_closed;
  }
};

template <class T>
class Receiver : public runtime::detail::Handle<detail::Shared<T>, detail::ReceiverRole> {
  using Base = runtime::detail::Handle<detail::Shared<T>, detail::ReceiverRole>;
  using Base::state_;

 public:
  using Base::Base;

  // The next value; nullopt once every sender is gone (or the channel was closed) and the
  // queue is empty.
  Task<std::optional<T>> recv() {
    return runtime::detail::wait_until<std::optional<T>>(state_, &detail::Shared<T>::recv_waiters, std::nullopt,
                                                         [](detail::Shared<T>& s) -> std::optional<std::optional<T>> {
                                                           if (auto v = take(s)) return std::move(v);
                                                           if (s.senders == 0 || s.receiver_closed)
                                                             return std::optional<T>();
                                                           return std::nullopt;
                                                         });
  }

  // kChannelEmpty when nothing is queued, kChannelClosed at the end.
  base::Result<T> try_recv() {
    if (!state_) return base::Err(kChannelClosed);
    std::lock_guard lock(state_->mu);
    if (auto v = take(*state_)) return std::move(*v);
    if (state_->senders == 0 || state_->receiver_closed) return base::Err(kChannelClosed);
    return base::Err(kChannelEmpty);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_closed = true;
    state_->send_waiters.notify_all();
  }

  std::size_t len() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

 private:
  // Under mu: the oldest value, making room for one waiting sender.
  static std::optional<T> take(detail::Shared<T>& s) {
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.queue.front()));
    s.queue.pop_front();
    s.send_waiters.notify_one();
    return v;
  }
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
