// Steps that end or close something, each bounded by a time limit: the step is abandoned (its
// late end ignored) when the limit passes, so that a shutdown always reaches its end.
#pragma once

#include <cstdint>
#include <functional>

#include "async_task.h"

namespace app {

enum class BoundedOutcome { completed, timedOut, failed };

using BoundedAction = std::function<Future<base::Status>()>;

// Runs the action now, its limit on `clock`; the outcome is completed, timedOut (after
// `onTimeout`) or failed (after `onError` with the action's error). Never fails itself.
Future<BoundedOutcome> runBoundedTask(Clock& clock, BoundedAction action, std::int64_t limitMs,
                                      std::function<void()> onTimeout = {},
                                      std::function<void(const base::Err&)> onError = {});

// Starts runBoundedTask after `delayMs` on `clock` and forgets its outcome.
void runDetachedBoundedTask(Clock& clock, BoundedAction action, std::function<void(const base::Err&)> onError,
                            std::function<void()> onTimeout, std::int64_t limitMs, std::int64_t delayMs = 0);

}  // namespace app
