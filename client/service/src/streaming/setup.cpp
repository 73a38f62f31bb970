#include "streaming/setup.h"

#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "platform/net/interfaces.h"
#include "runtime/blocking.h"
#include "rtc/asio.h"
#include "streaming/callbacks.h"
#include "streaming/hooks.h"
#include "viewer_media/media.h"
#include "streaming/peers.h"
#include "streaming/pruning.h"
#include "viewer_media/track_writers.h"
#include "video_codec/video_codec.h"

namespace streaming {

using boost::asio::use_awaitable;

namespace {

// Counts this set-up among the sessions while it runs (also when it is abandoned).
struct SetupInProgress {
  explicit SetupInProgress(Counter c) : counter(std::move(c)) { counter->fetch_add(1); }
  ~SetupInProgress() { counter->fetch_sub(1); }
  SetupInProgress(const SetupInProgress&) = delete;
  SetupInProgress& operator=(const SetupInProgress&) = delete;
  Counter counter;
};

// Gives back what a failed set-up acquired: its tasks, its connection and its port.
runtime::Task<void> abandon(TaskList& tasks, std::shared_ptr<rtc::PeerConnection> pc, DirectReachLeases leases,
                            std::optional<std::uint16_t> port) {
  tasks.abort_all();
  if (pc) pc->close();
  if (port) co_await release_direct_reach_port(*leases, *port);
}

runtime::Task<base::Status> send_offer(std::shared_ptr<rtc::PeerConnection> pc, std::string viewer_id,
                                       signaling::SharedSignalingClient signaling) {
  auto offer = co_await rtc::async_create_offer(*pc, use_awaitable);
  if (!offer.ok()) co_return offer.err();
  std::string sdp = offer->sdp;
  base::Status set = co_await rtc::async_set_local_description(*pc, std::move(*offer), use_awaitable);
  if (!set.ok()) co_return set;
  auto g = co_await signaling->lock();
  msg::SdpOffer m;
  m.target_id = viewer_id;
  m.sdp = std::move(sdp);
  SignalingMessage out{std::move(m)};
  base::Status st = co_await send_queued(*g, std::move(out));
  co_return st;
}

}  // namespace

runtime::Task<base::Status> setup_viewer_session(std::string viewer_id, std::string viewer_name,
                                                 std::shared_ptr<StreamingService> service) {
  auto ex = co_await boost::asio::this_coro::executor;
  const SessionHooks& hooks = hooks_of(*service);
  {
    auto g = co_await service->tables.viewers->lock();
    if (g->count(viewer_id) != 0) {
      VLOG_INFO(kLogTarget, "Viewer {} already has a session; skipping", viewer_id);
      co_return base::ok();
    }
  }
  SetupInProgress in_progress(service->setup.setups_in_progress);

  // Step 2: the viewer's own shared members.
  TaskList tasks;
  Flag connected = make_flag();
  Flag media_failed = make_flag();
  PendingCandidates pending = make_pending_candidates();
  Counter local_count = make_counter();
  auto last_activity = std::make_shared<LastActivity>(runtime::Clock::now());

  // Step 3.
  auto media = build_media_engine();  // ends with the playout-delay interceptor
  if (!media.ok()) co_return media.err();

  // Step 4.
  std::vector<rtc::IceServer> stun = hooks.ice_servers ? hooks.ice_servers() : std::vector<rtc::IceServer>{};
  std::optional<DirectReachPort> lease;
  DirectReachPtr reach;
  if (hooks.prepare_direct_reach) reach = co_await hooks.prepare_direct_reach();
  if (reach) {
    auto port = co_await lease_direct_reach_port(*service->tables.direct_reach_leases, *reach);
    if (port) {
      lease = DirectReachPort{reach->external_address, reach->local_ipv4.to_string(), *port};
      VLOG_INFO(kLogTarget, "Viewer {} using direct-reach port {}", viewer_id, *port);
    } else {
      VLOG_WARN(kLogTarget, "Direct-reach port pool exhausted (>{} viewers); viewer {} falls back to STUN",
                kDirectReachPoolSize, viewer_id);
    }
  }
  std::optional<std::uint16_t> leased_port;
  if (lease) leased_port = lease->port;

  std::shared_ptr<rtc::PeerConnection> pc;

  // With no address but loopback no candidate of ours can reach the viewer: say so, as the
  // viewer sees only a connection that never comes up.
  auto offerable = runtime::spawn_blocking([] { return platform::net::offerable_addresses(); });
  if ((co_await std::move(offerable)).empty())
    VLOG_WARN(kLogTarget, "No network address to offer viewer {}: the only interface up is loopback", viewer_id);

  // Step 5.
  rtc::Api api(std::move(media->media_engine), std::move(media->registry), network_settings(lease));
  auto made = api.new_peer_connection(main_peer_configuration(lease, std::move(stun)), rtc::asio_executor(ex));
  if (!made.ok()) {
    base::Err e = made.err();
    co_await abandon(tasks, pc, service->tables.direct_reach_leases, leased_port);
    co_return e;
  }
  pc = *made;

  // Step 6.
  const gpu_pipeline::VideoCodec codec = video_codec_for_setup(*service);
  VLOG_INFO(kLogTarget, "Viewer {} video track codec: {}", viewer_id, gpu_pipeline::display_name(codec));

  // Steps 7 and 8.
  auto video_track = std::make_shared<rtc::TrackLocalStaticSample>(video_codec_capability(codec), "video", "screen");
  auto video_sender = pc->add_track(video_track);
  if (!video_sender.ok()) {
    base::Err e = video_sender.err();
    co_await abandon(tasks, pc, service->tables.direct_reach_leases, leased_port);
    co_return e;
  }
  // The video writer and the video sender's RTCP reader ask for key frames under one rule.
  auto keyframes = std::make_shared<KeyframeRequests>(service->media.keyframe_request);
  tasks.handles.push_back(runtime::spawn(ex, run_rtcp_reader(*video_sender, keyframes)));
  auto audio_track = std::make_shared<rtc::TrackLocalStaticSample>(OPUS_CAPABILITY, "audio", "system-audio");
  auto audio_sender = pc->add_track(audio_track);
  if (!audio_sender.ok()) {
    base::Err e = audio_sender.err();
    co_await abandon(tasks, pc, service->tables.direct_reach_leases, leased_port);
    co_return e;
  }
  tasks.handles.push_back(runtime::spawn(ex, run_rtcp_reader(*audio_sender)));

  // Step 9.
  WriterFlags flags{connected, media_failed};
  tasks.handles.push_back(runtime::spawn(ex, run_video_track_writer(service->media.video_frames.subscribe(),
                                                                    track_sink(video_track), flags, keyframes, codec)));
  tasks.handles.push_back(runtime::spawn(
      ex, run_audio_track_writer(service->media.audio.audio_packets.subscribe(), track_sink(audio_track), flags)));
  VLOG_INFO(kLogTarget, "Created video and audio tracks");

  // Step 10.
  auto reliable = pc->create_data_channel("input-reliable");
  if (!reliable.ok()) {
    base::Err e = reliable.err();
    co_await abandon(tasks, pc, service->tables.direct_reach_leases, leased_port);
    co_return e;
  }
  rtc::DataChannelInit unordered;
  unordered.ordered = false;
  unordered.max_retransmits = 0;
  auto realtime = pc->create_data_channel("input-realtime", unordered);
  if (!realtime.ok()) {
    base::Err e = realtime.err();
    co_await abandon(tasks, pc, service->tables.direct_reach_leases, leased_port);
    co_return e;
  }

  // Step 11.
  install_input_reliable_callbacks(**reliable, connected);
  auto assemblies = std::make_shared<ClipboardAssemblies>();
  spawn_clipboard_assembly_sweeper(ex, assemblies);
  ClipboardSyncHandle sync;
  if (hooks.spawn_clipboard_sync)
    sync = hooks.spawn_clipboard_sync(ex, viewer_id, service->tables.viewers, service->tables.clipboard_peers);
  InputMessageContext input_ctx{viewer_id, service->media.input_sender, last_activity, {}, assemblies, sync};
  install_input_message_callbacks(*reliable, **realtime, ex, input_handlers_or_default(hooks), std::move(input_ctx));
  install_peer_callbacks(*pc, MainPeerHandles{ex, viewer_id, service->signaling, service->media.local_candidates_total,
                                              local_count, connected, service->setup.webrtc_status,
                                              service->tables.pending_viewer_signal, last_activity});

  // Step 12.
  auto file = pc->create_data_channel("file");
  if (!file.ok()) {
    base::Err e = file.err();
    co_await abandon(tasks, pc, service->tables.direct_reach_leases, leased_port);
    co_return e;
  }

  // Step 13.
  CompanionNetwork net{hooks.ice_servers ? hooks.ice_servers() : std::vector<rtc::IceServer>{}, ex};
  auto file_only =
      co_await file_only_peer_for_setup(viewer_id, service->tables.file_only_peers, service->signaling, std::move(net));
  if (!file_only.ok()) {
    VLOG_WARN(kLogTarget, "File-only peer setup unavailable for {} (main file path remains): {}", viewer_id,
              file_only.error());
  }

  // Step 14.
  FileChannelRequest main_request{FileChannelKind::Main, viewer_id, std::nullopt, {}};
  if (file_only.ok()) main_request.file_only_peer = file_only->peer;
  install_file_channel_callbacks(*file, FileChannelKind::Main, ex, file_handlers_for(hooks, main_request), viewer_id,
                                 service->transfers.downloads, service->transfers.uploads);
  if (file_only.ok() && !file_only->reused) {
    FileChannelRequest file_only_request{FileChannelKind::FileOnly, viewer_id, std::nullopt, {}};
    install_file_channel_callbacks(file_only->peer.channel, FileChannelKind::FileOnly, ex,
                                   file_handlers_for(hooks, file_only_request), viewer_id, service->transfers.downloads,
                                   service->transfers.uploads);
    auto g = co_await service->tables.file_only_peers->lock();
    (*g)[viewer_id] = file_only->peer;
  }

  // Step 15.
  ViewerSession session;
  session.viewer_name = std::move(viewer_name);
  session.peer_connection = pc;
  session.video_track = video_track;
  session.audio_track = audio_track;
  session.input_reliable = *reliable;
  session.input_realtime = *realtime;
  session.file_channel = *file;
  session.connected = connected;
  session.media_failed = media_failed;
  session.pending_ice_candidates = pending;
  session.local_candidate_count = local_count;
  session.last_activity = last_activity;
  session.tasks = std::move(tasks);
  session.direct_reach_port = leased_port;
  session.video_codec = codec;
  session.created_at = runtime::Clock::now();
  {
    std::optional<ViewerSession> replaced;  // destroyed outside the lock
    auto g = co_await service->tables.viewers->lock();
    auto it = g->find(viewer_id);
    if (it != g->end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(session);
    } else {
      g->emplace(viewer_id, std::move(session));
    }
  }

  // Step 16.
  base::Status offered = co_await send_offer(pc, viewer_id, service->signaling);
  if (!offered.ok()) {
    VLOG_ERROR(kLogTarget, "Failed to create/send offer for {}: {}", viewer_id, offered.error());
    ViewerTeardown teardown = ViewerTeardown::of(*service);
    teardown.gamestream = hooks.gamestream;
    (void)co_await close_viewer_peers(viewer_id, std::move(teardown));
    co_return offered;
  }

  // Step 17.
  VLOG_INFO(kLogTarget, "SDP offer sent to viewer {}", viewer_id);
  service->media.keyframe_request->store(true);
  co_return base::ok();
}

}  // namespace streaming
