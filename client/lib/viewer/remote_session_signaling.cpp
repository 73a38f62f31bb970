#include "remote_session_signaling.h"

#include "session_signaling.h"
#include "async_task.h"
#include "app_log.h"

namespace app {

namespace {
constexpr const char* kRemoteSessionSignalingTag = "RemoteSession";
}  // namespace

void RemoteSessionSignaling::subscribe(SessionSignaling& signaling,
                                       std::function<void(const messages::Value&)> onMessage) {
  subscription_ = signaling.subscribe(std::move(onMessage), [](const QString& error) {
    logs::warning(kRemoteSessionSignalingTag, "Signaling error: " + logs::quoted(error));
  });
}

void RemoteSessionSignaling::cancel() {
  if (!subscription_) return;
  subscription_->cancel();
  subscription_.reset();
}

void RemoteSessionSignaling::enqueue(messages::Value message, Handler handle) {
  tail_ = runAfter(tail_, std::move(message), std::move(handle));
}

Future<void> RemoteSessionSignaling::runAfter(Future<void> previous, messages::Value message, Handler handle) {
  auto before = settled(previous);
  co_await before;
  auto handling = handle(std::move(message));
  if (base::Status handled = co_await handling; !handled.ok())
    logs::error(kRemoteSessionSignalingTag, "Queued signaling message failed: " + errText(handled.err()));
}

}  // namespace app
