#pragma once
// Companion peer connections (one data channel, no media) and the teardown of everything a
// viewer owns, plus the release of its transfers.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gamestream_api/gamestream_api.h"
#include "rtc/peer_connection.h"
#include "runtime/task.h"
#include "signaling/client.h"
#include "streaming/service.h"

namespace streaming {

// The transfer registries' clean-up, which the teardown calls.
using file_transfer::cancel_downloads;
using file_transfer::cancel_viewer_transfers;
using file_transfer::remove_abandoned_uploads;
using file_transfer::stop_download;

// The companion's ICE servers and the executor its callbacks run on.
struct CompanionNetwork {
  std::vector<rtc::IceServer> ice_servers;  // streaming::stun_ice_servers
  runtime::Executor executor;
};

// Where a companion goes when its own connection fails or closes: its map, so that a later
// request offers a fresh one. Exactly one of the two is set.
struct CompanionHome {
  FileOnlyPeers file_only_peers;
  ClipboardPeers clipboard_peers;
};

// Builds a companion on the stack's defaults with one channel `label` (default options) and
// registers its local-candidate and state handlers. Nothing is stored in a map.
runtime::Task<base::Result<CompanionPeer>> create_companion_peer(std::string viewer_id, std::string connection_id,
                                                                 std::string label,
                                                                 signaling::SharedSignalingClient signaling,
                                                                 CompanionNetwork network, CompanionHome home = {});

// One local candidate of a companion, sent with its connection id; nothing is counted.
runtime::Task<void> on_companion_ice_candidate(std::string viewer_id, std::string connection_id,
                                               std::optional<rtc::IceCandidateInit> candidate,
                                               signaling::SharedSignalingClient signaling);
// Logs the state; a Failed or Closed companion is retired from its home.
runtime::Task<void> on_companion_state_change(std::string viewer_id, std::string connection_id,
                                              rtc::PeerConnectionState state, CompanionHome home,
                                              std::weak_ptr<rtc::PeerConnection> pc);
// Takes the viewer's companion out of its map when it is still this connection, and closes it.
// True when an entry was removed.
runtime::Task<bool> retire_companion(CompanionHome home, std::string viewer_id, std::weak_ptr<rtc::PeerConnection> pc);

// The set-up's file-only peer: the viewer's live one when it already has one (it is not orphaned
// by a second), else a new one. `reused` tells the caller its callbacks are already attached.
struct FileOnlyPeer {
  CompanionPeer peer;
  bool reused = false;
};
runtime::Task<base::Result<FileOnlyPeer>> file_only_peer_for_setup(std::string viewer_id, FileOnlyPeers file_only_peers,
                                                                   signaling::SharedSignalingClient signaling,
                                                                   CompanionNetwork network);

// What the teardown reaches of the service.
struct ViewerTeardown {
  SharedViewers viewers;
  FileOnlyPeers file_only_peers;
  ClipboardPeers clipboard_peers;
  DirectReachLeases direct_reach_leases;
  UploadRegistry uploads;
  DownloadRegistry downloads;
  host::SharedWebRtcStatus webrtc_status;  // may be null
  // Whose launch rights and sessions the viewer loses with it.
  std::shared_ptr<gamestream_host::GameStreamApi> gamestream = gamestream_host::no_gamestream_host();
  // Where the H.264 lock is handed to the capture once no session streams another codec.
  Flag h264_for_new_sessions;
  // Called as the teardown begins (the direct file server takes the viewer's capability back)
  // and when it leaves no viewer (the direct file server renews its capability).
  std::function<void(const std::string& viewer_id)> on_viewer_left;
  std::function<void()> on_last_viewer_left;

  static ViewerTeardown of(const StreamingService& service);
  static ViewerTeardown of(const PeerTables& tables, const Transfers& transfers, const SetupState& setup);
  // The hooks' part: the file port's, the GameStream revocation. One place, so that no path
  // that ends a viewer leaves one out.
  void take_hooks(const SessionHooks& hooks);
};

// Removes and closes everything of the viewer in order; true when a main session was removed.
runtime::Task<bool> close_viewer_peers(std::string viewer_id, ViewerTeardown handles);

// ---- Signaling and the codec lock ----

inline constexpr std::string_view kNoSignalingWriter = "Signaling writer is not running; message not queued";
// Queues the message; unlike signaling::send, a client without a writer is a failure, for the
// sends whose loss would leave a viewer waiting (offers).
runtime::Task<base::Status> send_queued(signaling::SignalingClient& client, SignalingMessage message);

// Makes and sends the companion's offer once: offer_started goes true first, and back to false
// when the offer cannot be made or queued.
runtime::Task<base::Status> send_companion_offer(std::string viewer_id, std::string connection_id, CompanionPeer peer,
                                                 signaling::SharedSignalingClient signaling);
// The same once `offer_started` has gone true.
runtime::Task<base::Status> send_started_offer(std::string viewer_id, std::string connection_id,
                                               std::shared_ptr<rtc::PeerConnection> pc, Flag offer_started,
                                               signaling::SharedSignalingClient signaling);

// The codec of a new viewer's video track: H.264 while a refusal waits on other sessions,
// else the process-wide selection.
gpu_pipeline::VideoCodec video_codec_for_setup(const StreamingService& service);
// A viewer refused the offered codec. With a session still streaming a non-H.264 track only
// later set-ups switch; otherwise the process selection is locked to H.264 now.
runtime::Task<void> lock_h264_for_later_sessions(SharedViewers viewers, Flag h264_for_new_sessions);

}  // namespace streaming
