// A sender with at most one send in flight and, while one runs, only the newest value waiting:
// fast pointer motion costs one waiting move, never a queue of stale ones.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "async_task.h"
#include "base/result.h"

namespace app {

template <class T>
class LatestAsyncValueSender : public std::enable_shared_from_this<LatestAsyncValueSender<T>> {
 public:
  using SendOperation = std::function<Future<base::Status>(const T&)>;
  using ErrorHandler = std::function<void(const base::Err&)>;

  LatestAsyncValueSender(SendOperation send, ErrorHandler onError)
      : send_(std::move(send)), onError_(std::move(onError)) {}

  void add(T value) {
    if (disposed_) return;
    if (sending_) {
      pending_ = std::move(value);
      return;
    }
    start(std::move(value));
  }

  void dispose() {
    disposed_ = true;
    pending_.reset();
  }

  bool sending() const { return sending_; }
  bool hasPending() const { return pending_.has_value(); }

 private:
  void start(T value) {
    sending_ = true;
    Future<base::Status> sent = send_(value);
    std::weak_ptr<LatestAsyncValueSender> weak = this->weak_from_this();
    sent.then([weak, sent] {
      auto self = weak.lock();
      if (!self) return;
      if (const base::Status& s = sent.get(); !s.ok() && self->onError_) self->onError_(s.err());
      if (self->disposed_ || !self->pending_) {
        self->sending_ = false;
        return;
      }
      T next = std::move(*self->pending_);
      self->pending_.reset();
      self->start(std::move(next));
    });
  }

  SendOperation send_;
  ErrorHandler onError_;
  bool disposed_ = false;
  bool sending_ = false;
  std::optional<T> pending_;
};

}  // namespace app
