#include "clock.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include <algorithm>
#include <chrono>
#include <limits>

#include "app_scope.h"
#include "core_services.h"

namespace app {

Clock::Clock() {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { runDue(); });
}

std::int64_t Clock::realNowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t Clock::nowMs() const { return paused_ ? pausedAt_ : realNowMs() + offsetMs_; }

QDateTime Clock::currentDateTime() const {
  if (paused_) return QDateTime::fromMSecsSinceEpoch(wallAtPause_ + (pausedAt_ - pausedStart_));
  return QDateTime::currentDateTime().addMSecs(offsetMs_);
}

std::uint64_t Clock::callLater(std::int64_t ms, QObject* context, std::function<void()> fn) {
  std::uint64_t id = nextId_++;
  entries_.emplace(nowMs() + std::max<std::int64_t>(ms, 0),
                   Entry{id, QPointer<QObject>(context), context != nullptr, std::move(fn)});
  rearm();
  return id;
}

void Clock::cancel(std::uint64_t id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.id == id) {
      entries_.erase(it);
      break;
    }
  }
  rearm();
}

int Clock::pendingCount() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) {
    return !(e.second.hadContext && e.second.context.isNull());
  }));
}

void Clock::rearm() {
  if (paused_ || entries_.empty()) {
    timer_.stop();
    return;
  }
  std::int64_t wait = entries_.begin()->first - nowMs();
  timer_.start(static_cast<int>(std::clamp<std::int64_t>(wait, 0, std::numeric_limits<int>::max())));
}

void Clock::runDue() {
  // One callback at a time, taken afresh each round: a callback may add or cancel others.
  while (!entries_.empty() && entries_.begin()->first <= nowMs()) {
    auto node = entries_.extract(entries_.begin());
    Entry& entry = node.mapped();
    if (entry.hadContext && entry.context.isNull()) continue;
    entry.fn();
  }
  rearm();
}

void Clock::pause() {
  if (paused_) return;
  pausedAt_ = nowMs();
  pausedStart_ = pausedAt_;
  wallAtPause_ = QDateTime::currentDateTime().addMSecs(offsetMs_).toMSecsSinceEpoch();
  paused_ = true;
  timer_.stop();
}

void Clock::resume() {
  if (!paused_) return;
  offsetMs_ = pausedAt_ - realNowMs();
  paused_ = false;
  rearm();
}

void Clock::advance(std::int64_t ms) {
  if (!paused_) pause();
  std::int64_t target = pausedAt_ + std::max<std::int64_t>(ms, 0);
  // Time moves to each due deadline in turn, so a callback sees the time it was due at.
  while (!entries_.empty() && entries_.begin()->first <= target) {
    pausedAt_ = std::max(pausedAt_, entries_.begin()->first);
    auto node = entries_.extract(entries_.begin());
    Entry& entry = node.mapped();
    if (entry.hadContext && entry.context.isNull()) continue;
    entry.fn();
  }
  pausedAt_ = target;
}

ClockTimer::ClockTimer(Clock& clock, QObject* parent) : QObject(parent), clock_(&clock) {}

ClockTimer::ClockTimer(QObject* parent) : QObject(parent) {}

ClockTimer::~ClockTimer() {
  if (id_ != 0) clock_->cancel(id_);
}

void ClockTimer::classBegin() {
  if (clock_ == nullptr) clock_ = &AppScope::coreOf(qmlEngine(this)).clock();
}

void ClockTimer::setInterval(int ms) {
  if (ms == interval_) return;
  interval_ = ms;
  emit intervalChanged();
  if (isActive()) arm();
}

void ClockTimer::setRepeat(bool repeat) {
  if (repeat == repeat_) return;
  repeat_ = repeat;
  emit repeatChanged();
}

void ClockTimer::setRunning(bool running) {
  if (running)
    start();
  else
    stop();
}

void ClockTimer::start() {
  bool was = isActive();
  arm();
  if (!was) emit runningChanged();
}

void ClockTimer::start(int ms) {
  interval_ = ms;
  start();
}

void ClockTimer::stop() {
  if (id_ == 0) return;
  clock_->cancel(id_);
  id_ = 0;
  emit runningChanged();
}

void ClockTimer::arm() {
  if (id_ != 0) clock_->cancel(id_);
  id_ = clock_->callLater(interval_, this, [this] {
    id_ = 0;
    if (repeat_) arm();
    emit timeout();
    if (!isActive()) emit runningChanged();
  });
}

}  // namespace app
