#include "streaming/peers.h"

#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <system_error>

#include "gpu_pipeline/codec_probe.h"
#include "logging/log.h"
#include "streaming/hooks.h"
#include "rtc/asio.h"

namespace streaming {

runtime::Task<base::Status> send_queued(signaling::SignalingClient& client, SignalingMessage message) {
  base::Status st = base::Err(kNoSignalingWriter);
  if (client.writer_tx) st = co_await signaling::send(client, std::move(message));
  co_return st;
}

runtime::Task<void> on_companion_ice_candidate(std::string viewer_id, std::string connection_id,
                                               std::optional<rtc::IceCandidateInit> candidate,
                                               signaling::SharedSignalingClient signaling) {
  if (!candidate || candidate->candidate.empty()) co_return;
  const std::uint16_t index = candidate->sdp_mline_index.value_or(0);
  msg::IceCandidate m;
  m.target_id = viewer_id;
  m.candidate = candidate->candidate;
  m.sdp_mid = candidate->sdp_mid && !candidate->sdp_mid->empty() ? *candidate->sdp_mid : std::to_string(index);
  m.sdp_m_line_index = index;
  m.connection_id = connection_id;
  base::Status st;
  {
    auto g = co_await signaling->lock();
    SignalingMessage out{std::move(m)};
    st = co_await signaling::send(*g, std::move(out));
  }
  if (!st.ok())
    VLOG_WARN(kLogTarget, "Failed to send {} ICE candidate to {}: {}", connection_id, viewer_id, st.error());
}

runtime::Task<bool> retire_companion(CompanionHome home, std::string viewer_id,
                                     std::weak_ptr<rtc::PeerConnection> weak) {
  // A connection that is gone has no entry left (an entry holds its connection): whatever the
  // viewer has now is a newer companion, which stays.
  auto pc = weak.lock();
  if (!pc) co_return false;
  bool removed = false;
  // Only this connection's entry.
  if (home.file_only_peers) {
    auto g = co_await home.file_only_peers->lock();
    auto it = g->find(viewer_id);
    if (it != g->end() && it->second.peer_connection == pc) {
      g->erase(it);
      removed = true;
    }
  } else if (home.clipboard_peers) {
    auto g = co_await home.clipboard_peers->lock();
    auto it = g->find(viewer_id);
    if (it != g->end() && it->second.peer_connection == pc) {
      g->erase(it);
      removed = true;
    }
  }
  if (!pc->closed()) pc->close();
  co_return removed;
}

namespace {
runtime::Task<void> retire_ended_companion(std::string viewer_id, std::string connection_id, CompanionHome home,
                                           std::weak_ptr<rtc::PeerConnection> pc) {
  const bool retired = co_await retire_companion(std::move(home), viewer_id, std::move(pc));
  if (retired) VLOG_INFO(kLogTarget, "Retired {} companion of {} after its connection ended", connection_id, viewer_id);
}
runtime::Task<void> nothing() { co_return; }
}  // namespace

runtime::Task<void> on_companion_state_change(std::string viewer_id, std::string connection_id,
                                              rtc::PeerConnectionState state, CompanionHome home,
                                              std::weak_ptr<rtc::PeerConnection> pc) {
  VLOG_INFO(kLogTarget, "{}-only peer connection state ({}): {}", connection_id, viewer_id, rtc::to_string(state));
  const bool ended = state == rtc::PeerConnectionState::Failed || state == rtc::PeerConnectionState::Closed;
  if (!ended || (!home.file_only_peers && !home.clipboard_peers)) return nothing();
  return retire_ended_companion(std::move(viewer_id), std::move(connection_id), std::move(home), std::move(pc));
}

runtime::Task<base::Result<CompanionPeer>> create_companion_peer(std::string viewer_id, std::string connection_id,
                                                                 std::string label,
                                                                 signaling::SharedSignalingClient signaling,
                                                                 CompanionNetwork network, CompanionHome home) {
  // The stack's defaults only: no codecs, no interceptors, no network settings.
  rtc::Api api;
  rtc::Configuration config;
  config.ice_servers = std::move(network.ice_servers);
  auto pc = api.new_peer_connection(config, rtc::asio_executor(network.executor));
  if (!pc.ok()) co_return pc.err();
  auto channel = (*pc)->create_data_channel(label);
  if (!channel.ok()) {
    (*pc)->close();
    co_return channel.err();
  }
  CompanionPeer peer;
  peer.peer_connection = *pc;
  peer.channel = *channel;
  auto ex = network.executor;
  peer.peer_connection->on_ice_candidate(
      [ex, viewer_id, connection_id, signaling](std::optional<rtc::IceCandidateInit> c) {
        (void)runtime::spawn(ex, on_companion_ice_candidate(viewer_id, connection_id, std::move(c), signaling));
      });
  std::weak_ptr<rtc::PeerConnection> weak = peer.peer_connection;
  peer.peer_connection->on_connection_state_change(
      [ex, viewer_id, connection_id, home, weak](rtc::PeerConnectionState s) {
        (void)runtime::spawn(ex, on_companion_state_change(viewer_id, connection_id, s, home, weak));
      });
  co_return peer;
}

runtime::Task<base::Result<FileOnlyPeer>> file_only_peer_for_setup(std::string viewer_id, FileOnlyPeers file_only_peers,
                                                                   signaling::SharedSignalingClient signaling,
                                                                   CompanionNetwork network) {
  {
    auto g = co_await file_only_peers->lock();
    auto it = g->find(viewer_id);
    if (it != g->end() && it->second.peer_connection && !it->second.peer_connection->closed()) {
      co_return FileOnlyPeer{it->second, true};
    }
  }
  // Locals, not temporaries: GCC 12 destroys temporaries of a co_await expression twice, which
  // released the map's reference one time too many.
  std::string connection_id = "file";
  std::string label = "file-bulk";
  CompanionHome home{file_only_peers, nullptr};
  auto made = co_await create_companion_peer(viewer_id, std::move(connection_id), std::move(label),
                                             std::move(signaling), std::move(network), std::move(home));
  if (!made.ok()) co_return made.err();
  co_return FileOnlyPeer{std::move(*made), false};
}

ViewerTeardown ViewerTeardown::of(const PeerTables& tables, const Transfers& transfers, const SetupState& setup) {
  ViewerTeardown t;
  t.viewers = tables.viewers;
  t.file_only_peers = tables.file_only_peers;
  t.clipboard_peers = tables.clipboard_peers;
  t.direct_reach_leases = tables.direct_reach_leases;
  t.uploads = transfers.uploads;
  t.downloads = transfers.downloads;
  t.webrtc_status = setup.webrtc_status;
  t.h264_for_new_sessions = setup.h264_for_new_sessions;
  return t;
}

ViewerTeardown ViewerTeardown::of(const StreamingService& s) {
  ViewerTeardown t = of(s.tables, s.transfers, s.setup);
  if (s.hooks) t.take_hooks(*s.hooks);
  return t;
}

void ViewerTeardown::take_hooks(const SessionHooks& hooks) {
  on_viewer_left = hooks.on_viewer_left;
  on_last_viewer_left = hooks.on_last_viewer_left;
  gamestream = hooks.gamestream;
}

namespace {

template <class Map>
runtime::Task<std::shared_ptr<rtc::PeerConnection>> take_companion(Map& map, const std::string& viewer_id) {
  std::shared_ptr<rtc::PeerConnection> pc;
  auto g = co_await map->lock();
  auto it = g->find(viewer_id);
  if (it != g->end()) {
    pc = it->second.peer_connection;
    g->erase(it);
  }
  co_return pc;
}

bool any_non_h264(const ViewerMap& viewers) {
  for (const auto& [id, s] : viewers) {
    if (s.video_codec != gpu_pipeline::VideoCodec::H264) return true;
  }
  return false;
}

}  // namespace

runtime::Task<bool> close_viewer_peers(std::string viewer_id, ViewerTeardown h) {
  // The direct file port refuses the viewer before anything else of it goes.
  if (h.on_viewer_left) h.on_viewer_left(viewer_id);
  co_await h.gamestream->revoke_client(viewer_id);
  co_await remove_abandoned_uploads(h.uploads, viewer_id);
  co_await cancel_viewer_transfers(h.downloads, viewer_id);

  // rtc's close cannot fail; the teardown's close-error lines have nothing to report here.
  if (auto pc = co_await take_companion(h.file_only_peers, viewer_id)) pc->close();
  if (auto pc = co_await take_companion(h.clipboard_peers, viewer_id)) pc->close();

  bool removed = false;
  std::optional<ViewerSession> session;
  {
    auto g = co_await h.viewers->lock();
    auto it = g->find(viewer_id);
    if (it != g->end()) {
      session.emplace(std::move(it->second));
      g->erase(it);
    }
  }
  if (session) {
    removed = true;
    if (session->direct_reach_port) {
      auto g = co_await h.direct_reach_leases->lock();
      g->erase(*session->direct_reach_port);
    }
    auto pc = session->peer_connection;
    session.reset();  // aborts the viewer's media tasks
    if (pc) pc->close();
    VLOG_INFO(kLogTarget, "Viewer {} removed", viewer_id);
  }

  bool streams_other_codec = false;
  std::size_t connected = 0;
  std::optional<std::string> first;
  {
    auto g = co_await h.viewers->lock();
    for (const auto& [id, s] : *g) {
      if (s.connected->load()) ++connected;
    }
    if (!g->empty()) first = g->begin()->first;
    streams_other_codec = any_non_h264(*g);
  }
  if (removed && !first && h.on_last_viewer_left) h.on_last_viewer_left();
  if (h.webrtc_status) {
    auto g = co_await h.webrtc_status->lock();
    g->viewer_connected = connected > 0;
    g->current_viewer_id = std::move(first);
  }
  // A refusal that waited on other sessions takes the capture to H.264 once none is left.
  if (h.h264_for_new_sessions && h.h264_for_new_sessions->load() && !streams_other_codec &&
      !gpu_pipeline::process_codec_selection().h264_locked()) {
    gpu_pipeline::lock_h264_for_session();
  }
  co_return removed;
}

runtime::Task<base::Status> send_started_offer(std::string viewer_id, std::string connection_id,
                                               std::shared_ptr<rtc::PeerConnection> pc, Flag offer_started,
                                               signaling::SharedSignalingClient signaling) {
  auto fail = [&](base::Err e) -> base::Status {
    offer_started->store(false);
    return e;
  };
  auto offer = co_await rtc::async_create_offer(*pc, boost::asio::use_awaitable);
  if (!offer.ok()) co_return fail(offer.err());
  std::string sdp = offer->sdp;
  auto set = co_await rtc::async_set_local_description(*pc, std::move(*offer), boost::asio::use_awaitable);
  if (!set.ok()) co_return fail(set.err());
  base::Status st;
  {
    auto g = co_await signaling->lock();
    msg::SdpOffer m;
    m.target_id = viewer_id;
    m.sdp = std::move(sdp);
    m.connection_id = connection_id;
    SignalingMessage out{std::move(m)};
    st = co_await send_queued(*g, std::move(out));
  }
  if (!st.ok()) co_return fail(st.err());
  co_return base::ok();
}

runtime::Task<base::Status> send_companion_offer(std::string viewer_id, std::string connection_id, CompanionPeer peer,
                                                 signaling::SharedSignalingClient signaling) {
  bool expected = false;
  if (!peer.offer_started->compare_exchange_strong(expected, true)) co_return base::ok();
  auto sending = send_started_offer(std::move(viewer_id), std::move(connection_id), std::move(peer.peer_connection),
                                    std::move(peer.offer_started), std::move(signaling));
  co_return co_await std::move(sending);
}

gpu_pipeline::VideoCodec video_codec_for_setup(const StreamingService& service) {
  if (service.setup.h264_for_new_sessions->load()) return gpu_pipeline::VideoCodec::H264;
  return gpu_pipeline::selected_codec();
}

runtime::Task<void> lock_h264_for_later_sessions(SharedViewers viewers, Flag h264_for_new_sessions) {
  bool other = false;
  {
    auto g = co_await viewers->lock();
    other = any_non_h264(*g);
  }
  h264_for_new_sessions->store(true);
  if (other) {
    VLOG_WARN(
        kLogTarget,
        "Codec refused by a viewer: later viewers get H.264; the capture keeps its codec while other viewers use it");
    co_return;
  }
  gpu_pipeline::lock_h264_for_session();
}

}  // namespace streaming
