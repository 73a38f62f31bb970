#pragma once
// Latest-value channel: receivers read the current value and wait for a newer one; values in
// between may be skipped. One sender, any number of receivers.

#include "base/result.h"
#include "runtime/core.h"
#include "runtime/handle.h"

#include <cstdint>
#include <utility>

namespace runtime::watch {
namespace detail {

template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 1;
  bool sender_gone = false;
  runtime::detail::WaitList waiters;
};

template <class T>
using ReceiverRole = runtime::detail::Counted<&Shared<T>::receivers>;
template <class T>
using SenderRole = runtime::detail::Single<&Shared<T>::sender_gone, &Shared<T>::waiters>;

}  // namespace detail

template <class T>
class Receiver : public runtime::detail::Handle<detail::Shared<T>, detail::ReceiverRole<T>> {
  using Base = runtime::detail::Handle<detail::Shared<T>, detail::ReceiverRole<T>>;
  using Base::state_;

 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen) : Base(std::move(s)), seen_(seen) {}
  using Base::reset;

  // A copy of the current value (not marked as seen).
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // A copy of the current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }

  // Waits for a value not yet seen and marks it seen; kChannelClosed when the sender is gone
  // and nothing new is left.
  Task<base::Status> changed() {
    return runtime::detail::wait_until<base::Status>(state_, &detail::Shared<T>::waiters, base::Err(kChannelClosed),
                                                     [this](detail::Shared<T>& s) -> std::optional<base::Status> {
                                                       if (s.version != seen_) {
                                                         seen_ = s.version;
                                                         return base::ok();
                                                       }
                                                       if (s.sender_gone) return base::Err(kChannelClosed);
                                                       return std::nullopt;
                                                     });
  }

 private:
  std::uint64_t seen_ = 0;
};

template <class T>
class Sender : public runtime::detail::Handle<detail::Shared<T>, detail::SenderRole<T>> {
  using Base = runtime::detail::Handle<detail::Shared<T>, detail::SenderRole<T>>;
  using Base::state_;

 public:
  using Base::Base;
  using Base::reset;

  // Stores the value and wakes the receivers. kChannelClosed when no receiver is left (the
  // value is still stored, for later subscribers).
  base::Status send(T value) {
    return modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place and wakes the receivers.
  template <class F>
  base::Status modify(F&& f) {
    if (!state_) return base::Err(kChannelClosed);
    std::lock_guard lock(state_->mu);
    f(state_->value);
    ++state_->version;
    state_->waiters.notify_all();
    if (state_->receivers == 0) return base::Err(kChannelClosed);
    return base::ok();
  }

  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // A receiver that has seen the current value.
  Receiver<T> subscribe() const {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return Receiver<T>(state_, state_->version);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }
};

// The receiver starts with `initial` marked as seen.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace runtime::watch
