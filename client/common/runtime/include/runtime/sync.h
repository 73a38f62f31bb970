#pragma once
// Notify (a wake-up that stores one permit) and cancellation tokens.

#include "runtime/core.h"

#include <vector>

namespace runtime {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiting task; with none waiting, stores a single permit for the next notified().
  void notify_one();
  // Wakes every task waiting now; stores no permit.
  void notify_waiters();
  // Completes at a notify_one() (or at once, taking the stored permit) or notify_waiters().
  Task<void> notified();

 private:
  std::mutex mu_;
  detail::WaitList waiters_;
  bool permit_ = false;
};

// Shared cancellation flag. Copies share one state; child tokens are cancelled with their
// parent, not the other way round.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  Task<void> cancelled() const;
  CancellationToken child_token() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace runtime
