// A sender with at most one send in flight and, while one runs, only the newest value waiting:
// fast pointer motion costs one waiting move, never a queue of stale ones.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "async_task.h"
#include "base/result.h"
#include "session_lifecycle.h"

namespace app {

template <class T>
class LatestAsyncValueSender {
 public:
  using SendOperation = std::function<Future<base::Status>(const T&)>;
  using ErrorHandler = std::function<void(const base::Err&)>;

  LatestAsyncValueSender(SendOperation send, ErrorHandler onError)
      : send_(std::move(send)), onError_(std::move(onError)) {}

  void add(T value) {
    if (gate_.closed()) return;
    if (sending_) {
      pending_ = std::move(value);
      return;
    }
    start(std::move(value));
  }

  void dispose() {
    gate_.close();
    pending_.reset();
  }

  bool sending() const { return sending_; }
  bool hasPending() const { return pending_.has_value(); }

 private:
  void start(T value) {
    sending_ = true;
    Future<base::Status> sent = send_(value);
    // A send's end is taken after dispose too: its error is reported and the sender is idle.
    sent.then(gate_.bindPresent([this](const base::Status& s) {
      if (!s.ok() && onError_) onError_(s.err());
      if (gate_.closed() || !pending_) {
        sending_ = false;
        return;
      }
      T next = std::move(*pending_);
      pending_.reset();
      start(std::move(next));
    }));
  }

  SendOperation send_;
  ErrorHandler onError_;
  bool sending_ = false;
  std::optional<T> pending_;
  SessionLifecycleGate gate_;  // closed once disposed
};

}  // namespace app
