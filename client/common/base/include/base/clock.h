#pragma once
// The process clock. Tests pause it and advance it by hand; every timer of the run-time toolkit
// and every time stamp taken through here follow it, so long rules are tested in virtual time.

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

// A steady clock usable as an Asio waitable-timer clock.
struct SteadyClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SteadyClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

class Clock {
 public:
  static SteadyClock::time_point steady_now() noexcept { return SteadyClock::now(); }
  static std::chrono::system_clock::time_point system_now() noexcept;

  // Freezes both clocks at the current instant.
  static void pause();
  // Lets both clocks run again from where they stand (virtual time already added is kept).
  static void resume();
  // Moves both clocks forward; only while paused. Calls the advance listeners afterwards.
  static void advance(std::chrono::nanoseconds d);
  // Sets the paused system clock to a given instant (the steady clock is not moved).
  static void set_system(std::chrono::system_clock::time_point t);
  static bool paused() noexcept;

  // Called after every advance (from the advancing thread). Returns an id for removal.
  static std::uint64_t add_advance_listener(std::function<void()> f);
  static void remove_advance_listener(std::uint64_t id);
};

// Pauses the clock for a test's scope and resumes it afterwards.
class PausedClock {
 public:
  PausedClock() { Clock::pause(); }
  ~PausedClock() { Clock::resume(); }
  PausedClock(const PausedClock&) = delete;
  PausedClock& operator=(const PausedClock&) = delete;
  void advance(std::chrono::nanoseconds d) { Clock::advance(d); }
};

}  // namespace base
