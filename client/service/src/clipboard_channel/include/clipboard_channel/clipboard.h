#pragma once
// The clipboard between the host and its viewers: the frames, what the host accepts from a
// viewer (and writes to its clipboard), the delivery of an item to every viewer but one, the
// per-channel relay of a viewer's item to the others, and the clipboard companion's callbacks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "messages/data_channels.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "streaming/callbacks.h"
#include "streaming/service.h"

namespace clipboard_channel {

using streaming::AsyncMutex;
using streaming::clipboard_assembly_time;
using streaming::ClipboardAssemblies;
using streaming::ClipboardCompanion;
using streaming::ClipboardPeers;
using streaming::ClipboardSyncHandle;
using streaming::Instant;
using streaming::kLogTarget;
using streaming::SharedClipboardAssemblies;
using streaming::SharedViewers;
using streaming::StreamingService;

using ClipboardBytes = std::vector<std::uint8_t>;

// ---- Frames ----

// The frames and their Base64 are the data channels' (messages/data_channels.h), which the
// viewer shares.
using data_channels::kClipboardChunkBytes;
using data_channels::kClipboardFrameBudget;
using data_channels::kClipboardMessageLimit;
using data_channels::kClipboardPngLimit;
inline std::string build_clipboard_text_frame(std::string_view text) {
  return data_channels::clipboard_text_frame(text);
}
inline base::Result<std::vector<std::string>> build_clipboard_image_frames(std::span<const std::uint8_t> png) {
  return data_channels::clipboard_image_frames(png);
}
using data_channels::decode_base64_strict;
using data_channels::encode_base64;

// ---- Relay between viewers ----

struct ClipboardRelayItem {
  enum class Kind { Text, Png };
  Kind kind = Kind::Text;
  std::string bytes;  // the whole text frame, or the PNG file
};
using SharedClipboardRelayItem = std::shared_ptr<const ClipboardRelayItem>;

// The sending end of one channel's relay: holds only the newest item. Dropping the last
// reference lets the worker relay what is left and end.
class ClipboardRelaySender {
 public:
  explicit ClipboardRelaySender(runtime::watch::Sender<SharedClipboardRelayItem> tx) : tx_(std::move(tx)) {}
  std::size_t receiver_count() const { return tx_.receiver_count(); }
  void publish(SharedClipboardRelayItem item) { (void)tx_.send(std::move(item)); }

 private:
  runtime::watch::Sender<SharedClipboardRelayItem> tx_;
};

// ---- Delivery ----

// What delivery needs of a data channel; the real one wraps rtc::DataChannel.
class ClipboardChannel {
 public:
  virtual ~ClipboardChannel() = default;
  virtual std::string label() = 0;
  virtual bool is_open() = 0;
  virtual runtime::Task<std::uint64_t> buffered_amount() = 0;
  virtual runtime::Task<base::Status> send_text(std::string text) = 0;
};
std::shared_ptr<ClipboardChannel> clipboard_channel_of(std::shared_ptr<rtc::DataChannel> channel);

using ClipboardSendLock = std::shared_ptr<AsyncMutex<std::monostate>>;
struct ClipboardTarget {
  std::shared_ptr<ClipboardChannel> channel;
  ClipboardSendLock send_lock;
};

// Both maps a clipboard item goes to, and how a registered channel becomes a target.
struct ClipboardRegistries {
  SharedViewers viewers;
  ClipboardPeers clipboard_peers;
  std::function<std::shared_ptr<ClipboardChannel>(const std::shared_ptr<rtc::DataChannel>&)> adapt =
      clipboard_channel_of;
  static ClipboardRegistries of(const StreamingService& service);
};

enum class ClipboardTargetKind { Main, Companion };
struct ClipboardTargetId {
  std::string viewer_id;
  ClipboardTargetKind kind;
  bool operator==(const ClipboardTargetId&) const = default;
};
// Every viewer but the excluded one, on its main channel; then every companion whose viewer is
// neither excluded nor in the viewers list.
std::vector<ClipboardTargetId> choose_clipboard_targets(const std::vector<std::string>& viewer_ids,
                                                        const std::vector<std::string>& companion_ids,
                                                        const std::optional<std::string>& excluded);

using ClipboardFrames = std::shared_ptr<const std::vector<std::string>>;
runtime::Task<void> send_clipboard_text(std::optional<std::string> excluded, ClipboardRegistries registries,
                                        std::string frame);
runtime::Task<void> send_clipboard_image(std::optional<std::string> excluded, ClipboardRegistries registries,
                                         ClipboardBytes png);
runtime::Task<void> send_clipboard_frame(std::optional<std::string> excluded, ClipboardRegistries registries,
                                         ClipboardFrames frames);
runtime::Task<void> run_clipboard_channel_writer(ClipboardTarget target, ClipboardFrames frames);

// Starts the relay worker of one channel (the viewer's main channel or its companion's) and gives
// its sending end, to be kept in that channel's handler context.
std::shared_ptr<ClipboardRelaySender> spawn_clipboard_sync(const runtime::Executor& executor, std::string viewer_id,
                                                           ClipboardRegistries registries);
runtime::Task<void> run_clipboard_sync(std::string viewer_id, runtime::watch::Receiver<SharedClipboardRelayItem> items,
                                       ClipboardRegistries registries);

// ---- Receiving ----

// True when the text was a clipboard frame (dealt with, also when dropped); false lets the caller
// treat it as something else. The text is known to be UTF-8. `relay` is the channel's
// ClipboardSyncHandle.
runtime::Task<bool> handle_clipboard_message(std::string text, std::string viewer_id, SharedClipboardAssemblies store,
                                             ClipboardSyncHandle relay);
// Checks the PNG, writes it to the host clipboard; the PNG as given when it was written.
runtime::Task<std::optional<ClipboardBytes>> apply_clipboard_png(ClipboardBytes png, std::string viewer_id);
void relay_clipboard_content(const ClipboardSyncHandle& relay, ClipboardRelayItem item, const std::string& viewer_id);

// ---- Clipboard companion ----

// A viewer's request that is not a clipboard frame (Ctrl+Alt+Del, restart): true when the text
// was one and was handled.
using CompanionRequests = std::function<bool(const std::string& viewer_id, std::string_view text)>;

void on_companion_channel_open(const std::string& viewer_id);
runtime::Task<void> on_companion_channel_message(std::string viewer_id, SharedClipboardAssemblies store,
                                                 ClipboardSyncHandle relay, rtc::DataChannelMessage message,
                                                 CompanionRequests requests = {});
runtime::Task<void> on_companion_channel_close(std::string viewer_id, ClipboardPeers clipboard_peers,
                                               std::weak_ptr<rtc::PeerConnection> pc);
// Open, message and close of a companion's "clipboard" channel; message and close run as tasks.
// Messages that are not clipboard frames go to `requests`.
void install_clipboard_companion_callbacks(rtc::DataChannel& channel, runtime::Executor executor, std::string viewer_id,
                                           SharedClipboardAssemblies store, ClipboardSyncHandle relay,
                                           ClipboardPeers clipboard_peers, std::weak_ptr<rtc::PeerConnection> pc,
                                           CompanionRequests requests = {});

}  // namespace clipboard_channel
