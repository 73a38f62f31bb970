#include "gamestream_host/control_channel.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/byte_order.h"
#include "gamestream_host/capture_registry.h"
#include "gamestream_host/media_ports.h"
#include "gamestream_host/session_quality.h"
#include "gamestream_host/session_teardown.h"
#include "gamestream_host/stun.h"
#include "logging/log.h"
#include "runtime/time.h"

namespace gamestream_host {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

std::uint16_t le16(const std::uint8_t* p) { return base::load_le<std::uint16_t>(p); }

constexpr const char* kNoLongerActive = "Authenticated GameStream session is no longer active";
constexpr const char* kClosedSession = "Closed GameStream session accepts only a replayed terminate";

// What one datagram is about, once its session is known.
struct Matched {
  std::uint32_t session_id = 0;
  crypto::ControlMacKey key;
  std::uint8_t type = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> body;
  GameStreamSession session;  // a copy taken after the match
  LaunchParameters launch;
};

// The answer of a retransmission; nothing is carried out again but a resolution change.
runtime::Task<base::Status> answer_again(const SocketAddress& source, Matched& m, ControlChannelContext& ctx) {
  udp::socket& socket = *ctx.socket;
  switch (m.type) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5: {
      auto st = co_await send_control_ack(socket, source, m.key, m.sequence);
      co_return st;
    }
    case 6: {
      if (m.body.size() != 5) co_return base::ok();
      auto st = co_await send_display_modes(socket, source, m.key, m.sequence, ctx.display);
      co_return st;
    }
    case 7: {
      if (m.body.size() != 9) co_return base::ok();
      auto st = co_await change_display_resolution(socket, source, m.key, m.sequence, le16(&m.body[5]),
                                                   le16(&m.body[7]), ctx.display);
      co_return st;
    }
    case 8: {
      auto request = parse_quality_v2(m.body, m.launch);
      if (!request) co_return request.err();
      auto sender = input_sender_for_session(*ctx.media->input, m.session_id);
      if (!sender) co_return sender.err();
      const Dimensions d = shared_dimensions(*ctx.media->quality, m.session.width, m.session.height);
      auto st = co_await send_quality_commit(socket, source, m.key, m.sequence, d.width, d.height);
      co_return st;
    }
    default:
      co_return base::ok();
  }
}

// The action of a fresh datagram; types 6 to 8 answer here.
runtime::Task<base::Status> act(const SocketAddress& source, Matched& m, ControlChannelContext& ctx,
                                ControlTable& table, std::optional<std::string>& terminated_client) {
  udp::socket& socket = *ctx.socket;
  HostMedia& media = *ctx.media;
  switch (m.type) {
    case 0:
      VLOG_INFO(kGameStreamLogTarget, "Post-handshake IDR request from authenticated GameStream session {} ({})",
                m.session_id, endpoint_text(source));
      ctx.keyframe_request->store(true);
      co_return base::ok();
    case 1: {
      auto step = run_input_step(m.body, m.session_id, m.sequence, table[m.session_id].input_order, *media.input);
      if (!step) co_return step.err();
      co_return base::ok();
    }
    case 2:
      VLOG_INFO(kGameStreamLogTarget, "IDR request from authenticated GameStream session {} ({})", m.session_id,
                endpoint_text(source));
      ctx.keyframe_request->store(true);
      co_return base::ok();
    case 3: {
      auto shared = handle_quality_request(m.body, m.session_id, m.launch, *media.input, *media.quality);
      if (!shared) co_return shared.err();
      auto published = co_await publish_shared_quality(*media.sessions, *media.quality);
      (void)published;
      co_return base::ok();
    }
    case 4:
      VLOG_DEBUG(kGameStreamLogTarget, "Heartbeat from {}", endpoint_text(source));
      co_return base::ok();
    case 5: {
      {
        auto sessions = co_await media.sessions->lock();
        auto it = sessions->find(m.session_id);
        if (it == sessions->end()) co_return base::Err("Terminated GameStream session is no longer active");
        it->second.state = SessionState::Terminated;
        terminated_client = it->second.client_id;
      }
      if (ctx.network && ctx.network->peer_registry) deactivate_session_peer(*ctx.network->peer_registry, m.session_id);
      VLOG_INFO(kGameStreamLogTarget, "Authenticated GameStream terminate received for session {}", m.session_id);
      co_return base::ok();
    }
    case 6: {
      if (m.body.size() != 5) co_return base::Err("Display mode request has invalid length");
      auto st = co_await send_display_modes(socket, source, m.key, m.sequence, ctx.display);
      co_return st;
    }
    case 7: {
      if (m.body.size() != 9) co_return base::Err("Display resolution request has invalid length");
      const std::uint16_t width = le16(&m.body[5]);
      const std::uint16_t height = le16(&m.body[7]);
      if (width == 0 || height == 0) co_return base::Err("Display resolution must be positive");
      auto st = co_await change_display_resolution(socket, source, m.key, m.sequence, width, height, ctx.display);
      co_return st;
    }
    case 8: {
      auto shared = handle_quality_v2_request(m.body, m.session_id, m.launch, *media.input, *media.quality);
      if (!shared) co_return shared.err();
      std::uint32_t width = shared->width;
      std::uint32_t height = shared->height;
      auto published = co_await publish_shared_quality(*media.sessions, *media.quality);
      if (published) {
        width = published->width;
        height = published->height;
      }
      auto st = co_await send_quality_commit(socket, source, m.key, m.sequence, width, height);
      co_return st;
    }
    default:
      co_return base::Err(fmt::format("Unknown control message type {}", m.type));
  }
}

