#include "streaming/dispatch.h"

#include <boost/asio/use_awaitable.hpp>

#include <cctype>

#include "base/ascii.h"
#include "base/overloaded.h"
#include "gpu_pipeline/codec_probe.h"
#include "log_upload/log_upload.h"
#include "logging/log.h"
#include "messages/json.h"
#include "messages/writer.h"
#include "rtc/asio.h"
#include "streaming/admission.h"
#include "streaming/candidates.h"
#include "streaming/peers.h"
#include "streaming/pruning.h"
#include "streaming/resolve.h"

namespace streaming {

using boost::asio::use_awaitable;

namespace {

using base::ascii_lower;

std::string debug_index(std::optional<std::uint16_t> v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// ---- Registration results ----

runtime::Task<void> on_registered(msg::Registered m, SessionContext ctx) {
  // Anyone holding the code can reach this host: the log shows only whether there is one.
  VLOG_INFO(kLogTarget, "Registered with server: id={}, code={}", m.client_id,
            m.connection_code ? "Some(<masked>)" : "None");
  if (!ctx.setup.webrtc_status) co_return;
  auto g = co_await ctx.setup.webrtc_status->lock();
  g->connection_code = m.connection_code;
  g->device_id = m.device_id ? *m.device_id : m.client_id;
}

runtime::Task<void> on_device_registered(msg::DeviceRegistered m, SessionContext ctx) {
  VLOG_INFO(kLogTarget, "Device registered with server: client={}, device={}", m.client_id, m.device_id);
  if (!ctx.setup.webrtc_status) co_return;
  auto g = co_await ctx.setup.webrtc_status->lock();
  g->device_id = m.device_id;
  g->connection_code.reset();
}

// A request a viewer sent for itself acts only for that viewer. The server fills the sender in:
// as `from_id` when it relays the payload, else as `viewer_id` itself.
bool sent_by_viewer(const std::optional<std::string>& from_id, const std::string& viewer_id, std::string_view what) {
  if (!from_id || *from_id == viewer_id) return true;
  VLOG_WARN(kLogTarget, "Ignoring {} for {}: not sent by that viewer (from_id={})", what, viewer_id,
            debug_text(from_id));
  return false;
}

runtime::Task<void> on_fallback(msg::StartWebRtcFallback m, SessionContext ctx) {
  if (!sent_by_viewer(m.from_id, m.viewer_id, "StartWebRtcFallback")) co_return;
  bool found = false;
  {
    auto g = co_await ctx.tables.pending_viewers->lock();
    for (auto it = g->begin(); it != g->end(); ++it) {
      if (it->viewer_id != m.viewer_id) continue;
      PendingViewer entry = std::move(*it);
      g->erase(it);
      entry.webrtc_ready = true;
      g->push_front(std::move(entry));
      found = true;
      break;
    }
  }
  if (!found) {
    VLOG_WARN(kLogTarget, "Ignoring WebRTC fallback for non-pending viewer {}", m.viewer_id);
    co_return;
  }
  if (m.codec) {
    const bool allowed = co_await codec_change_allowed(ctx.tables.viewers, ctx.setup.setups_in_progress);
    if (allowed) select_codec(*ctx.hooks, *m.codec);
  }
  VLOG_INFO(kLogTarget, "Starting delayed WebRTC fallback for {} ({}, codec={})", m.viewer_id, debug_text(m.reason),
            debug_text(m.codec));
  ctx.tables.pending_viewer_signal->notify_one();
}

runtime::Task<void> on_peer_disconnected(msg::PeerDisconnected m, SessionContext ctx) {
  if (m.from_id) {
    VLOG_WARN(kLogTarget, "Ignoring PeerDisconnected relayed from {}: only the server reports departures", *m.from_id);
    co_return;
  }
  VLOG_INFO(kLogTarget, "Peer disconnected via signaling: {}", m.peer_id);
  {
    auto g = co_await ctx.tables.pending_viewers->lock();
    std::erase_if(*g, [&](const PendingViewer& p) { return p.viewer_id == m.peer_id; });
  }
  (void)runtime::spawn(ctx.executor, run_viewer_teardown(m.peer_id, ctx.teardown()));
}

runtime::Task<void> on_request_logs(msg::RequestLogs m, SessionContext ctx) {
  if (m.from_id) {
    VLOG_WARN(kLogTarget, "Ignoring RequestLogs relayed from {}: only the server asks for logs", *m.from_id);
    co_return;
  }
  VLOG_INFO(kLogTarget, "Server requested diagnostic logs: {}", m.request_id);
  auto url = checked_log_upload_url(m.upload_url, ctx.signaling_url);
  if (!url) {
    VLOG_WARN(kLogTarget, "Refusing diagnostic log upload {}: not an https URL of the signaling server's origin",
              m.request_id);
    co_return;
  }
  if (!ctx.hooks->upload_diagnostic_logs) co_return;
  (void)runtime::spawn(ctx.executor, ctx.hooks->upload_diagnostic_logs(std::move(m.request_id), std::move(*url),
                                                                       std::move(m.upload_token)));
}

void on_error(const msg::Error& m, const SessionContext& ctx) {
  VLOG_ERROR(kLogTarget, "Server signaling error: {}", m.message);
  const std::string lower = ascii_lower(m.message);
  if (contains(lower, "auth") || contains(lower, "authentication") || contains(lower, "unauthorized")) {
    VLOG_ERROR(kLogTarget, "Authentication error from signaling server \u2014 stopping host to allow token refresh");
    ctx.setup.auth_failed->store(true);
  }
}

// ---- Answers ----

runtime::Task<base::Status> add_candidate(std::shared_ptr<rtc::PeerConnection> pc, rtc::IceCandidateInit c) {
  base::Status st = co_await rtc::async_add_ice_candidate(*pc, std::move(c), use_awaitable);
  co_return st;
}

runtime::Task<std::deque<std::string>> take_all(PendingCandidates pending) {
  auto g = co_await pending->lock();
  std::deque<std::string> out;
  out.swap(*g);
  co_return out;
}

runtime::Task<void> on_main_answer(msg::SdpAnswer m, SessionContext ctx) {
  auto viewer = co_await resolve_viewer_id(ctx.tables.viewers, m.from_id);
  if (!viewer) {
    VLOG_WARN(kLogTarget, "SDP answer with no matching viewer (from_id={})", debug_text(m.from_id));
    co_return;
  }
  VLOG_INFO(kLogTarget, "Received SDP answer for viewer {}", *viewer);
  std::shared_ptr<rtc::PeerConnection> pc;
  PendingCandidates pending;
  gpu_pipeline::VideoCodec codec = gpu_pipeline::VideoCodec::H264;
  {
    auto g = co_await ctx.tables.viewers->lock();
    auto it = g->find(*viewer);
    if (it == g->end()) co_return;
    pc = it->second.peer_connection;
    pending = it->second.pending_ice_candidates;
    codec = it->second.video_codec;
  }
  const bool names_av1 = contains(ascii_lower(m.sdp), "av1");
  auto desc = rtc::SessionDescription::answer(m.sdp);
  if (!desc.ok()) {
    VLOG_ERROR(kLogTarget, "Failed to parse SDP answer: {}", desc.error());
    co_return;
  }
  base::Status set = co_await rtc::async_set_remote_description(*pc, std::move(*desc), use_awaitable);
  if (!set.ok()) {
    VLOG_ERROR(kLogTarget, "Failed to set remote description: {}", set.error());
    if (set.kind() == base::ErrorKind::unsupported) {
      co_await lock_h264_for_later_sessions(ctx.tables.viewers, ctx.setup.h264_for_new_sessions);
    }
    co_return;
  }
  VLOG_INFO(kLogTarget, "Remote description set for {}", *viewer);
  if (codec == gpu_pipeline::VideoCodec::AV1) {
    if (names_av1) {
      VLOG_INFO(kLogTarget, "Viewer {} negotiated AV1 video", *viewer);
    } else {
      VLOG_WARN(
          kLogTarget,
          "Viewer {} did NOT negotiate AV1 despite host offering an AV1 track; video may be absent for this viewer",
          *viewer);
    }
  }
  auto records = co_await take_all(pending);
  VLOG_INFO(kLogTarget, "Processing {} pending ICE candidates", records.size());
  for (const auto& r : records) {
    auto c = read_pending_candidate(r);
    if (!c.ok()) continue;
    base::Status st = co_await add_candidate(pc, std::move(*c));
    if (st.ok()) {
      VLOG_DEBUG(kLogTarget, "Pending ICE candidate added successfully");
    } else {
      VLOG_WARN(kLogTarget, "Failed to add pending ICE candidate: {}", st.error());
    }
  }
}

template <class Map>
runtime::Task<std::optional<std::pair<std::shared_ptr<rtc::PeerConnection>, PendingCandidates>>> companion_handles(
    Map map, std::string viewer_id) {
  auto g = co_await map->lock();
  auto it = g->find(viewer_id);
  if (it == g->end()) co_return std::nullopt;
  co_return std::make_pair(it->second.peer_connection, it->second.pending_ice_candidates);
}

// The file-only and the clipboard companion peers differ in their map, in how a sender is
// found among them, and in the names their log lines give them.
template <class Map>
struct Companion {
  Map peers;
  runtime::Task<std::optional<std::string>> (*resolve)(Map, std::optional<std::string>);
  const char* title;        // "<title> SDP answer with no matching viewer"
  const char* described;    // "<described> remote description set"
  const char* in_answer;    // "Failed to apply <in_answer> SDP answer"
  const char* in_route;     // "Failed to route <in_route> ICE"
  const char* answer_note;  // after a failed answer's error
};

Companion<FileOnlyPeers> file_companion(const SessionContext& ctx) {
  return {ctx.tables.file_only_peers, &resolve_file_peer_viewer, "File", "File-only", "file-only", "file", ""};
}

Companion<ClipboardPeers> clipboard_companion(const SessionContext& ctx) {
  return {ctx.tables.clipboard_peers,
          &resolve_clipboard_companion_viewer,
          "Clipboard companion",
          "Clipboard companion",
          "clipboard companion",
          "clipboard companion",
          ". GameStream video/input is unaffected."};
}

template <class Map>
runtime::Task<void> on_companion_answer(msg::SdpAnswer m, Companion<Map> c) {
  auto resolving = c.resolve(c.peers, m.from_id);
  auto viewer = co_await std::move(resolving);
  if (!viewer) {
    VLOG_WARN(kLogTarget, "{} SDP answer with no matching viewer (from_id={})", c.title, debug_text(m.from_id));
    co_return;
  }
  auto handles = companion_handles(c.peers, *viewer);
  auto h = co_await std::move(handles);
  if (!h) co_return;
  auto applying = apply_companion_answer(std::move(m.sdp), h->first, h->second);
  base::Status st = co_await std::move(applying);
  if (st.ok()) {
    VLOG_INFO(kLogTarget, "{} remote description set for {}", c.described, *viewer);
  } else {
    VLOG_WARN(kLogTarget, "Failed to apply {} SDP answer for {}: {}{}", c.in_answer, *viewer, st.error(),
              c.answer_note);
  }
}

// ---- Candidates ----

runtime::Task<void> queue_record(PendingCandidates pending, std::string record, std::string viewer_id, bool log) {
  auto g = co_await pending->lock();
  if (g->size() >= MAX_PENDING_ICE_CANDIDATES) g->pop_front();
  g->push_back(std::move(record));
  if (log) VLOG_DEBUG(kLogTarget, "ICE candidate queued for {} (no remote desc, {} pending)", viewer_id, g->size());
}

runtime::Task<void> on_main_candidate(msg::IceCandidate m, SessionContext ctx) {
  VLOG_DEBUG(kLogTarget, "Received ICE candidate: mid={}, index={}, from={}", debug_text(m.sdp_mid),
             debug_index(m.sdp_m_line_index), debug_text(m.from_id));
  auto viewer = co_await resolve_viewer_id(ctx.tables.viewers, m.from_id);
  if (!viewer) {
    VLOG_DEBUG(kLogTarget, "ICE candidate with no matching viewer; dropping");
    co_return;
  }
  std::shared_ptr<rtc::PeerConnection> pc;
  PendingCandidates pending;
  {
    auto g = co_await ctx.tables.viewers->lock();
    auto it = g->find(*viewer);
    if (it == g->end()) co_return;
    pc = it->second.peer_connection;
    pending = it->second.pending_ice_candidates;
  }
  if (pc->remote_description()) {
    rtc::IceCandidateInit c{m.candidate, m.sdp_mid, m.sdp_m_line_index, std::nullopt};
    base::Status st = co_await add_candidate(pc, std::move(c));
    if (st.ok()) {
      VLOG_DEBUG(kLogTarget, "ICE candidate added for {}", *viewer);
    } else {
      VLOG_WARN(kLogTarget, "Failed to add ICE candidate: {}", st.error());
    }
    co_return;
  }
  if (m.candidate.size() > MAX_ICE_CANDIDATE_BYTES) {
    VLOG_WARN(kLogTarget, "Dropping oversized ICE candidate for {} ({} bytes)", *viewer, m.candidate.size());
    co_return;
  }
  std::string record = pending_candidate_record(m.candidate, m.sdp_mid, m.sdp_m_line_index);
  co_await queue_record(pending, std::move(record), *viewer, true);
}

template <class Map>
runtime::Task<void> on_companion_candidate(msg::IceCandidate m, Companion<Map> c) {
  auto resolving = c.resolve(c.peers, m.from_id);
  auto viewer = co_await std::move(resolving);
  if (!viewer) {
    VLOG_DEBUG(kLogTarget, "{} ICE candidate with no matching viewer; dropping", c.title);
    co_return;
  }
  auto handles = companion_handles(c.peers, *viewer);
  auto h = co_await std::move(handles);
  if (!h) co_return;
  auto routing = route_companion_ice_candidate(std::move(m.candidate), std::move(m.sdp_mid), m.sdp_m_line_index,
                                               h->first, h->second);
  base::Status st = co_await std::move(routing);
  if (!st.ok()) VLOG_WARN(kLogTarget, "Failed to route {} ICE for {}: {}", c.in_route, *viewer, st.error());
}

// ---- GameStream control relay ----

runtime::Task<void> on_control_request(msg::GameStreamControlRequest m, SessionContext ctx) {
  if (!m.from_id) {
    VLOG_WARN(kLogTarget, "Ignoring GameStream control request with no source viewer");
    co_return;
  }
  const std::string viewer = *m.from_id;
  if (!co_await is_active_or_pending_viewer(viewer, ctx.tables.viewers, ctx.tables.pending_viewers)) {
    VLOG_WARN(kLogTarget, "Ignoring GameStream control request from non-active viewer {}", viewer);
    co_return;
  }
  auto relayed = co_await ctx.hooks->gamestream->handle_native_request(viewer, m.path, m.query);
  base::Result<gamestream_host::NativeResponse> answer =
      relayed ? std::move(*relayed) : base::Result<gamestream_host::NativeResponse>(base::Err(kGameStreamNotReady));
  gamestream_host::NativeResponse out;
  if (answer.ok()) {
    out = std::move(*answer);
  } else {
    VLOG_WARN(kLogTarget, "GameStream control request {} {} failed: {}", m.request_id, m.path, answer.error());
    out.status_code = 503;
    out.body = std::string(kRelayUnavailableBody);
  }
  if (out.body.size() > MAX_RELAYED_RESPONSE_BYTES) {
    out.status_code = 502;
    out.body = std::string(kRelayTooLargeBody);
  }
  if (!co_await is_active_or_pending_viewer(viewer, ctx.tables.viewers, ctx.tables.pending_viewers)) {
    VLOG_WARN(kLogTarget, "Dropping completed GameStream control request {} because viewer {} is no longer active",
              m.request_id, viewer);
    co_return;
  }
  msg::GameStreamControlResponse resp;
  resp.target_id = viewer;
  resp.request_id = m.request_id;
  resp.status_code = out.status_code;
  resp.body = std::move(out.body);
  base::Status st;
  {
    auto g = co_await ctx.signaling->lock();
    SignalingMessage sm{std::move(resp)};
    st = co_await signaling::send(*g, std::move(sm));
  }
  if (!st.ok()) {
    VLOG_WARN(kLogTarget, "Failed to relay GameStream control response {} to {}: {}", m.request_id, viewer, st.error());
  }
}

// ---- Companion transports ----

runtime::Task<void> on_start_file(msg::StartFileTransport m, SessionContext ctx) {
  if (!sent_by_viewer(m.from_id, m.viewer_id, "StartFileTransport")) co_return;
  if (!co_await is_active_or_pending_viewer(m.viewer_id, ctx.tables.viewers, ctx.tables.pending_viewers)) co_return;
  base::Status st = co_await start_file_only_transport(m.viewer_id, ctx);
  if (st.ok()) {
    VLOG_INFO(kLogTarget, "Started on-demand file-only transport for {}", m.viewer_id);
  } else {
    VLOG_WARN(kLogTarget, "Failed to start file-only transport for {}: {}", m.viewer_id, st.error());
  }
}

runtime::Task<void> on_start_data(msg::StartDataTransport m, SessionContext ctx) {
  if (!sent_by_viewer(m.from_id, m.viewer_id, "StartDataTransport")) co_return;
  if (!co_await is_active_or_pending_viewer(m.viewer_id, ctx.tables.viewers, ctx.tables.pending_viewers)) {
    VLOG_WARN(kLogTarget, "Ignoring clipboard companion request from non-active viewer {}", m.viewer_id);
    co_return;
  }
  base::Status st = co_await start_clipboard_companion(m.viewer_id, ctx);
  if (st.ok()) {
    VLOG_INFO(kLogTarget, "Started clipboard companion transport for {}", m.viewer_id);
  } else {
    VLOG_WARN(kLogTarget,
              "Failed to start clipboard companion transport for {}: {}. GameStream video/input is unaffected; "
              "clipboard stays local.",
              m.viewer_id, st.error());
  }
}

// Makes and sends one companion offer; a second attempt while one started logs `already`.
runtime::Task<base::Status> offer_companion(std::string viewer_id, std::string connection_id,
                                            std::shared_ptr<rtc::PeerConnection> pc, Flag offer_started,
                                            signaling::SharedSignalingClient signaling, std::string_view already) {
  bool expected = false;
  if (!offer_started->compare_exchange_strong(expected, true)) {
    VLOG_DEBUG(kLogTarget, "{} {}", already, viewer_id);
    co_return base::ok();
  }
  auto sending = send_started_offer(std::move(viewer_id), std::move(connection_id), std::move(pc),
                                    std::move(offer_started), std::move(signaling));
  co_return co_await std::move(sending);
}

}  // namespace

bool codec_refused(std::string_view error) {
  const std::string reason = ascii_lower(error);
  return contains(reason, "not supported by remote") || contains(reason, "unable to start track");
}

std::string pending_candidate_record(const std::string& candidate, const std::optional<std::string>& sdp_mid,
                                     std::optional<std::uint16_t> sdp_m_line_index) {
  std::string out = "{\"candidate\":";
  messages::append_json_string(out, candidate);
  out += ",\"sdpMLineIndex\":";
  out += sdp_m_line_index ? std::to_string(*sdp_m_line_index) : "null";
  out += ",\"sdpMid\":";
  if (sdp_mid) {
    messages::append_json_string(out, *sdp_mid);
  } else {
    out += "null";
  }
  out += "}";
  return out;
}

base::Result<rtc::IceCandidateInit> read_pending_candidate(const std::string& record) {
  auto v = messages::parse_json_value(record);
  if (!v.ok()) return base::Err(v.error().display());
  rtc::IceCandidateInit c;
  if (auto* x = v->find("candidate"); x && x->is_string()) c.candidate = x->as_string();
  if (auto* x = v->find("sdpMid"); x && x->is_string()) c.sdp_mid = x->as_string();
  if (auto* x = v->find("sdpMLineIndex"); x && x->is_u64() && x->as_u64() <= 0xffff)
    c.sdp_mline_index = static_cast<std::uint16_t>(x->as_u64());
  return c;
}

runtime::Task<base::Status> apply_companion_answer(std::string sdp, std::shared_ptr<rtc::PeerConnection> pc,
                                                   PendingCandidates pending) {
  auto desc = rtc::SessionDescription::answer(std::move(sdp));
  if (!desc.ok()) co_return desc.err();
  base::Status set = co_await rtc::async_set_remote_description(*pc, std::move(*desc), use_awaitable);
  if (!set.ok()) co_return set;
  auto records = co_await take_all(pending);
  for (const auto& r : records) {
    auto c = read_pending_candidate(r);
    if (!c.ok()) co_return c.err();
    base::Status st = co_await add_candidate(pc, std::move(*c));
    if (!st.ok()) co_return st;
  }
  co_return base::ok();
}

runtime::Task<base::Status> route_companion_ice_candidate(std::string candidate, std::optional<std::string> sdp_mid,
                                                          std::optional<std::uint16_t> sdp_m_line_index,
                                                          std::shared_ptr<rtc::PeerConnection> pc,
                                                          PendingCandidates pending) {
  if (candidate.size() > MAX_ICE_CANDIDATE_BYTES) co_return base::Err("ICE candidate exceeds 4096 bytes");
  if (!pc->remote_description()) {
    std::string record = pending_candidate_record(candidate, sdp_mid, sdp_m_line_index);
    std::string no_viewer;
    co_await queue_record(pending, std::move(record), std::move(no_viewer), false);
    co_return base::ok();
  }
  rtc::IceCandidateInit c{std::move(candidate), std::move(sdp_mid), sdp_m_line_index, std::nullopt};
  base::Status st = co_await add_candidate(pc, std::move(c));
  co_return st;
}

runtime::Task<base::Status> start_file_only_transport(std::string viewer_id, SessionContext ctx) {
  std::shared_ptr<rtc::PeerConnection> pc;
  Flag offer_started;
  {
    auto g = co_await ctx.tables.file_only_peers->lock();
    if (g->find(viewer_id) == g->end()) {
      CompanionNetwork net{ctx.hooks->ice_servers ? ctx.hooks->ice_servers() : std::vector<rtc::IceServer>{},
                           ctx.executor};
      std::string connection_id = "file", label = "file-bulk";
      CompanionHome home{ctx.tables.file_only_peers, nullptr};
      auto made = co_await create_companion_peer(viewer_id, std::move(connection_id), std::move(label), ctx.signaling,
                                                 std::move(net), std::move(home));
      if (!made.ok()) co_return made.err();
      FileChannelRequest request{FileChannelKind::OnDemandFileOnly, viewer_id, std::nullopt, made->peer_connection};
      install_file_channel_callbacks(made->channel, FileChannelKind::OnDemandFileOnly, ctx.executor,
                                     file_handlers_for(*ctx.hooks, request), viewer_id, ctx.transfers.downloads,
                                     ctx.transfers.uploads);
      (*g)[viewer_id] = std::move(*made);
    }
    auto it = g->find(viewer_id);
    if (it == g->end()) co_return base::Err("file-only peer was not registered");
    pc = it->second.peer_connection;
    offer_started = it->second.offer_started;
  }
  std::string connection_id = "file";
  co_return co_await offer_companion(viewer_id, std::move(connection_id), pc, offer_started, ctx.signaling,
                                     "File-only transport offer was already started for");
}

runtime::Task<base::Status> start_clipboard_companion(std::string viewer_id, SessionContext ctx) {
  std::shared_ptr<rtc::PeerConnection> pc;
  Flag offer_started;
  {
    auto g = co_await ctx.tables.clipboard_peers->lock();
    if (g->find(viewer_id) == g->end()) {
      CompanionNetwork net{ctx.hooks->ice_servers ? ctx.hooks->ice_servers() : std::vector<rtc::IceServer>{},
                           ctx.executor};
      CompanionHome home{nullptr, ctx.tables.clipboard_peers};
      std::string connection_id = "data", label = "clipboard";
      auto made = co_await create_companion_peer(viewer_id, std::move(connection_id), std::move(label), ctx.signaling,
                                                 std::move(net), home);
      if (!made.ok()) co_return made.err();
      auto cache = std::make_shared<ClipboardAssemblies>();
      spawn_clipboard_assembly_sweeper(ctx.executor, cache);
      ClipboardSyncHandle sync;
      if (ctx.hooks->spawn_clipboard_sync)
        sync = ctx.hooks->spawn_clipboard_sync(ctx.executor, viewer_id, ctx.tables.viewers, ctx.tables.clipboard_peers);
      if (ctx.hooks->install_clipboard_companion)
        ctx.hooks->install_clipboard_companion(*made->channel, ctx.executor, viewer_id, cache, sync,
                                               ctx.tables.clipboard_peers, made->peer_connection);
      (*g)[viewer_id] = ClipboardCompanion(std::move(*made));
    }
    auto it = g->find(viewer_id);
    if (it == g->end()) co_return base::Err("clipboard companion peer was not registered");
    pc = it->second.peer_connection;
    offer_started = it->second.offer_started;
  }
  std::string connection_id = "data";
  co_return co_await offer_companion(viewer_id, std::move(connection_id), pc, offer_started, ctx.signaling,
                                     "Clipboard companion offer was already started for");
}

std::optional<std::string> checked_log_upload_url(std::string_view upload_url, std::string_view signaling_url) {
  if (!log_upload::check_log_upload_url(upload_url, signaling_url).ok()) return std::nullopt;
  return std::string(upload_url);
}

namespace {

runtime::Task<void> nothing() { co_return; }

// Exact bytes: "data" and "file" name the companions; anything else the main peer connection.
runtime::Task<void> on_answer(msg::SdpAnswer m, SessionContext ctx) {
  if (m.connection_id && *m.connection_id == "data") {
    auto t = on_companion_answer(std::move(m), clipboard_companion(ctx));
    co_await std::move(t);
  } else if (m.connection_id && *m.connection_id == "file") {
    auto t = on_companion_answer(std::move(m), file_companion(ctx));
    co_await std::move(t);
  } else {
    co_await on_main_answer(std::move(m), ctx);
  }
}

runtime::Task<void> on_candidate(msg::IceCandidate m, SessionContext ctx) {
  if (m.connection_id && *m.connection_id == "data") {
    auto t = on_companion_candidate(std::move(m), clipboard_companion(ctx));
    co_await std::move(t);
  } else if (m.connection_id && *m.connection_id == "file") {
    auto t = on_companion_candidate(std::move(m), file_companion(ctx));
    co_await std::move(t);
  } else {
    co_await on_main_candidate(std::move(m), ctx);
  }
}

}  // namespace

runtime::Task<void> dispatch_signaling_message(SignalingMessage message, SessionContext ctx) {
  // Each arm only makes the message's task, which is awaited after the visit.
  using Work = runtime::Task<void>;
  base::Overloaded arms{
      [&](msg::Registered& m) -> Work { return on_registered(std::move(m), ctx); },
      [&](msg::DeviceRegistered& m) -> Work { return on_device_registered(std::move(m), ctx); },
      [](msg::ConnectionRequest& m) -> Work {
        VLOG_TRACE(kLogTarget, "ConnectionRequest for {} handled by priority subscriber", m.viewer_id);
        return nothing();
      },
      [&](msg::StartWebRtcFallback& m) -> Work { return on_fallback(std::move(m), ctx); },
      [&](msg::StartFileTransport& m) -> Work { return on_start_file(std::move(m), ctx); },
      [&](msg::StartDataTransport& m) -> Work { return on_start_data(std::move(m), ctx); },
      [&](msg::GameStreamControlRequest& m) -> Work { return on_control_request(std::move(m), ctx); },
      [&](msg::SdpAnswer& m) -> Work { return on_answer(std::move(m), ctx); },
      [&](msg::IceCandidate& m) -> Work { return on_candidate(std::move(m), ctx); },
      [&](msg::PeerDisconnected& m) -> Work { return on_peer_disconnected(std::move(m), ctx); },
      [&](msg::RequestLogs& m) -> Work { return on_request_logs(std::move(m), ctx); },
      [&](msg::Error& m) -> Work {
        on_error(m, ctx);
        return nothing();
      },
      [](auto&) -> Work { return nothing(); },  // what a host only sends, or answers elsewhere
  };
  auto work = std::visit(arms, message);
  co_await std::move(work);
}

runtime::Task<void> handle_signaling_message(signaling::IncomingReceiver subscription, SessionContext ctx) {
  for (;;) {
    auto item = co_await subscription.recv();
    if (item.lagged > 0) {
      VLOG_WARN(kLogTarget, "Signaling broadcast lagged, missed {} messages", item.lagged);
      continue;
    }
    if (item.closed || !item.value) {
      VLOG_WARN(kLogTarget, "Signaling broadcast channel closed; requesting worker restart");
      ctx.setup.transport_closed->store(true);
      co_return;
    }
    SignalingMessage m = std::move(*item.value);
    co_await dispatch_signaling_message(std::move(m), ctx);
  }
}

}  // namespace streaming
