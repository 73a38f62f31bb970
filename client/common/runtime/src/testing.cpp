#include "runtime/testing.h"

#include <boost/asio/post.hpp>

#include <condition_variable>

namespace asio = boost::asio;

namespace runtime::testing {
namespace {

// Occupies every worker at once, so no handler is running when it returns.
void barrier(Runtime& rt) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    unsigned arrived = 0;
    unsigned left = 0;
  };
  auto st = std::make_shared<State>();
  const unsigned n = rt.worker_threads();
  for (unsigned i = 0; i < n; ++i) {
    asio::post(rt.context(), [st, n] {
      std::unique_lock lock(st->mu);
      ++st->arrived;
      st->cv.notify_all();
      st->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return st->arrived >= n; });
      ++st->left;
      st->cv.notify_all();
    });
  }
  std::unique_lock lock(st->mu);
  st->cv.wait_for(lock, std::chrono::seconds(2), [&] { return st->left >= n; });
}

}  // namespace

void settle(Runtime& rt) {
  int quiet = 0;
  for (int round = 0; quiet < 2 && round < 10000; ++round) {
    auto before = detail::activity();
    barrier(rt);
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