// After a terminate's acknowledgement: the session's finish and reaper, the active client
// handed on, the coordinator woken.
runtime::Task<void> after_terminate(std::uint32_t session_id, const std::string& client_id,
                                    ControlChannelContext& ctx) {
  HostMedia& media = *ctx.media;
  auto ex = co_await asio::this_coro::executor;
  (void)runtime::spawn(ex, finish_session(media.input, media.quality, media.sessions, media.outputs, session_id));
  std::optional<std::string> replacement;
  {
    auto sessions = co_await media.sessions->lock();
    for (const auto& [id, s] : *sessions) {
      if (s.active()) {
        replacement = s.client_id;
        break;
      }
    }
  }
  if (ctx.active_client) {
    auto active = co_await ctx.active_client->lock();
    if (*active && **active == client_id) *active = replacement;
  }
  notify_capture_demand(media);
  std::shared_ptr<MediaPeerTable> peers = ctx.network ? ctx.network->peer_registry : nullptr;
  if (!peers) peers = std::make_shared<MediaPeerTable>();
  (void)runtime::spawn(ex, reap_terminated_session(media.sessions, std::move(peers), session_id));
}

}  // namespace

bool ReplayWindow::accept(std::uint32_t s) {
  if (!initialised) {
    initialised = true;
    highest = s;
    seen = 1;
    return true;
  }
  const auto ahead = static_cast<std::int32_t>(s - highest);
  if (ahead > 0) {
    seen = ahead < 64 ? (seen << ahead) | 1 : 1;
    highest = s;
    return true;
  }
  const std::uint32_t back = highest - s;
  if (back >= 64) return false;
  const std::uint64_t bit = std::uint64_t{1} << back;
  if ((seen & bit) != 0) return false;
  seen |= bit;
  return true;
}

