#pragma once
// One-shot reply: one value from one sender to one receiver. The receiver gets kChannelClosed
// when the sender is dropped without sending; send() fails once the receiver is gone.

#include "base/result.h"
#include "runtime/core.h"
#include "runtime/handle.h"

#include <optional>
#include <utility>

namespace runtime::oneshot {
namespace detail {

template <class T>
struct Shared {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  runtime::detail::WaitList waiters;
};

template <class T>
using SenderRole = runtime::detail::Single<&Shared<T>::sender_gone, &Shared<T>::waiters>;

struct ReceiverRole {
  static constexpr bool copyable = false;
  template <class S>
  static auto detach(S& s) {
    s.receiver_gone = true;
    return std::exchange(s.value, std::nullopt);
  }
};

}  // namespace detail

template <class T>
class Sender : public runtime::detail::Handle<detail::Shared<T>, detail::SenderRole<T>> {
  using Base = runtime::detail::Handle<detail::Shared<T>, detail::SenderRole<T>>;
  using Base::state_;

 public:
  using Base::Base;

  // Consumes the sender; kChannelClosed when the receiver is gone (the value is dropped).
  base::Status send(T value) {
    if (!state_) return base::Err(kChannelClosed);
    auto s = std::move(state_);
    std::lock_guard lock(s->mu);
    s->sender_gone = true;
    if (s->receiver_gone) return base::Err(kChannelClosed);
    s->value.emplace(std::move(value));
    s->waiters.notify_all();
    return base::ok();
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }
};

template <class T>
class Receiver : public runtime::detail::Handle<detail::Shared<T>, detail::ReceiverRole> {
  using Base = runtime::detail::Handle<detail::Shared<T>, detail::ReceiverRole>;
  using Base::state_;

 public:
  using Base::Base;

  // The value, or kChannelClosed when the sender went away without one. The value is taken.
  Task<base::Result<T>> recv() {
    return runtime::detail::wait_until<base::Result<T>>(state_, &detail::Shared<T>::waiters, base::Err(kChannelClosed),
                                                        [](detail::Shared<T>& s) {
                                                          std::optional<base::Result<T>> r;
                                                          if (s.value || s.sender_gone) r.emplace(take(s));
                                                          return r;
                                                        });
  }

  // kChannelEmpty while the sender has not sent yet.
  base::Result<T> try_recv() {
    if (!state_) return base::Err(kChannelClosed);
    std::lock_guard lock(state_->mu);
    if (!state_->value && !state_->sender_gone) return base::Err(kChannelEmpty);
    return take(*state_);
  }

 private:
  // Under mu, once the value came or the sender is gone.
  static base::Result<T> take(detail::Shared<T>& s) {
    if (!s.value) return base::Err(kChannelClosed);
    T v(std::move(*s.value));
    s.value.reset();
    return v;
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime::oneshot
