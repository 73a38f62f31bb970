#pragma once
// What the viewer sessions call of their neighbours (input and file handlers, the GameStream
// host, the log upload, the clipboard sync) and of the network (STUN list, direct reach), in one
// record the worker fills. Every member has a default, so a service without hooks still runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gamestream_api/gamestream_api.h"
#include "rtc/data_channel.h"
#include "rtc/types.h"
#include "runtime/task.h"
#include "streaming/callbacks.h"
#include "streaming/direct_reach.h"
#include "viewer_media/media.h"
#include "streaming/peers.h"
#include "streaming/service.h"

namespace streaming {

// The relay's answer when no GameStream host is here.
inline constexpr std::string_view kGameStreamNotReady = "GameStream host is not ready";

// Installs the clipboard companion channel's open, message and close handlers (the clipboard
// subsystem's); the close retires only the companion of `pc`.
using InstallClipboardCompanion = std::function<void(
    rtc::DataChannel& channel, runtime::Executor executor, std::string viewer_id, SharedClipboardAssemblies store,
    ClipboardSyncHandle relay, ClipboardPeers clipboard_peers, std::weak_ptr<rtc::PeerConnection> pc)>;

// What one file channel's handlers are made for.
struct FileChannelRequest {
  FileChannelKind kind = FileChannelKind::Main;
  std::string viewer_id;
  std::optional<CompanionPeer> file_only_peer;   // a main channel's file-only peer, when it has one
  std::weak_ptr<rtc::PeerConnection> companion;  // an on-demand channel's own companion peer
};

struct SessionHooks {
  std::shared_ptr<InputHandlers> input;        // null: input messages are dropped
  std::shared_ptr<FileChannelHandlers> files;  // null: file channel messages are dropped
  // One handler object per file channel, each keeping its own transfers; empty: `files`.
  std::function<std::shared_ptr<FileChannelHandlers>(const FileChannelRequest&)> file_channel_handlers;
  // A viewer's teardown began (the direct file server takes its capability back).
  std::function<void(const std::string& viewer_id)> on_viewer_left;
  // A teardown left no viewer (the direct file server renews its capability).
  std::function<void()> on_last_viewer_left;
  std::shared_ptr<gamestream_host::GameStreamApi> gamestream = gamestream_host::no_gamestream_host();
  // Empty: the channel gets no handlers (its connection's end still retires the companion).
  InstallClipboardCompanion install_clipboard_companion;
  // streaming::spawn_clipboard_sync; empty: no sync task (a null handle).
  std::function<ClipboardSyncHandle(const runtime::Executor&, std::string viewer_id, SharedViewers, ClipboardPeers)>
      spawn_clipboard_sync;
  // The diagnostic log upload; only ever called with a URL that passed checked_log_upload_url.
  std::function<runtime::Task<void>(std::string request_id, std::string upload_url, std::string upload_token)>
      upload_diagnostic_logs;
  std::function<std::vector<rtc::IceServer>()> ice_servers = stun_ice_servers;
  // gpu_pipeline::set_selected_codec.
  std::function<void(std::string_view requested)> select_codec;
  std::function<runtime::Task<DirectReachPtr>()> prepare_direct_reach = streaming::prepare_direct_reach;
};

// The hooks of `service`, or the defaults when it has none.
const SessionHooks& hooks_of(const StreamingService& service);
const SessionHooks& default_hooks();

// hooks.select_codec, or the process-wide selection.
void select_codec(const SessionHooks& hooks, std::string_view requested);

// The hooks' handlers, or ones that drop what arrives (the input ones still stamp activity).
std::shared_ptr<FileChannelHandlers> file_handlers_or_default(const SessionHooks& hooks);
// The channel's own handlers when the hooks make them, else file_handlers_or_default.
std::shared_ptr<FileChannelHandlers> file_handlers_for(const SessionHooks& hooks, const FileChannelRequest& request);
std::shared_ptr<InputHandlers> input_handlers_or_default(const SessionHooks& hooks);

// The service's shared parts, for the signaling tasks: they never keep the service itself alive.
struct SessionContext {
  runtime::Executor executor;
  PeerTables tables;
  Transfers transfers;
  SetupState setup;
  signaling::SharedSignalingClient signaling;
  std::shared_ptr<const SessionHooks> hooks;  // never null
  std::string signaling_url;                  // the configured server, for the log upload check

  static SessionContext of(const StreamingService& service, runtime::Executor executor, std::string signaling_url);
  ViewerTeardown teardown() const;
};

}  // namespace streaming
