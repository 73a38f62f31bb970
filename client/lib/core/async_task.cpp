#include "async_task.h"

#include <QCoreApplication>

#include <deque>

#include "clock.h"

namespace app {

namespace {
std::deque<std::function<void()>>& queue() {
  static std::deque<std::function<void()>> q;
  return q;
}
bool scheduled = false;

void runQueue() {
  scheduled = false;
  // Only what is queued now: a microtask that queues another leaves it for the next round, so
  // Qt events (the WebRTC stack's callbacks) get their turn in between.
  std::size_t n = queue().size();
  while (n-- > 0 && !queue().empty()) {
    auto fn = std::move(queue().front());
    queue().pop_front();
    fn();
  }
  if (!queue().empty() && !scheduled) {
    scheduled = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { runQueue(); }, Qt::QueuedConnection);
  }
}
}  // namespace

// What a caught exception says, for the line written before the process ends.
std::optional<std::string> exceptionMessage(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

void postMicrotask(std::function<void()> fn) {
  queue().push_back(std::move(fn));
  if (!scheduled && QCoreApplication::instance() != nullptr) {
    scheduled = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { runQueue(); }, Qt::QueuedConnection);
  }
}

void drainMicrotasks() {
  for (int idle = 0; idle < 2;) {
    if (!queue().empty()) {
      idle = 0;
      auto fn = std::move(queue().front());
      queue().pop_front();
      fn();
      continue;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (queue().empty()) ++idle;
  }
}

int pendingMicrotasks() { return static_cast<int>(queue().size()); }

namespace detail {
namespace {
[[noreturn]] void escaped(const char* where, const std::exception_ptr& error) noexcept {
  const std::string what = exceptionMessage(error).value_or("unknown exception");
  qCritical("An exception escaped %s of the app: %s", where, what.c_str());
  // The terminate handler writes the exception to the log file before the process ends.
  std::terminate();
}
}  // namespace

void escapedCoroutine(std::exception_ptr error) noexcept { escaped("a step", error); }
void escapedListener(std::exception_ptr error) noexcept { escaped("a listener", error); }

std::uint64_t startTimer(Clock& clock, std::int64_t ms, std::function<void()> fn) {
  return clock.callLater(ms, nullptr, std::move(fn));
}
QPointer<QObject> clockHandle(Clock& clock) { return &clock; }
void stopTimer(const QPointer<QObject>& clock, std::uint64_t id) {
  if (id != 0 && clock) static_cast<Clock*>(clock.data())->cancel(id);
}
}  // namespace detail

Future<void> delay(Clock& clock, std::int64_t ms) {
  Promise<void> p;
  detail::startTimer(clock, ms, [p]() mutable { p.resolve(); });
  return p.future();
}

Future<void> whenAllSettled(std::vector<Future<void>> futures) {
  Promise<void> out;
  if (futures.empty()) {
    out.resolve();
    return out.future();
  }
  auto left = std::make_shared<std::size_t>(futures.size());
  for (auto& f : futures) {
    f.then([out, left]() mutable {
      if (--*left == 0) out.resolve();
    });
  }
  return out.future();
}

}  // namespace app
