#include "runtime/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace runtime {
namespace detail {

void TaskCore::abort() {
  if (abort_requested_.exchange(true)) return;
  note_activity();
  // The signal belongs to the task's strand; emitting elsewhere would race the task.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void TaskCore::finish(std::exception_ptr e) {
  std::string err;
  if (!body_done) {
    if (abort_requested_) {
      err = kTaskAborted;
    } else if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        err = std::string("task failed: ") + x.what();
      } catch (...) {
        err = "task failed";
      }
    } else {
      err = kTaskAborted;
    }
  }
  std::lock_guard lock(mu_);
  finished_ = true;
  error_ = std::move(err);
  joiners_.notify_all();
}

Task<std::string> TaskCore::wait_finished() {
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      if (finished_) co_return error_;
      w = joiners_.push();
    }
    co_await park(mu_, joiners_, std::move(w));
  }
}

Executor task_strand(const Executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (auto* io = ex.target<IoEx>()) return asio::make_strand(*io);
  if (auto* s = ex.target<asio::strand<IoEx>>()) return asio::make_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

}  // namespace detail

Task<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace runtime
