#pragma once
// Test helpers for virtual time. Use with base::PausedClock.

#include "runtime/runtime.h"

#include <chrono>

namespace runtime::testing {

// Returns once the run time has gone quiet: no wake-up happened over a few rounds in which
// every worker was idle at once.
void settle(Runtime& rt);

// Moves the paused clock forward by `d`, stopping at each timer deadline on the way so that
// timers set by woken tasks fire in order, and lets every task that became due run.
void advance(Runtime& rt, std::chrono::nanoseconds d);

}  // namespace runtime::testing
