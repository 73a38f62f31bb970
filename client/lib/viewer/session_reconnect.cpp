#include "session_reconnect.h"

#include "clock.h"

namespace app {

void SessionReconnect::finish() {
  running_ = false;
  attempts_ = 0;
  cancelTimer();
}

std::optional<int> SessionReconnect::nextAttempt() {
  if (++attempts_ > maxAttempts_) return std::nullopt;
  return attempts_;
}

void SessionReconnect::arm(std::int64_t ms, std::function<void()> fire) {
  cancelTimer();
  timer_ = clock_.callLater(ms, context_, [this, fire = std::move(fire)] {
    timer_ = 0;
    fire();
  });
}

void SessionReconnect::cancelTimer() {
  if (timer_ != 0) clock_.cancel(timer_);
  timer_ = 0;
}

}  // namespace app
