#include "test_support/eventually.h"

#include <algorithm>
#include <thread>

namespace test_support {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

void Waiter::notify() {
  {
    std::lock_guard lk(mutex_);
    ++notified_;
  }
  cv_.notify_all();
}

bool Waiter::wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The count is read before pred runs: a notify() that comes while pred runs is not missed.
    std::uint64_t seen = 0;
    {
      std::lock_guard lk(mutex_);
      seen = notified_;
    }
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::unique_lock lk(mutex_);
    cv_.wait_until(lk, std::min(end, now + 20ms), [&] { return notified_ != seen; });
  }
}

}  // namespace test_support
