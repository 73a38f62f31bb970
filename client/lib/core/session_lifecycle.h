// The viewer session's guards against its own overlapping steps on the one loop: the generation
// gate, the host binding by server-filled peer ids, the single-flight gate of periodic ticks and
// the per-session count of external activities (native pickers over the remote screen).
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "async_task.h"

namespace app {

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

 private:
  std::int64_t generation_ = 0;
  bool closed_ = false;
  std::optional<Future<void>> cleanup_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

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
  // true; the action's failure reaches the caller after running is cleared.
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
  // Raises the counter around the activity, lowering it also when the activity fails.
  Future<void> runWith(const QString& sessionId, std::function<Future<void>()> activity);

 signals:
  void changed(const QString& sessionId, int value);

 private:
  std::map<QString, int> counts_;
};

}  // namespace app
