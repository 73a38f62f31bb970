#include "remote_session_files.h"

#include "async_task.h"
#include "app_log.h"

namespace app {

namespace {
constexpr const char* kRemoteSessionFilesTag = "RemoteSession";
constexpr std::int64_t kLegacyOpenWaitMs = 10000;
constexpr std::int64_t kLegacyOpenPollMs = 50;
}  // namespace

void RemoteSessionFiles::assign(const std::shared_ptr<SessionDataChannel>& channel, bool isolated) {
  if (!isolated && hasIsolatedPeer_() && channel_ && channel_->isOpen()) return;
  channel_ = channel;
  logs::info(kRemoteSessionFilesTag, QString(isolated ? "Isolated" : "Legacy") + " file channel assigned");
  if (onChannel) onChannel(channel);
  if (!isolated && !requested_) {
    requested_ = true;
    requestIsolated(channel);
  }
}

Future<void> RemoteSessionFiles::requestIsolated(std::shared_ptr<SessionDataChannel> channel) {
  std::int64_t waited = 0;
  while (!channel->isOpen()) {
    if (waited >= kLegacyOpenWaitMs) {
      requested_ = false;
      logs::warning(kRemoteSessionFilesTag, "Legacy file channel did not open for file-peer request");
      co_return;
    }
    if (channel_ != channel) co_return;
    auto step = gate_.guard(delay(clock_, kLegacyOpenPollMs));
    if (!co_await step) co_return;
    waited += kLegacyOpenPollMs;
  }
  if (channel_ == channel || !hasIsolatedPeer_()) {
    if (base::Status sent = channel->sendText(R"({"type":"file_peer_request"})"); sent.ok()) {
      logs::info(kRemoteSessionFilesTag, "Requested isolated STUN/ICE file transport");
    } else {
      requested_ = false;
      logs::warning(kRemoteSessionFilesTag, "Failed to request isolated file transport: " + errText(sent.err()));
    }
  }
}

}  // namespace app
