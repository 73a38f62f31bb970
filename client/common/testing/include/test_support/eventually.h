#pragma once
// Waiting on a condition another thread or process makes true.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

namespace test_support {

using namespace std::chrono_literals;

// Polls `cond` in real time until it holds or `limit` has passed; says whether it held. Real
// time on purpose: other threads and the network move on while a test holds the clock paused.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s,
                std::chrono::milliseconds every = 2ms);

// Waits until pred() holds, checking whenever notify() is called (or every 20 ms). pred runs
// without the waiter's lock held, so notify() may be called under any lock pred takes.
class Waiter {
 public:
  void notify();
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t notified_ = 0;  // under mutex_
};

// The future's value, or std::runtime_error("timed out") after `timeout`.
template <class T>
T wait_for(std::future<T>& f, std::chrono::milliseconds timeout = 10s) {
  if (f.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out");
  return f.get();
}

}  // namespace test_support
