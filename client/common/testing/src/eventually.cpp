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
  std::lock_guard lk(mutex_);
  cv_.notify_all();
}

bool Waiter::wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mutex_);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (cv_.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + 20ms)) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= end)
      return pred();
  }
  return true;
}

}  // namespace test_support
