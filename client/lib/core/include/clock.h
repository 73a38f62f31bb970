// The client's clock. The composition root owns one and hands it to every service that reads "now"
// or sets a timer, so that a test can pause time and advance it: a 5 s, 60 s or midnight rule is
// then tested in milliseconds.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <map>

namespace app {

class Clock : public QObject {
  Q_OBJECT

 public:
  Clock();

  // Monotonic milliseconds (arbitrary origin).
  std::int64_t nowMs() const;
  // Wall time; while paused it moves only by advance().
  QDateTime currentDateTime() const;

  // Runs fn on this thread's event loop once ms have passed, unless context is gone by then.
  // The id is never 0.
  std::uint64_t callLater(std::int64_t ms, QObject* context, std::function<void()> fn);
  void cancel(std::uint64_t id);

  // Tests: freeze time, then move it on; due callbacks run in deadline order inside advance().
  void pause();
  void resume();
  bool paused() const { return paused_; }
  void advance(std::int64_t ms);
  // Callbacks waiting (a test checks that no timer is left); one whose context is gone waits
  // for nothing.
  int pendingCount() const;

 private:
  struct Entry {
    std::uint64_t id;
    QPointer<QObject> context;
    bool hadContext;
    std::function<void()> fn;
  };
  void rearm();
  void runDue();
  std::int64_t realNowMs() const;

  bool paused_ = false;
  std::int64_t pausedAt_ = 0;     // monotonic now while paused
  std::int64_t pausedStart_ = 0;  // monotonic now when the pause began
  std::int64_t offsetMs_ = 0;     // advanced time kept after resume
  qint64 wallAtPause_ = 0;
  std::uint64_t nextId_ = 1;
  std::multimap<std::int64_t, Entry> entries_;
  QTimer timer_;
};

// A timer on the client clock, for C++ and QML alike (QTimer's shape: interval, repeat, running).
// C++ hands it the clock; one QML makes takes the clock of its engine's app scope.
class ClockTimer : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
  Q_PROPERTY(bool repeat READ repeat WRITE setRepeat NOTIFY repeatChanged)
  Q_PROPERTY(bool running READ isActive WRITE setRunning NOTIFY runningChanged)

 public:
  explicit ClockTimer(Clock& clock, QObject* parent = nullptr);
  // QML's: the clock comes in classBegin().
  explicit ClockTimer(QObject* parent = nullptr);
  ~ClockTimer() override;

  void classBegin() override;
  void componentComplete() override {}

  int interval() const { return interval_; }
  void setInterval(int ms);
  bool repeat() const { return repeat_; }
  void setRepeat(bool repeat);
  bool isActive() const { return id_ != 0; }
  void setRunning(bool running);

  Q_INVOKABLE void start();
  Q_INVOKABLE void start(int ms);
  Q_INVOKABLE void stop();

 signals:
  void timeout();
  void intervalChanged();
  void repeatChanged();
  void runningChanged();

 private:
  void arm();
  Clock* clock_ = nullptr;
  int interval_ = 1000;
  bool repeat_ = false;
  std::uint64_t id_ = 0;
};

}  // namespace app
