#include "services/bounded_task.h"

#include <exception>
#include <memory>

#include "services/clock.h"

namespace app {

void runBoundedTask(BoundedAction action, std::int64_t limitMs, std::function<void(BoundedOutcome)> then,
                    std::function<void()> onTimeout, std::function<void(const QString&)> onError) {
  struct Run {
    bool settled = false;
    std::uint64_t timer = 0;
    std::function<void(BoundedOutcome)> then;
    std::function<void()> onTimeout;
    std::function<void(const QString&)> onError;
  };
  auto run = std::make_shared<Run>(Run{false, 0, std::move(then), std::move(onTimeout), std::move(onError)});
  auto settle = [run](BoundedOutcome outcome, const QString& error) {
    if (run->settled) return;
    run->settled = true;
    if (run->timer != 0) Clock::instance().cancel(run->timer);
    if (outcome == BoundedOutcome::timedOut && run->onTimeout) run->onTimeout();
    if (outcome == BoundedOutcome::failed && run->onError) run->onError(error);
    if (run->then) run->then(outcome);
  };
  run->timer = Clock::instance().callLater(limitMs, nullptr, [run, settle] {
    run->timer = 0;
    settle(BoundedOutcome::timedOut, {});
  });
  try {
    action([settle](std::optional<QString> error) {
      settle(error ? BoundedOutcome::failed : BoundedOutcome::completed, error.value_or(QString()));
    });
  } catch (const std::exception& e) {
    settle(BoundedOutcome::failed, QString::fromUtf8(e.what()));
  } catch (...) {
    settle(BoundedOutcome::failed, QStringLiteral("unknown error"));
  }
}

void runDetachedBoundedTask(BoundedAction action, std::function<void(const QString&)> onError,
                            std::function<void()> onTimeout, std::int64_t limitMs, std::int64_t delayMs) {
  Clock::instance().callLater(delayMs, nullptr,
                              [action = std::move(action), onError = std::move(onError),
                               onTimeout = std::move(onTimeout), limitMs]() mutable {
                                runBoundedTask(std::move(action), limitMs, {}, std::move(onTimeout),
                                               std::move(onError));
                              });
}

}  // namespace app
