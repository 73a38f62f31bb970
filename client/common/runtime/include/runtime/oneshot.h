#pragma once
// One-shot reply: one value from one sender to one receiver. The receiver gets kChannelClosed
// when the sender is dropped without sending; send() fails once the receiver is gone.

#include "base/result.h"
#include "runtime/core.h"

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

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Consumes the sender; kChannelClosed when the receiver is gone (the value is dropped).
  base::Status send(T value) {
    if (!s_) return base::Err(kChannelClosed);
    auto s = std::move(s_);
    std::lock_guard lock(s->mu);
    s->sender_gone = true;
    if (s->receiver_gone) return base::Err(kChannelClosed);
    s->value.emplace(std::move(value));
    s->waiters.notify_all();
    return base::ok();
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->sender_gone = true;
    s_->waiters.notify_all();
  }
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

  // The value, or kChannelClosed when the sender went away without one. The value is taken.
  Task<base::Result<T>> recv() {
    if (!s_) co_return base::Err(kChannelClosed);
    auto s = s_;
    for (;;) {
      std::shared_ptr<runtime::detail::Waiter> w;
      {
        std::lock_guard lock(s->mu);
        if (s->value) {
          T v(std::move(*s->value));
          s->value.reset();
          co_return v;
        }
        if (s->sender_gone) co_return base::Err(kChannelClosed);
        w = s->waiters.push();
      }
      co_await runtime::detail::park(s->mu, s->waiters, std::move(w));
    }
  }

  // kChannelEmpty while the sender has not sent yet.
  base::Result<T> try_recv() {
    if (!s_) return base::Err(kChannelClosed);
    std::lock_guard lock(s_->mu);
    if (s_->value) {
      T v(std::move(*s_->value));
      s_->value.reset();
      return v;
    }
    if (s_->sender_gone) return base::Err(kChannelClosed);
    return base::Err(kChannelEmpty);
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  void drop() {
    if (!s_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      dropped.swap(s_->value);
    }
    s_.reset();
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace runtime::oneshot
