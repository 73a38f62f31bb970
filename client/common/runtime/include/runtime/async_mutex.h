#pragma once
// An asynchronous mutex around a value: lock() suspends the task instead of blocking its thread,
// so a holder may await (a connection handle can be held across a whole connect).

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/sync.h"

namespace runtime {

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  template <class... A>
  explicit AsyncMutex(A&&... args) : value_(std::forward<A>(args)...) {}

  Task<Guard> lock() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (!locked_) {
          locked_ = true;
          co_return Guard(this);
        }
      }
      // A release between the check and this wait leaves a permit, so no wake-up is lost.
      co_await released_.notified();
    }
  }

  // The lock when it is free now; never waits.
  std::optional<Guard> try_lock() {
    std::lock_guard l(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return std::optional<Guard>(std::in_place, this);
  }

 private:
  void unlock() {
    {
      std::lock_guard l(mu_);
      locked_ = false;
    }
    released_.notify_one();
  }

  std::mutex mu_;
  bool locked_ = false;
  Notify released_;
  T value_;
};

}  // namespace runtime
