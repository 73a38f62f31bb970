// The viewer session's reconnection, without the session: the device it reconnects to, whether a
// reconnection runs, how many attempts it made and the timer of the next one. The session makes
// the attempts; this part keeps their count and their timer.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace app {

class Clock;

class SessionReconnect {
 public:
  // Timers run in context's name (gone with it); attempts end after maxAttempts.
  SessionReconnect(Clock& clock, QObject* context, int maxAttempts)
      : clock_(clock), context_(context), maxAttempts_(maxAttempts) {}
  ~SessionReconnect() { cancelTimer(); }
  SessionReconnect(const SessionReconnect&) = delete;
  SessionReconnect& operator=(const SessionReconnect&) = delete;

  void setTarget(const QString& deviceId, const QString& pin) {
    deviceId_ = deviceId;
    pin_ = pin;
  }
  void forgetTarget() { deviceId_.reset(); }
  const std::optional<QString>& deviceId() const { return deviceId_; }
  QString pin() const { return pin_.value_or(QString()); }

  bool running() const { return running_; }
  int attempts() const { return attempts_; }
  bool timerArmed() const { return timer_ != 0; }

  // A reconnection from its first attempt (an armed timer stays until the next arm).
  void begin() {
    running_ = true;
    attempts_ = 0;
  }
  // It stops where it is: the count and the timer stay.
  void abandon() { running_ = false; }
  // Reconnected or given up: nothing runs, nothing counts, no timer.
  void finish();
  // The next attempt's number; none once the attempts are used up.
  std::optional<int> nextAttempt();

  // fire runs once after ms, in place of a timer armed before.
  void arm(std::int64_t ms, std::function<void()> fire);
  void cancelTimer();

 private:
  Clock& clock_;
  QObject* context_;
  int maxAttempts_;
  std::optional<QString> deviceId_;
  std::optional<QString> pin_;
  bool running_ = false;
  int attempts_ = 0;
  std::uint64_t timer_ = 0;
};

}  // namespace app
