#pragma once
// A wait over several channels that takes nothing: it ends once one of them has something for
// its receiver (a value, a lag report or the close) or the deadline has come, and the caller
// then takes with try_recv in an order of its own. A source that lost the race keeps its item,
// where a select over recv() calls would have taken it in the losing branch and dropped it. One
// waiter is parked on every source at once, so a wait costs one wake-up however many sources
// it watches, and a wait on a source that is ready already parks nothing.
//
// A source has
//   bool arm(const std::shared_ptr<detail::Waiter>&);    // ready now, or the waiter parked on it
//   void disarm(const std::shared_ptr<detail::Waiter>&); // the waiter taken out again
// (broadcast::Receiver has both). A null source is not watched.

#include "runtime/core.h"
#include "runtime/time.h"

#include <exception>
#include <memory>
#include <optional>

namespace runtime {

template <class... S>
Task<void> wait_ready(std::optional<TimePoint> deadline, S*... sources) {
  auto w = std::make_shared<detail::Waiter>();
  bool ready = false;
  auto arm = [&](auto* s) {
    if (!ready && s && s->arm(w)) ready = true;
  };
  (arm(sources), ...);
  std::exception_ptr ep;
  if (!ready) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::optional<detail::TimerKey> key;
    if (deadline) key = detail::add_timer(ex, *deadline, w);
    try {
      co_await w->wait();
    } catch (...) {
      ep = std::current_exception();
    }
    if (key) detail::remove_timer(ex, *key);
  }
  auto disarm = [&](auto* s) {
    if (s) s->disarm(w);
  };
  (disarm(sources), ...);
  if (ep) std::rethrow_exception(ep);
}

}  // namespace runtime
