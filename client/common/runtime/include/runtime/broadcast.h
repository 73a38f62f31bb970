#pragma once
// Broadcast channel: every receiver sees every value sent after it subscribed. The channel
// holds the last `capacity` values; a receiver that fell further behind gets one lag report
// with the number of values it missed and then continues with the oldest value held.

#include "base/result.h"
#include "runtime/core.h"
#include "runtime/handle.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace runtime::broadcast {

template <class T>
struct RecvResult {
  std::optional<T> value;    // set when a value was received
  std::uint64_t lagged = 0;  // > 0: this many values were missed (no value this time)
  bool closed = false;       // every sender is gone and all values were seen

  bool ok() const { return value.has_value(); }
  bool empty() const { return !value && lagged == 0 && !closed; }  // try_recv only
};

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 1;
  runtime::detail::WaitList waiters;

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
  // Under mu: take() would give something (a value, a lag report or the close).
  bool ready(std::uint64_t next) const { return next < tail || senders == 0; }

  // Under mu. nullopt: nothing for this receiver yet.
  std::optional<RecvResult<T>> take(std::uint64_t& next) {
    RecvResult<T> r;
    if (next < oldest()) {
      r.lagged = oldest() - next;
      next = oldest();
      return r;
    }
    if (next < tail) {
      r.value.emplace(*ring[next % ring.size()]);
      ++next;
      return r;
    }
    if (senders == 0) {
      r.closed = true;
      return r;
    }
    return std::nullopt;
  }
};

template <class T>
using SenderRole = runtime::detail::Counted<&Shared<T>::senders, &Shared<T>::waiters>;
// Receivers are not copied: a new one starts at the tail (resubscribe).
template <class T>
using ReceiverRole = runtime::detail::Counted<&Shared<T>::receivers, nullptr, false>;

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender : public runtime::detail::Handle<detail::Shared<T>, detail::SenderRole<T>> {
  using Base = runtime::detail::Handle<detail::Shared<T>, detail::SenderRole<T>>;
  using Base::state_;

 public:
  using Base::Base;
  using Base::reset;

  // Never waits. Returns how many receivers will see the value; kChannelClosed (value
  // dropped) when there is none. Allocates nothing under the channel's lock: the ring is sized
  // when the channel is made, and parked receivers are swapped out into this thread's list and
  // woken after the lock is released (waking posts to their executors).
  base::Result<std::size_t> send(T value) {
    if (!state_) return base::Err(kChannelClosed);
    std::optional<T> old;  // destroyed outside the lock
    static thread_local std::deque<std::shared_ptr<runtime::detail::Waiter>> woken;
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receivers == 0) return base::Err(kChannelClosed);
      auto& slot = state_->ring[state_->tail % state_->ring.size()];
      old.swap(slot);
      slot.emplace(std::move(value));
      ++state_->tail;
      receivers = state_->receivers;
      woken.clear();
      state_->waiters.take_all(woken);
    }
    // A woken receiver resumes elsewhere (waking never runs it here), so the list is not reused
    // before this loop ends.
    for (auto& w : woken) w->notify();
    woken.clear();
    return receivers;
  }

  // A receiver that sees values sent from now on.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }
};

template <class T>
class Receiver : public runtime::detail::Handle<detail::Shared<T>, detail::ReceiverRole<T>> {
  using Base = runtime::detail::Handle<detail::Shared<T>, detail::ReceiverRole<T>>;
  using Base::state_;

 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t next) : Base(std::move(s)), next_(next) {}
  using Base::reset;

  Task<RecvResult<T>> recv() {
    return runtime::detail::wait_until<RecvResult<T>>(state_, &detail::Shared<T>::waiters,
                                                      RecvResult<T>{std::nullopt, 0, true},
                                                      [this](detail::Shared<T>& s) { return s.take(next_); });
  }

  RecvResult<T> try_recv() {
    if (!state_) return RecvResult<T>{std::nullopt, 0, true};
    std::lock_guard lock(state_->mu);
    if (auto r = state_->take(next_)) return std::move(*r);
    return {};
  }

  // A source of runtime::wait_ready: true when try_recv() would give something now; otherwise
  // `w` is parked here until the next send or the close, and taken out again by disarm().
  bool arm(const std::shared_ptr<runtime::detail::Waiter>& w) {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    if (state_->ready(next_)) return true;
    state_->waiters.push(w);
    return false;
  }
  void disarm(const std::shared_ptr<runtime::detail::Waiter>& w) {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->waiters.remove(w);
  }

  // A new receiver that starts with the values sent from now on.
  Receiver resubscribe() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return Receiver(state_, state_->tail);
  }

 private:
  std::uint64_t next_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  ++state_->receivers;
  return Receiver<T>(state_, state_->tail);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace runtime::broadcast
