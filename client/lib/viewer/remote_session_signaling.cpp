#include "remote_session_signaling.h"

#include "session_signaling.h"
#include "viewer_log.h"

namespace app {

namespace {
constexpr const char* kRemoteSessionSignalingTag = "RemoteSession";
}  // namespace

void RemoteSessionSignaling::subscribe(SessionSignaling& signaling,
                                       std::function<void(const messages::Value&)> onMessage) {
  subscription_ = signaling.subscribe(std::move(onMessage), [](const QString& error) {
    vlog::warning(kRemoteSessionSignalingTag, "Signaling error: " + vlog::quoted(error));
  });
}

void RemoteSessionSignaling::cancel(const char* failureLog) {
  if (!subscription_) return;
  try {
    subscription_->cancel();
  } catch (...) {
    vlog::fine(kRemoteSessionSignalingTag, failureLog + errText(std::current_exception()));
  }
  subscription_.reset();
}

void RemoteSessionSignaling::enqueue(messages::Value message, Handler handle) {
  tail_ = runAfter(tail_, std::move(message), std::move(handle));
}

Future<void> RemoteSessionSignaling::runAfter(Future<void> previous, messages::Value message, Handler handle) {
  auto before = settled(previous);
  co_await before;
  try {
    auto handling = startGuarded<void>([&handle, &message] { return handle(std::move(message)); });
    co_await handling;
  } catch (...) {
    vlog::severe(kRemoteSessionSignalingTag, "Queued signaling message failed: " + errText(std::current_exception()));
  }
}

}  // namespace app
