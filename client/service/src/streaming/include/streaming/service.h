#pragma once
// Everything the viewer sessions share while the WebRTC host runs: the streaming service, one
// record per viewer with a main peer connection, the companion peers, the pending viewers and
// the caches and registries the channel handlers use. Every member is its own shared object, so
// a task or callback that holds one keeps it alive after the service is gone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "file_transfer/records.h"
#include "host_core/audio_task.h"
#include "host_core/webrtc_host.h"
#include "messages/data_channels.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"
#include "rtc/track.h"
#include "runtime/async_mutex.h"
#include "runtime/broadcast.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "signaling/client.h"
#include "video_codec/video_codec.h"
#include "viewer_media/feeds.h"

namespace streaming {

using signaling::SignalingMessage;
namespace msg = signaling::msg;

using runtime::AsyncMutex;
using Instant = runtime::TimePoint;
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline Counter make_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// ---- Input sender (the input subsystem implements it) ----

// The single entry for injecting a viewer's input while a capture session runs.
class InputSender {
 public:
  virtual ~InputSender() = default;
  // Unplugs every virtual gamepad viewers plugged in. Called with `mu` held.
  virtual base::Status release_all_gamepads() = 0;
  // The sender's own lock.
  std::mutex mu;
};

// The replaceable slot: a blocking lock held only for one swap or copy.
struct InputSenderSlot {
  std::mutex mu;
  std::shared_ptr<InputSender> sender;
};
using SharedInputSlot = std::shared_ptr<InputSenderSlot>;

// ---- Per-viewer shared members ----

// The viewer's last input activity, behind a blocking lock held for one read or store.
struct LastActivity {
  explicit LastActivity(Instant t) : at(t) {}
  std::mutex mu;
  Instant at;
  Instant read() {
    std::lock_guard l(mu);
    return at;
  }
  void stamp(Instant t) {
    std::lock_guard l(mu);
    at = t;
  }
};
using SharedLastActivity = std::shared_ptr<LastActivity>;

// Remote candidates that arrived before the remote description: the compact JSON text
// {candidate, sdpMLineIndex, sdpMid}, at most 64, oldest dropped.
inline constexpr std::size_t kMaxPendingCandidates = 64;
using PendingCandidates = std::shared_ptr<AsyncMutex<std::deque<std::string>>>;
inline PendingCandidates make_pending_candidates() { return std::make_shared<AsyncMutex<std::deque<std::string>>>(); }

// Per clipboard-capable channel: the partly received images, by transfer id.
struct ClipboardAssemblies {
  AsyncMutex<data_channels::ClipboardImageChunks> entries;
};
// The time the assemblies count in.
inline data_channels::ClipboardImageChunks::Time clipboard_assembly_time(Instant now) {
  return std::chrono::duration_cast<data_channels::ClipboardImageChunks::Time>(now.time_since_epoch());
}
using SharedClipboardAssemblies = std::shared_ptr<ClipboardAssemblies>;

// ---- Viewer and companion records ----

// Handles of the viewer's media tasks; dropping the list aborts them.
struct TaskList {
  TaskList() = default;
  TaskList(TaskList&&) noexcept = default;
  TaskList& operator=(TaskList&&) noexcept;
  ~TaskList();
  void abort_all();
  std::vector<runtime::JoinHandle<void>> handles;
};

struct ViewerSession {
  std::string viewer_name;
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<rtc::TrackLocalStaticSample> video_track;
  std::shared_ptr<rtc::TrackLocalStaticSample> audio_track;
  std::shared_ptr<rtc::DataChannel> input_reliable;
  std::shared_ptr<AsyncMutex<std::monostate>> input_send_lock = std::make_shared<AsyncMutex<std::monostate>>();
  std::shared_ptr<rtc::DataChannel> input_realtime;
  std::shared_ptr<rtc::DataChannel> file_channel;
  Flag connected = make_flag();
  // Raised by a track writer that gave up on a failed write: pruning removes the viewer at its
  // next pass instead of waiting out the connect time-out.
  Flag media_failed = make_flag();
  PendingCandidates pending_ice_candidates = make_pending_candidates();
  Counter local_candidate_count = make_counter();
  SharedLastActivity last_activity;
  TaskList tasks;
  Instant created_at{};
  std::optional<std::uint16_t> direct_reach_port;
  gpu_pipeline::VideoCodec video_codec = gpu_pipeline::VideoCodec::H264;
};

// A file-only ("file") companion; the clipboard companion ("data") adds a send lock.
struct CompanionPeer {
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<rtc::DataChannel> channel;
  PendingCandidates pending_ice_candidates = make_pending_candidates();
  Flag offer_started = make_flag();
};

struct ClipboardCompanion : CompanionPeer {
  ClipboardCompanion() = default;
  explicit ClipboardCompanion(CompanionPeer p) : CompanionPeer(std::move(p)) {}
  std::shared_ptr<AsyncMutex<std::monostate>> send_lock = std::make_shared<AsyncMutex<std::monostate>>();
};

struct PendingViewer {
  std::string viewer_id;
  std::string viewer_name;
  bool webrtc_ready = false;
  // When admission listed it: an entry that never becomes ready expires (streaming/admission.h).
  Instant listed_at{};
};

using ViewerMap = std::map<std::string, ViewerSession>;
using SharedViewers = std::shared_ptr<AsyncMutex<ViewerMap>>;
using FileOnlyPeers = std::shared_ptr<AsyncMutex<std::map<std::string, CompanionPeer>>>;
using ClipboardPeers = std::shared_ptr<AsyncMutex<std::map<std::string, ClipboardCompanion>>>;
using PendingViewers = std::shared_ptr<AsyncMutex<std::deque<PendingViewer>>>;
using DirectReachLeases = std::shared_ptr<AsyncMutex<std::set<std::uint16_t>>>;

// ---- Transfer registries (the file-transfer subsystem fills them) ----

using file_transfer::DownloadRecord;
using file_transfer::DownloadRegistry;
using file_transfer::PartialFile;
using file_transfer::UploadRecord;
using file_transfer::UploadRegistry;

// ---- The service ----

// The neighbours' seams the sessions call (streaming/hooks.h); null means the built-in defaults.
struct SessionHooks;

// Who is connected or waiting: the viewers with their companion peers, those waiting for
// admission, and the direct-reach ports their sessions hold.
struct PeerTables {
  SharedViewers viewers = std::make_shared<AsyncMutex<ViewerMap>>();
  FileOnlyPeers file_only_peers = std::make_shared<AsyncMutex<std::map<std::string, CompanionPeer>>>();
  ClipboardPeers clipboard_peers = std::make_shared<AsyncMutex<std::map<std::string, ClipboardCompanion>>>();
  PendingViewers pending_viewers = std::make_shared<AsyncMutex<std::deque<PendingViewer>>>();
  std::shared_ptr<runtime::Notify> pending_viewer_signal = std::make_shared<runtime::Notify>();
  DirectReachLeases direct_reach_leases = std::make_shared<AsyncMutex<std::set<std::uint16_t>>>();
};

// The downloads and uploads in flight.
struct Transfers {
  DownloadRegistry downloads = file_transfer::make_download_registry();
  UploadRegistry uploads = file_transfer::make_upload_registry();
};

// What admission and set-up decide with.
struct SetupState {
  host::SharedWebRtcStatus webrtc_status;  // the running host's status record (may be null)
  Flag auth_failed = make_flag();
  Flag transport_closed;
  // Set when a viewer refused a non-H.264 codec while another session still streams one: later
  // set-ups offer H.264, the running capture keeps its codec.
  Flag h264_for_new_sessions = make_flag();
  // Set-ups running now: admission treats them as sessions when it decides on a codec.
  Counter setups_in_progress = make_counter();
};

// The media the capture feeds to every viewer.
struct MediaFeeds {
  VideoFrames video_frames;
  // audio_packets, the Opus encoder slot and the PCM remainder the audio task fills; the encoder
  // slot is empty when the encoder could not be created.
  host::AudioOutputs audio;
  SharedInputSlot input_sender = std::make_shared<InputSenderSlot>();
  Flag keyframe_request = make_flag();
  Counter local_candidates_total = make_counter();
};

struct StreamingService {
  // Takes over the signaling client; `status` is the running host's status record (may be null).
  StreamingService(signaling::SharedSignalingClient signaling, host::SharedWebRtcStatus status, Flag transport_closed);

  PeerTables tables;
  Transfers transfers;
  SetupState setup;
  MediaFeeds media;
  signaling::SharedSignalingClient signaling;
  std::optional<runtime::JoinHandle<void>> signaling_receiver_task;
  std::optional<runtime::JoinHandle<void>> priority_receiver_task;
  std::shared_ptr<const SessionHooks> hooks;
};

}  // namespace streaming
