// Guards against overlapping steps on the one loop: the generation gate of every service whose
// steps a newer one or a teardown retires, and the viewer session's own: the host binding by
// server-filled peer ids, the single-flight gate of periodic ticks and the per-session count of
// external activities (native pickers over the remote screen).
#pragma once

#include <QObject>
#include <QString>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include "async_task.h"

namespace app {

class SessionLifecycleGate;

// An await that belongs to one generation of a gate. It yields the step's value, or none once the
// generation is retired (for a step without a value: whether it is still current), so the caller
// exits at once instead of checking again. The gate's owner outlives the await (the coroutine
// holds it).
template <class T>
class GuardedStep {
 public:
  using Result = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  GuardedStep(const SessionLifecycleGate& gate, std::int64_t generation, Future<T> step)
      : gate_(&gate), generation_(generation), step_(std::move(step)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    step_.then([h] { h.resume(); });
  }
  Result await_resume() const;

 private:
  const SessionLifecycleGate* gate_;
  std::int64_t generation_;
  Future<T> step_;
};

// Generations of a service's steps: a step belongs to the one it began in, a newer generation or
// the close retires it.
class SessionLifecycleGate {
 public:
  std::int64_t generation() const { return generation_; }
  bool closed() const { return closed_; }
  bool isCurrent(std::int64_t g) const { return !closed_ && generation_ == g; }

  // Throws StateError "Session lifecycle is closed" once closed.
  std::int64_t beginGeneration();
  void invalidate() { ++generation_; }
  void close();

  // Concurrent callers share the clean-up in flight; it is forgotten when it ends.
  Future<void> runCleanup(const std::function<Future<void>()>& action);
  bool cleanupInFlight() const { return cleanup_.has_value(); }

  // `auto step = gate.guard(g, f()); auto value = co_await step; if (!value) co_return ...;`
  template <class T>
  GuardedStep<T> guard(std::int64_t g, Future<T> step) const {
    return GuardedStep<T>(*this, g, std::move(step));
  }

 private:
  std::int64_t generation_ = 0;
  bool closed_ = false;
  std::optional<Future<void>> cleanup_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

template <class T>
typename GuardedStep<T>::Result GuardedStep<T>::await_resume() const {
  auto plain = step_.operator co_await();
  if constexpr (std::is_void_v<T>) {
    plain.await_resume();
    return gate_->isCurrent(generation_);
  } else {
    std::optional<T> value(std::in_place, plain.await_resume());
    if (!gate_->isCurrent(generation_)) return std::nullopt;
    return value;
  }
}

// The host peer id a session accepts messages from. Ids come from the server-filled
// from_id/peer_id fields only; during a reconnect nothing matches until the host is bound again.
class SessionPeerBinding {
 public:
  explicit SessionPeerBinding(QString sessionId) : hostClientId_(std::move(sessionId)) {}

  bool bind(const QString& hostId, std::int64_t generation);
  void unbindFor(std::int64_t generation) { pendingGeneration_ = generation; }
  std::optional<QString> hostFor(std::int64_t generation) const;
  bool matches(const std::optional<QString>& peerId, std::int64_t generation) const;
  const QString& hostClientId() const { return hostClientId_; }

 private:
  QString hostClientId_;
  std::optional<std::int64_t> pendingGeneration_;
};

// Keeps a periodic asynchronous job from overlapping itself.
class AsyncSingleFlightGate {
 public:
  // false at once (action not run) while closed or running; else runs the action and answers
  // true once it ended (running is cleared by then).
  Future<bool> run(std::function<Future<void>()> action);
  void close() { state_->closed = true; }
  bool running() const { return state_->running; }
  bool closed() const { return state_->closed; }

 private:
  struct State {
    bool running = false;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Per session id: how many external activities run over the remote screen.
class RemoteSessionExternalActivity : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMax = 1048576;
  int value(const QString& sessionId) const;
  void raise(const QString& sessionId);
  void lower(const QString& sessionId);
  // Raises the counter around the activity, lowering it once the activity ended, however.
  Future<void> runWith(const QString& sessionId, std::function<Future<void>()> activity);

 signals:
  void changed(const QString& sessionId, int value);

 private:
  std::map<QString, int> counts_;
};

}  // namespace app
