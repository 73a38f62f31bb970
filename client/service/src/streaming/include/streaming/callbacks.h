#pragma once
// The callbacks the host installs on a viewer's peer connections and channels. None of them
// removes a viewer or closes a connection: they mark state and log, and hand work to tasks.
// The work behind input, clipboard and file messages sits behind the handler interfaces below.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "runtime/task.h"
#include "streaming/service.h"

namespace clipboard_channel {
class ClipboardRelaySender;
}

namespace streaming {

// What spawn_clipboard_sync hands back (clipboard_channel/clipboard.h); the message callbacks keep
// it and pass it on to handle_clipboard_message.
using ClipboardSyncHandle = std::shared_ptr<clipboard_channel::ClipboardRelaySender>;

struct InputMessageContext {
  std::string viewer_id;
  SharedInputSlot input_sender;
  SharedLastActivity last_activity;
  std::weak_ptr<rtc::DataChannel> channel;  // for replies; never a strong reference
  SharedClipboardAssemblies assemblies;
  ClipboardSyncHandle clipboard_sync;
};

// The input and clipboard subsystem's handlers.
class InputHandlers {
 public:
  virtual ~InputHandlers() = default;
  virtual runtime::Task<void> handle_input_message(InputMessageContext ctx, rtc::DataChannelMessage message) = 0;
  virtual runtime::Task<void> handle_realtime_input_message(SharedInputSlot input_sender,
                                                            SharedLastActivity last_activity,
                                                            rtc::DataChannelMessage message) = 0;
};

// The file-transfer subsystem's handlers of a `file` / `file-bulk` channel.
using file_transfer::FileChannelHandlers;
using file_transfer::FileChannelKind;

// ---- Main peer connection ----

// Logs the state now; the returned task marks the viewer (and the status record on Connected)
// and, on Connected, wakes the main loop through `wake` and stamps `activity` when given: a viewer
// can send nothing before it is connected, so its silence is counted from then, not from its
// set-up (a slow connect on a busy machine would otherwise leave it a second to speak).
runtime::Task<void> on_peer_connection_state(std::string viewer_id, Flag connected, host::SharedWebRtcStatus status,
                                             rtc::PeerConnectionState state,
                                             std::shared_ptr<runtime::Notify> wake = nullptr,
                                             SharedLastActivity activity = nullptr);
void on_ice_connection_state(rtc::IceConnectionState state);
void on_ice_gathering_state(rtc::IceGatheringState state, const Counter& local_candidates_total);
void on_input_reliable_open();
void on_input_reliable_close(const Flag& connected);
void on_input_reliable_error(const std::string& error);

// What the main peer's callbacks keep.
struct MainPeerHandles {
  runtime::Executor executor;
  std::string viewer_id;
  signaling::SharedSignalingClient signaling;
  Counter local_candidates_total;
  Counter local_candidate_count;
  Flag connected;
  host::SharedWebRtcStatus webrtc_status;           // may be null
  std::shared_ptr<runtime::Notify> wake_main_loop;  // may be null
  SharedLastActivity last_activity;                 // may be null
};

// input-reliable open, close and error.
void install_input_reliable_callbacks(rtc::DataChannel& input_reliable, Flag connected);
// input-reliable and input-realtime messages, each handed to a task of its own.
void install_input_message_callbacks(const std::shared_ptr<rtc::DataChannel>& input_reliable,
                                     rtc::DataChannel& input_realtime, runtime::Executor executor,
                                     std::shared_ptr<InputHandlers> handlers, InputMessageContext context);
// Local candidate, ICE connection, ICE gathering and peer-connection state, in that order.
void install_peer_callbacks(rtc::PeerConnection& pc, const MainPeerHandles& handles);

// Open (logs), close and message of a file channel. An on-demand file-only channel's close is
// expected to retire its companion inside the handler.
void install_file_channel_callbacks(const std::shared_ptr<rtc::DataChannel>& channel, FileChannelKind kind,
                                    runtime::Executor executor, std::shared_ptr<FileChannelHandlers> handlers,
                                    std::string viewer_id, DownloadRegistry downloads, UploadRegistry uploads);

}  // namespace streaming
