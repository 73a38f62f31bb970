#include "main_host/sleeper.h"

#include "base/clock.h"

namespace main_host {

ClockSleeper::ClockSleeper() {
  listener_ = base::Clock::add_advance_listener([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

ClockSleeper::~ClockSleeper() { base::Clock::remove_advance_listener(listener_); }

void ClockSleeper::sleep_for(std::chrono::nanoseconds d) {
  const auto deadline = base::Clock::steady_now() + d;
  std::unique_lock lock(mu_);
  ++sleeping_;
  ++started_;
  cv_.notify_all();
  for (;;) {
    auto now = base::Clock::steady_now();
    if (now >= deadline) break;
    if (base::Clock::paused()) {
      // Woken by the advance listener; the short bound covers a resume while asleep.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    } else {
      cv_.wait_for(lock, deadline - now);
    }
  }
  --sleeping_;
  cv_.notify_all();
}

int ClockSleeper::sleeping() {
  std::lock_guard lock(mu_);
  return sleeping_;
}

std::uint64_t ClockSleeper::sleeps_started() {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace main_host
