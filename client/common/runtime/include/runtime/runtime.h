#pragma once
// The run time: one multi-threaded io_context, its worker threads and the blocking pool.
// Including this header gives the whole toolkit.

#include "runtime/async_mutex.h"
#include "runtime/blocking.h"
#include "runtime/broadcast.h"
#include "runtime/core.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/watch.h"

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <future>

namespace runtime {

struct RuntimeOptions {
  unsigned worker_threads = 0;    // 0: one per core
  unsigned blocking_threads = 8;  // threads of the blocking pool
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  Executor executor();
  unsigned worker_threads() const;

  template <class T>
  JoinHandle<T> spawn(Task<T> aw) {
    return runtime::spawn(executor(), std::move(aw));
  }

  // Runs `aw` as a task and waits for it on the calling thread, which must not be a run-time
  // thread. For main() and tests; an exception of `aw` is rethrown here.
  template <class T>
  T block_on(Task<T> aw) {
    // On a worker this would wait for itself; that is a bug, not a state to recover from.
    if (on_runtime_thread()) std::abort();
    std::optional<detail::Value<T>> out;
    std::exception_ptr error;
    std::promise<void> done;
    auto f = done.get_future();
    boost::asio::co_spawn(detail::task_strand(executor()), detail::store_into(std::move(aw), &out),
                          [&](std::exception_ptr e) {
                            error = e;
                            done.set_value();
                          });
    f.wait();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  // Joins the calling thread to the workers until stop().
  void run();
  // Stops the workers; tasks not finished are dropped when the run time is destroyed.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
