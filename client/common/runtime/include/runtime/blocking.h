#pragma once
// The blocking pool: threads apart from the run time's workers, for calls that may block
// (files, processes, libraries without an asynchronous interface).

#include "runtime/core.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace runtime {
namespace detail {

// The blocking pool that belongs to the context behind `ex`.
boost::asio::thread_pool::executor_type blocking_executor(const Executor& ex);

// Counts one job in flight from its hand-over until it ends or is dropped unrun.
struct BlockingCount {
  bool held = true;
  BlockingCount() noexcept { note_blocking(1); }
  BlockingCount(BlockingCount&& o) noexcept : held(std::exchange(o.held, false)) {}
  BlockingCount& operator=(BlockingCount&&) = delete;
  ~BlockingCount() { release(); }
  void release() noexcept {
    if (std::exchange(held, false)) note_blocking(-1);
  }
};

template <class R>
struct BlockingJob {
  std::optional<Value<R>> value;
  std::exception_ptr error;
  std::shared_ptr<Waiter> done = std::make_shared<Waiter>();
};

}  // namespace detail

// Runs f() on the blocking pool and resumes with its result. Aborting the awaiting task stops
// the wait at once; f itself still runs to its end.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  boost::asio::post(detail::blocking_executor(ex),
                    [job, f = std::move(f), counted = detail::BlockingCount{}]() mutable {
                      try {
                        if constexpr (std::is_void_v<R>) {
                          f();
                          job->value.emplace();
                        } else {
                          job->value.emplace(f());
                        }
                      } catch (...) {
                        job->error = std::current_exception();
                      }
                      counted.release();
                      job->done->notify();
                    });
  co_await job->done->wait();
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

}  // namespace runtime
