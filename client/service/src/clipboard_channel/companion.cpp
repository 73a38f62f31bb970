#include "base/utf8.h"
#include "logging/log.h"
#include "clipboard_channel/clipboard.h"

namespace clipboard_channel {
namespace {

constexpr std::size_t kMaxRequestBytes = 1024;

runtime::Task<void> handle_then(runtime::Task<void> work, std::function<void()> done) {
  try {
    co_await std::move(work);
  } catch (...) {
  }
  done();
}

}  // namespace

void on_companion_channel_open(const std::string& viewer_id) {
  VLOG_INFO(kLogTarget, "Clipboard companion channel opened for {}", viewer_id);
}

runtime::Task<void> on_companion_channel_message(std::string viewer_id, SharedClipboardAssemblies store,
                                                 ClipboardSyncHandle relay, rtc::DataChannelMessage message,
                                                 CompanionRequests requests) {
  std::string text(message.text());
  if (!base::valid_utf8(text)) {
    VLOG_WARN(kLogTarget, "Non-UTF8 frame on clipboard companion channel; dropping");
    co_return;
  }
  // A request is a short text: only such a one is kept for after the clipboard's look.
  std::string small = requests && text.size() <= kMaxRequestBytes ? text : std::string();
  auto task = handle_clipboard_message(std::move(text), viewer_id, store, relay);
  const bool handled = co_await std::move(task);
  if (handled) co_return;
  if (!small.empty() && requests(viewer_id, small)) co_return;
  VLOG_DEBUG(kLogTarget, "Ignoring non-clipboard frame on companion channel");
}

runtime::Task<void> on_companion_channel_close(std::string viewer_id, ClipboardPeers clipboard_peers,
                                               std::weak_ptr<rtc::PeerConnection> weak) {
  VLOG_WARN(kLogTarget, "Clipboard companion channel closed for {}", viewer_id);
  auto pc = weak.lock();
  if (!pc || !clipboard_peers) co_return;
  std::optional<ClipboardCompanion> removed;
  {
    auto g = co_await clipboard_peers->lock();
    auto it = g->find(viewer_id);
    // Only this very connection: a newer companion of the same viewer stays.
    if (it != g->end() && it->second.peer_connection == pc) {
      removed = std::move(it->second);
      g->erase(it);
    }
  }
  if (!removed || !removed->peer_connection) co_return;
  // The stack's close reports no error; it completes once the connection is down.
  auto done = std::make_shared<runtime::Notify>();
  removed->peer_connection->close([done] { done->notify_one(); });
  co_await done->notified();
}

void install_clipboard_companion_callbacks(rtc::DataChannel& channel, runtime::Executor executor, std::string viewer_id,
                                           SharedClipboardAssemblies store, ClipboardSyncHandle relay,
                                           ClipboardPeers clipboard_peers, std::weak_ptr<rtc::PeerConnection> pc,
                                           CompanionRequests requests) {
  channel.on_open([viewer_id] { on_companion_channel_open(viewer_id); });
  // One message at a time: the next is delivered once the last one's handling ended.
  channel.on_message_async([executor, viewer_id, store, relay, requests](rtc::DataChannelMessage m,
                                                                         std::function<void()> done) {
    (void)runtime::spawn(
        executor,
        handle_then(on_companion_channel_message(viewer_id, store, relay, std::move(m), requests), std::move(done)));
  });
  channel.on_close([executor, viewer_id, clipboard_peers, pc] {
    (void)runtime::spawn(executor, on_companion_channel_close(viewer_id, clipboard_peers, pc));
  });
}

}  // namespace clipboard_channel
