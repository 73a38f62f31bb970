#include "session_lifecycle.h"

#include <algorithm>

namespace app {

std::int64_t SessionLifecycleGate::beginGeneration() {
  // A bug check: nothing starts a generation once the session closed.
  if (state_->closed) throw StateError("Session lifecycle is closed");
  return ++state_->generation;
}

void SessionLifecycleGate::close() {
  if (state_->closed) return;
  state_->closed = true;
  ++state_->generation;
}

Future<void> SessionLifecycleGate::runCleanup(const std::function<Future<void>()>& action) {
  if (cleanup_) return *cleanup_;
  Future<void> run = action();
  cleanup_ = run;
  // Forgotten by the gate, not by the session: a closed gate still forgets it.
  run.then(bindPresent([this, id = run.identity()] {
    if (cleanup_ && cleanup_->identity() == id) cleanup_.reset();
  }));
  return run;
}

bool SessionPeerBinding::bind(const QString& hostId, std::int64_t generation) {
  if (hostId.isEmpty() || !pendingGeneration_ || *pendingGeneration_ != generation) return false;
  hostClientId_ = hostId;
  pendingGeneration_.reset();
  return true;
}

std::optional<QString> SessionPeerBinding::hostFor(std::int64_t generation) const {
  if (pendingGeneration_ && *pendingGeneration_ == generation) return std::nullopt;
  return hostClientId_;
}

bool SessionPeerBinding::matches(const std::optional<QString>& peerId, std::int64_t generation) const {
  if (!peerId) return false;
  auto host = hostFor(generation);
  return host && *host == *peerId;
}

Future<bool> AsyncSingleFlightGate::run(std::function<Future<void>()> action) {
  auto state = state_;
  if (state->closed || state->running) return completedFuture(false);
  state->running = true;
  Future<void> step = action();
  Promise<bool> out;
  step.then([state, out]() mutable {
    state->running = false;
    out.resolve(true);
  });
  return out.future();
}

int RemoteSessionExternalActivity::value(const QString& sessionId) const {
  auto it = counts_.find(sessionId);
  return it == counts_.end() ? 0 : it->second;
}

void RemoteSessionExternalActivity::raise(const QString& sessionId) {
  int v = std::clamp(value(sessionId) + 1, 0, kMax);
  counts_[sessionId] = v;
  emit changed(sessionId, v);
}

void RemoteSessionExternalActivity::lower(const QString& sessionId) {
  int v = std::clamp(value(sessionId) - 1, 0, kMax);
  counts_[sessionId] = v;
  emit changed(sessionId, v);
}

Future<void> RemoteSessionExternalActivity::runWith(const QString& sessionId, std::function<Future<void>()> activity) {
  QString id = sessionId;
  raise(id);
  Future<void> step = activity();
  Promise<void> out;
  step.then([this, id, out]() mutable {
    lower(id);
    out.resolve();
  });
  return out.future();
}

}  // namespace app
