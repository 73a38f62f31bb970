#pragma once
// Latest-value channel: receivers read the current value and wait for a newer one; values in
// between may be skipped. One sender, any number of receivers.

#include "base/result.h"
#include "runtime/core.h"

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

}  // namespace detail

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(std::shared_ptr<detail::Shared<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  Receiver(const Receiver& o) : s_(o.s_), seen_(o.seen_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() { reset(); }

  // A copy of the current value (not marked as seen).
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // A copy of the current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }

  // Waits for a value not yet seen and marks it seen; kChannelClosed when the sender is gone
  // and nothing new is left.
  Task<base::Status> changed() {
    if (!s_) co_return base::Err(kChannelClosed);
    auto s = s_;
    for (;;) {
      std::shared_ptr<runtime::detail::Waiter> w;
      {
        std::lock_guard lock(s->mu);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return base::ok();
        }
        if (s->sender_gone) co_return base::Err(kChannelClosed);
        w = s->waiters.push();
      }
      co_await runtime::detail::park(s->mu, s->waiters, std::move(w));
    }
  }

  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->receivers;
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Stores the value and wakes the receivers. kChannelClosed when no receiver is left (the
  // value is still stored, for later subscribers).
  base::Status send(T value) {
    return modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place and wakes the receivers.
  template <class F>
  base::Status modify(F&& f) {
    if (!s_) return base::Err(kChannelClosed);
    std::lock_guard lock(s_->mu);
    f(s_->value);
    ++s_->version;
    s_->waiters.notify_all();
    if (s_->receivers == 0) return base::Err(kChannelClosed);
    return base::ok();
  }

  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // A receiver that has seen the current value.
  Receiver<T> subscribe() const {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
    return Receiver<T>(s_, s_->version);
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }
  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
      s_->waiters.notify_all();
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

// The receiver starts with `initial` marked as seen.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace runtime::watch
