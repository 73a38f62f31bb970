#include "bounded_task.h"

#include <memory>

namespace app {

Future<BoundedOutcome> runBoundedTask(Clock& clock, BoundedAction action, std::int64_t limitMs,
                                      std::function<void()> onTimeout, std::function<void(const base::Err&)> onError) {
  Promise<BoundedOutcome> outcome;
  // The limit is this step's own: a time-out failure inside the action is a failure.
  auto settled = std::make_shared<bool>(false);
  auto timer = std::make_shared<std::uint64_t>(0);
  *timer = detail::startTimer(clock, limitMs, [outcome, settled, onTimeout]() mutable {
    if (*settled) return;
    *settled = true;
    if (onTimeout) onTimeout();
    outcome.resolve(BoundedOutcome::timedOut);
  });
  Future<base::Status> step = action();
  step.then([outcome, settled, timer, timers = detail::clockHandle(clock),
             onError = std::move(onError)](const base::Status& ended) mutable {
    if (*settled) return;
    *settled = true;
    detail::stopTimer(timers, *timer);
    if (!ended.ok() && onError) onError(ended.err());
    outcome.resolve(ended.ok() ? BoundedOutcome::completed : BoundedOutcome::failed);
  });
  return outcome.future();
}

void runDetachedBoundedTask(Clock& clock, BoundedAction action, std::function<void(const base::Err&)> onError,
                            std::function<void()> onTimeout, std::int64_t limitMs, std::int64_t delayMs) {
  delay(clock, delayMs)
      .then([&clock, action = std::move(action), onError = std::move(onError), onTimeout = std::move(onTimeout),
             limitMs]() mutable {
        runBoundedTask(clock, std::move(action), limitMs, std::move(onTimeout), std::move(onError));
      });
}

}  // namespace app
