#include "session_lifecycle.h"

#include <algorithm>

namespace app {

std::int64_t SessionLifecycleGate::beginGeneration() {
  if (closed_) throw StateError("Session lifecycle is closed");
  return ++generation_;
}

void SessionLifecycleGate::close() {
  if (closed_) return;
  closed_ = true;
  ++generation_;
}

Future<void> SessionLifecycleGate::runCleanup(const std::function<Future<void>()>& action) {
  if (cleanup_) return *cleanup_;
  Future<void> run = startGuarded<void>(action);
  cleanup_ = run;
  std::weak_ptr<int> alive = alive_;
  run.then([this, alive, run] {
    if (alive.expired()) return;
    if (cleanup_ && cleanup_->sameAs(run)) cleanup_.reset();
  });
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
  if (state->closed || state->running) co_return false;
  state->running = true;
  std::exception_ptr failure;
  try {
    auto step1 = startGuarded<void>(action);
    co_await step1;
  } catch (...) {
    failure = std::current_exception();
  }
  state->running = false;
  if (failure) std::rethrow_exception(failure);
  co_return true;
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
  std::exception_ptr failure;
  try {
    auto step2 = startGuarded<void>(activity);
    co_await step2;
  } catch (...) {
    failure = std::current_exception();
  }
  lower(id);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace app
