#include "runtime/testing.h"

#include <boost/asio/post.hpp>

#include <condition_variable>

namespace asio = boost::asio;

namespace runtime::testing {
namespace {

// Tries to occupy every worker at once, so that no handler is running when it returns: true when
// it did. A worker held longer than a moment (a task that blocks it) is not waited for.
bool barrier(Runtime& rt) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    unsigned inside = 0;
    unsigned left = 0;
    bool met = false;
  };
  auto st = std::make_shared<State>();
  const unsigned n = rt.worker_threads();
  for (unsigned i = 0; i < n; ++i) {
    asio::post(rt.context(), [st, n] {
      std::unique_lock lock(st->mu);
      if (++st->inside >= n) st->met = true;
      st->cv.notify_all();
      st->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return st->met; });
      --st->inside;
      ++st->left;
      st->cv.notify_all();
    });
  }
  std::unique_lock lock(st->mu);
  st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->left >= n; });
  return st->met && st->left >= n;
}

}  // namespace

// Quiet means two rounds in a row in which every worker was held by the barrier and nothing
// happened meanwhile. A round in which some worker stayed busy (a task preempted mid-run on a
// loaded machine, say) proves nothing and is tried again, for up to about two seconds of such
// rounds; a worker blocked for longer than that is then taken as it is.
void settle(Runtime& rt) {
  int quiet = 0, apart = 0;
  for (int round = 0; quiet < 2 && round < 10000; ++round) {
    auto before = detail::activity();
    const bool together = barrier(rt);
    if (!together && ++apart <= 40) {
      quiet = 0;
      continue;
    }
    quiet = detail::activity() == before ? quiet + 1 : 0;
  }
}

void advance(Runtime& rt, std::chrono::nanoseconds d) {
  settle(rt);
  if (!base::Clock::paused()) return;
  const auto target = Clock::now() + std::chrono::duration_cast<Duration>(d);
  for (;;) {
    auto next = detail::next_deadline(rt.executor());
    if (!next || *next > target) break;
    base::Clock::advance(*next - Clock::now());
    settle(rt);
  }
  base::Clock::advance(target - Clock::now());
  settle(rt);
}

}  // namespace runtime::testing