runtime::Task<base::Status> handle_control_packet(SocketAddress source, std::span<const std::uint8_t> datagram,
                                                  ControlChannelContext& ctx, ControlTable& table) {
  if (datagram.empty()) co_return base::ok();
  if (datagram.size() < kMinControlDatagram) co_return base::Err("Authenticated control packet is truncated");
  HostMedia& media = *ctx.media;

  std::vector<SessionKeyCopy> keys;
  {
    auto sessions = co_await media.sessions->lock();
    keys.reserve(sessions->size());
    for (const auto& [id, s] : *sessions) keys.emplace_back(s);
  }
  Matched m;
  bool found = false;
  for (const auto& k : keys) {
    auto key = control_mac_key(k);
    if (!crypto::verify_control_datagram(datagram, key)) continue;
    if (found) co_return base::Err("Control packet ambiguously matches multiple sessions");
    found = true;
    m.session_id = k.session_id;
    m.key = key;
  }
  if (!found) co_return base::Err("Control packet authentication failed");
  m.body = datagram.first(datagram.size() - crypto::kControlTagBytes);
  m.type = m.body[0];
  m.sequence = base::load_le<std::uint32_t>(&m.body[1]);
  const bool terminate = m.type == static_cast<std::uint8_t>(GameStreamControlType::Terminate);

  {
    auto sessions = co_await media.sessions->lock();
    auto it = sessions->find(m.session_id);
    if (it == sessions->end()) co_return base::Err(kNoLongerActive);
    m.session = it->second;
  }
  m.launch = launch_parameters(*media.quality, m.session);

  ReplayWindow window;
  if (auto it = table.find(m.session_id); it != table.end()) window = it->second.window;
  MediaPeerTable* peers = ctx.network ? ctx.network->peer_registry.get() : nullptr;

  if (!window.accept(m.sequence)) {
    if (peers == nullptr || !peer_ip_matches(*peers, m.session_id, source.address()))
      co_return base::Err("Replayed control packet cannot rebind the UDP peer");
    if (!m.session.active() && !terminate) co_return base::Err(kClosedSession);
    auto st = co_await answer_again(source, m, ctx);
    co_return st;
  }

  if (!m.session.active()) co_return base::Err(kClosedSession);
  if (m.type > static_cast<std::uint8_t>(GameStreamControlType::QualityV2))
    co_return base::Err(fmt::format("Unknown control message type {}", m.type));
  std::optional<std::string> terminated_client;
  auto acted = co_await act(source, m, ctx, table, terminated_client);
  if (!acted) co_return acted;

  if (!terminate) {
    auto sessions = co_await media.sessions->lock();
    auto it = sessions->find(m.session_id);
    if (it == sessions->end()) co_return base::Err(kNoLongerActive);
    if (it->second.active()) it->second.last_control_activity = base::SteadyClock::now();
  }
  table[m.session_id].window = window;
  if (peers != nullptr) peers->record_control_source(m.session_id, source);

  base::Status result = base::ok();
  if (m.type <= static_cast<std::uint8_t>(GameStreamControlType::Terminate)) {
    auto st = co_await send_control_ack(*ctx.socket, source, m.key, m.sequence);
    result = std::move(st);
  }
  if (terminate) co_await after_terminate(m.session_id, terminated_client.value_or(std::string{}), ctx);
  co_return result;
}

runtime::Task<void> run_control_channel(ControlChannelContext ctx) {
  const std::uint16_t port = ctx.socket->local_endpoint().port();
  VLOG_INFO(kGameStreamLogTarget, "Control channel listening on UDP port {}", port);
  udp::socket& socket = *ctx.socket;
  std::vector<std::uint8_t> buffer(kControlReceiveBuffer, 0);
  const std::optional<SocketAddress> server = ctx.network ? ctx.network->stun_server : std::nullopt;
  runtime::Interval refresh(kStunKeepAlive);
  refresh.poll(runtime::Clock::now());  // the first tick is at once: the first refresh is due in 15 s
  std::optional<TransactionId> pending;
  ControlTable table;

  for (;;) {
    if (!ctx.running->load()) co_return;
    // A due tick is served before the next datagram is waited for, so a flood of datagrams
    // cannot starve the refresh, nor the refresh the datagrams.
    if (server && refresh.poll(runtime::Clock::now())) {
      auto id = co_await stun_refresh(*server, ctx.socket, "control");
      pending = id;
    }
    std::optional<runtime::TimePoint> deadline;
    if (server) deadline = refresh.deadline();
    auto next = receive_datagram(socket, buffer, deadline);
    auto got = co_await std::move(next);
    if (got.deadline_passed || got.again) continue;
    if (got.error == boost::asio::error::operation_aborted) co_return;  // the socket closed at the stop
    if (got.error) {
      VLOG_ERROR(kGameStreamLogTarget, "Control receive error: {}", got.error.message());
      continue;
    }
    const SocketAddress& from = got.from;
    const std::span<const std::uint8_t> datagram(buffer.data(), got.size);

    if (server && same_endpoint(from, *server)) {
      if (pending) {
        if (auto mapped = binding_response_address(datagram, *pending))
          update_reflexive_endpoint(*ctx.network->control.reflexive, *mapped, "control");
      }
      pending.reset();
      continue;
    }
    auto st = co_await handle_control_packet(from, datagram, ctx, table);
    if (!st) VLOG_DEBUG(kGameStreamLogTarget, "Control message error from {}: {}", endpoint_text(from), st.error());
    {
      auto sessions = co_await ctx.media->sessions->lock();
      std::erase_if(table, [&](const auto& e) { return !sessions->contains(e.first); });
    }
  }
}

}  // namespace gamestream_host
