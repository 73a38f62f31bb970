// Steps that end or close something, each bounded by a time limit: the step is abandoned (its
// late end ignored) when the limit passes, so that a shutdown always reaches its end.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace app {

enum class BoundedOutcome { completed, timedOut, failed };

// An action ends by calling done once: with no text when it succeeded, with the error else.
using BoundedDone = std::function<void(std::optional<QString> error)>;
using BoundedAction = std::function<void(BoundedDone done)>;

// Runs the action now; `then` gets the outcome once: completed, timedOut after `onTimeout`, or
// failed after `onError` (an action that throws fails with the exception's text). Never throws.
void runBoundedTask(BoundedAction action, std::int64_t limitMs, std::function<void(BoundedOutcome)> then,
                    std::function<void()> onTimeout = {}, std::function<void(const QString&)> onError = {});

// Starts runBoundedTask after `delayMs` on the client clock and forgets its outcome.
void runDetachedBoundedTask(BoundedAction action, std::function<void(const QString&)> onError,
                            std::function<void()> onTimeout, std::int64_t limitMs, std::int64_t delayMs = 0);

}  // namespace app
