#pragma once
// Blocking sleeps of plain threads on the process clock: real sleeps normally, virtual ones
// while a test has paused the clock (they end when the test advances it far enough).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace main_host {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class ClockSleeper final : public Sleeper {
 public:
  ClockSleeper();
  ~ClockSleeper() override;
  ClockSleeper(const ClockSleeper&) = delete;
  ClockSleeper& operator=(const ClockSleeper&) = delete;

  void sleep_for(std::chrono::nanoseconds d) override;

  // For tests that step the clock: threads inside sleep_for now, and sleeps begun so far.
  int sleeping();
  std::uint64_t sleeps_started();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t listener_ = 0;
  int sleeping_ = 0;
  std::uint64_t started_ = 0;
};

}  // namespace main_host
