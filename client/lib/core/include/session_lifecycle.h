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
#include <utility>

#include "async_task.h"

namespace app {

// What a gate's steps look at: shared with every await and callback it guards, so that these
// stay safe after the gate's owner is gone.
struct LifecycleState {
  std::int64_t generation = 0;
  bool closed = false;
  // No generation: only the close retires it.
  bool isCurrent(std::optional<std::int64_t> g) const { return !closed && (!g || generation == *g); }
};

// A held look at one generation of a gate (or at the gate's life), for what runs outside an
// await: a clean-up at a coroutine's end, a reply sent either way.
class LifecycleTicket {
 public:
  LifecycleTicket(std::shared_ptr<const LifecycleState> state, std::optional<std::int64_t> generation)
      : state_(std::move(state)), generation_(generation) {}
  bool current() const { return state_->isCurrent(generation_); }

 private:
  std::shared_ptr<const LifecycleState> state_;
  std::optional<std::int64_t> generation_;
};

// An await that belongs to one generation of a gate (or to its life). It yields the step's value,
// or none once retired (for a step without a value: whether it is still current), so the caller
// exits at once instead of checking again. Safe after the gate's owner is gone: it holds the
// gate's state, not the gate.
template <class T>
class GuardedStep {
 public:
  using Result = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  GuardedStep(LifecycleTicket ticket, Future<T> step) : ticket_(std::move(ticket)), step_(std::move(step)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    step_.then([h] { h.resume(); });
  }
  Result await_resume() const;

 private:
  LifecycleTicket ticket_;
  Future<T> step_;
};

// The same for any other awaitable (a `settled` step, say).
template <class A>
class GuardedAwait {
 public:
  using Inner = decltype(std::declval<A&>().await_resume());
  using Result = std::conditional_t<std::is_void_v<Inner>, bool, std::optional<std::decay_t<Inner>>>;

  GuardedAwait(LifecycleTicket ticket, A inner) : ticket_(std::move(ticket)), inner_(std::move(inner)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { inner_.await_suspend(h); }
  Result await_resume() {
    if constexpr (std::is_void_v<Inner>) {
      inner_.await_resume();
      return ticket_.current();
    } else {
      Result value(std::in_place, inner_.await_resume());
      if (!ticket_.current()) return std::nullopt;
      return value;
    }
  }

 private:
  LifecycleTicket ticket_;
  A inner_;
};

// The one lifetime guard of the app's classes whose steps or callbacks outlive a call.
// Generations of a service's steps: a step belongs to the one it began in, a newer generation or
// the close retires it. The owner closes the gate first thing in dispose()/its destructor; the
// gate's own destructor closes it too.
class SessionLifecycleGate {
 public:
  SessionLifecycleGate() = default;
  SessionLifecycleGate(const SessionLifecycleGate&) = delete;
  SessionLifecycleGate& operator=(const SessionLifecycleGate&) = delete;
  ~SessionLifecycleGate() { close(); }

  std::int64_t generation() const { return state_->generation; }
  bool closed() const { return state_->closed; }
  bool isCurrent(std::int64_t g) const { return state_->isCurrent(g); }

  // Throws StateError "Session lifecycle is closed" once closed.
  std::int64_t beginGeneration();
  void invalidate() { ++state_->generation; }
  void close();

  // Concurrent callers share the clean-up in flight; it is forgotten when it ends.
  Future<void> runCleanup(const std::function<Future<void>()>& action);
  bool cleanupInFlight() const { return cleanup_.has_value(); }

  // `auto step = gate.guard(g, f()); auto value = co_await step; if (!value) co_return ...;`
  template <class T>
  GuardedStep<T> guard(std::int64_t g, Future<T> step) const {
    return GuardedStep<T>(ticket(g), std::move(step));
  }
  // The same, retired only by the close: for a step that the owner's life alone bounds.
  template <class T>
  GuardedStep<T> guard(Future<T> step) const {
    return GuardedStep<T>(ticket(), std::move(step));
  }
  template <class A>
  GuardedAwait<A> guard(std::int64_t g, A awaitable) const {
    return GuardedAwait<A>(ticket(g), std::move(awaitable));
  }
  template <class A>
  GuardedAwait<A> guard(A awaitable) const {
    return GuardedAwait<A>(ticket(), std::move(awaitable));
  }

  // A plain callback that does nothing once retired (its arguments are dropped then).
  template <class F>
  auto bind(std::int64_t g, F f) const {
    return bound(ticket(g), std::move(f));
  }
  template <class F>
  auto bind(F f) const {
    return bound(ticket(), std::move(f));
  }

  // A plain callback for what acts after the close too (a last state change, the end of a step
  // in flight): it does nothing once the gate itself, and so its owner, is gone.
  template <class F>
  auto bindPresent(F f) const {
    return [present = std::weak_ptr<const char>(present_), f = std::move(f)](
               auto&&... args) mutable -> decltype(void(std::declval<F&>()(std::forward<decltype(args)>(args)...))) {
      if (!present.expired()) f(std::forward<decltype(args)>(args)...);
    };
  }

  LifecycleTicket ticket(std::int64_t g) const { return LifecycleTicket(state_, g); }
  LifecycleTicket ticket() const { return LifecycleTicket(state_, std::nullopt); }

 private:
  template <class F>
  static auto bound(LifecycleTicket t, F f) {
    // Callable with exactly what f takes, so that a future's then can tell whether it wants the value.
    return [t = std::move(t), f = std::move(f)](
               auto&&... args) mutable -> decltype(void(std::declval<F&>()(std::forward<decltype(args)>(args)...))) {
      if (t.current()) f(std::forward<decltype(args)>(args)...);
    };
  }

  std::shared_ptr<LifecycleState> state_ = std::make_shared<LifecycleState>();
  std::optional<Future<void>> cleanup_;
  // The gate object's own presence (its state outlives it in the guards it handed out).
  std::shared_ptr<char> present_ = std::make_shared<char>(0);
};

template <class T>
typename GuardedStep<T>::Result GuardedStep<T>::await_resume() const {
  auto plain = step_.operator co_await();
  if constexpr (std::is_void_v<T>) {
    plain.await_resume();
    return ticket_.current();
  } else {
    std::optional<T> value(std::in_place, plain.await_resume());
    if (!ticket_.current()) return std::nullopt;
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
