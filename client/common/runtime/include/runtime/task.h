#pragma once
// Spawned tasks. Each task runs on its own strand of the run time, so it never runs on two
// threads at once. abort() takes effect at the task's next suspension point; dropping a
// JoinHandle leaves the task running unless abort_on_drop() was asked for.

#include "base/result.h"
#include "runtime/core.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <type_traits>

namespace runtime {
namespace detail {

// The untyped half of a task's state.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(Executor strand) : strand_(std::move(strand)) {}
  void abort();
  bool abort_requested() const { return abort_requested_.load(); }
  bool finished() const;
  // Called once on the task's strand when the coroutine has ended.
  void finish(std::exception_ptr e);
  // Set by the task body once it has run to its end.
  bool body_done = false;
  // Waits for the end; returns an empty text on success, else the error.
  Task<std::string> wait_finished();
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  const Executor& strand() const { return strand_; }

 private:
  Executor strand_;
  boost::asio::cancellation_signal signal_;  // used on the strand only
  std::atomic<bool> abort_requested_{false};
  mutable std::mutex mu_;
  bool finished_ = false;
  std::string error_;
  WaitList joiners_;
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<T> value;
};
template <>
struct TaskState<void> : TaskCore {
  using TaskCore::TaskCore;
};

// A fresh strand on the context behind `ex` (not nested in the caller's strand).
Executor task_strand(const Executor& ex);

template <class T>
Task<void> run_task(Task<T> aw, std::shared_ptr<TaskState<T>> st) {
  if (st->abort_requested()) co_return;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
  } else {
    st->value.emplace(co_await std::move(aw));
  }
  st->body_done = true;
}

}  // namespace detail

// Stops a task from elsewhere; copyable.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> c) : core_(std::move(c)) {}
  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return !core_ || core_->finished(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  using Output = std::conditional_t<std::is_void_v<T>, base::Status, base::Result<T>>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      abort_on_drop_ = o.abort_on_drop_;
    }
    return *this;
  }
  ~JoinHandle() { drop(); }

  // Waits for the task; the error is kTaskAborted when it was aborted, or the text of an
  // exception that escaped it. Joining a second time reports the value as taken.
  Task<Output> join() {
    if (!st_) co_return base::Err("task already joined");
    auto st = st_;
    auto err = co_await st->wait_finished();
    if (!err.empty()) co_return base::Err(std::move(err));
    if constexpr (std::is_void_v<T>) {
      co_return base::ok();
    } else {
      if (!st->value) co_return base::Err("task already joined");
      T v = std::move(*st->value);
      st->value.reset();
      co_return v;
    }
  }

  void abort() const {
    if (st_) st_->abort();
  }
  bool is_finished() const { return !st_ || st_->finished(); }
  AbortHandle abort_handle() const { return AbortHandle(st_); }
  // Makes dropping this handle abort the task.
  JoinHandle&& abort_on_drop() && {
    abort_on_drop_ = true;
    return std::move(*this);
  }
  void set_abort_on_drop(bool on) { abort_on_drop_ = on; }

 private:
  void drop() {
    if (st_ && abort_on_drop_) st_->abort();
    st_.reset();
  }
  std::shared_ptr<detail::TaskState<T>> st_;
  bool abort_on_drop_ = false;
};

// Starts `aw` as a task on the context of `ex`.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> aw) {
  auto st = std::make_shared<detail::TaskState<T>>(detail::task_strand(ex));
  // Started from the strand's queue, never inline in the caller (a spawn from a worker
  // would otherwise run the child up to its first suspension inside spawn()).
  boost::asio::post(st->strand(), [st, aw = std::move(aw)]() mutable {
    boost::asio::co_spawn(
        st->strand(), detail::run_task(std::move(aw), st),
        boost::asio::bind_cancellation_slot(st->slot(), [st](std::exception_ptr e) { st->finish(e); }));
  });
  detail::note_activity();
  return JoinHandle<T>(std::move(st));
}

// Lets other tasks run before continuing.
Task<void> yield_now();

}  // namespace runtime
