#include "gamestream_host/port_block.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "gamestream_host/peer_table.h"
#include "gamestream_host/stun.h"
#include "logging/log.h"
#include "platform/net/outbound.h"
#include "runtime/blocking.h"
#include "runtime/time.h"

namespace gamestream_host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kLookupLimit = 2s;
constexpr auto kFirstStunWait = 500ms;
constexpr int kStunAttempts = 3;

struct BoundBlock {
  tcp::acceptor listener;
  udp::socket video, audio, control;
};

// Four binds in the fixed order TCP, video, audio, control; the error names the failing one.
// Sockets bound before a failure close when this returns.
base::Result<BoundBlock> bind_block(const asio::any_io_executor& ex, std::uint16_t offset, std::string& last_error) {
  BoundBlock b{tcp::acceptor(ex), udp::socket(ex), udp::socket(ex), udp::socket(ex)};
  boost::system::error_code ec;
  const auto tcp_port = static_cast<std::uint16_t>(kBaseTcpPort + offset);
  b.listener.open(tcp::v4(), ec);
  // Our own connections in TIME_WAIT from the last run must not block a restart; a live
  // listener still refuses the bind.
  if (!ec) b.listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) b.listener.bind(tcp::endpoint(asio::ip::address_v4::any(), tcp_port), ec);
  if (!ec) b.listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    VLOG_INFO(kGameStreamLogTarget, "GameStream port block offset {} unavailable: TCP {}: {}", offset, tcp_port,
              ec.message());
    last_error = ec.message();
    return base::Err(last_error);
  }
  struct Udp {
    udp::socket* socket;
    std::uint16_t base;
    const char* name;
  };
  for (const Udp& u : {Udp{&b.video, kBaseVideoPort, "UDP video"}, Udp{&b.audio, kBaseAudioPort, "UDP audio"},
                       Udp{&b.control, kBaseControlPort, "UDP control"}}) {
    const auto port = static_cast<std::uint16_t>(u.base + offset);
    u.socket->open(udp::v4(), ec);
    if (!ec) u.socket->bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) {
      VLOG_INFO(kGameStreamLogTarget, "GameStream port block offset {} unavailable: {} {}: {}", offset, u.name, port,
                ec.message());
      last_error = ec.message();
      return base::Err(last_error);
    }
  }
  return b;
}

using Resolved = base::Result<std::vector<SocketAddress>>;

Resolved resolve_blocking(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list); rc != 0)
    return base::Err(::gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (addrinfo* i = list; i; i = i->ai_next) {
    if (i->ai_family != AF_INET && i->ai_family != AF_INET6) continue;
    SocketAddress ep;
    if (i->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), i->ai_addr, i->ai_addrlen);
    ep.resize(i->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

runtime::Duration doubled(runtime::Duration d) {
  if (d.count() > std::numeric_limits<runtime::Duration::rep>::max() / 2) return runtime::Duration::max();
  return d * 2;
}

}  // namespace

MediaPort new_media_port(udp::socket socket) {
  MediaPort p;
  p.socket = std::make_shared<udp::socket>(std::move(socket));
  p.reflexive = std::make_shared<ReflexiveSlot>();
  return p;
}

std::vector<std::string> gamestream_stun_servers() {
  return {platform::net::stun_host(1), platform::net::stun_host(2)};
}

runtime::Task<std::optional<SocketAddress>> resolve_stun_server(std::vector<std::string> names, std::uint16_t port) {
  for (const std::string& name : names) {
    // Named, not a temporary of the co_await expression (GCC 12 destroys those twice).
    auto lookup = runtime::spawn_blocking([name, port] { return resolve_blocking(name, port); });
    auto r = co_await runtime::timeout(kLookupLimit, std::move(lookup));
    if (!r) {
      VLOG_DEBUG(kGameStreamLogTarget, "GameStream STUN lookup timed out for {}", name);
      continue;
    }
    if (!*r) {
      VLOG_DEBUG(kGameStreamLogTarget, "GameStream STUN lookup failed for {}: {}", name, r->error());
      continue;
    }
    for (const SocketAddress& a : **r) {
      if (!a.address().is_v4()) continue;
      VLOG_INFO(kGameStreamLogTarget, "GameStream STUN server resolved to {}", endpoint_text(a));
      co_return a;
    }
  }
  co_return std::nullopt;
}

runtime::Task<bool> stun_discover_port(SocketAddress server, MediaPort port, std::string_view kind_view) {
  const std::string kind(kind_view);
  auto id = new_stun_transaction_id();
  if (!id) {
    VLOG_WARN(kGameStreamLogTarget, "GameStream {} STUN transaction generation failed: {}", kind, id.error());
    co_return false;
  }
  const BindingRequest request = binding_request(*id);
  std::array<std::uint8_t, 2048> buffer;
  runtime::Duration wait = kFirstStunWait;
  for (int attempt = 0; attempt < kStunAttempts; ++attempt) {
    auto [send_ec, sent] =
        co_await port.socket->async_send_to(asio::buffer(request), server, asio::as_tuple(asio::use_awaitable));
    if (send_ec) {
      VLOG_DEBUG(kGameStreamLogTarget, "GameStream {} STUN request send failed: {}", kind, send_ec.message());
      co_return false;
    }
    const auto deadline = runtime::Clock::now() + wait;
    for (;;) {
      SocketAddress from;
      auto receive = port.socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      auto got = co_await runtime::timeout_at(deadline, std::move(receive));
      if (!got) break;
      auto [ec, n] = *got;
      if (ec) {
        VLOG_DEBUG(kGameStreamLogTarget, "GameStream {} STUN response receive failed: {}", kind, ec.message());
        co_return false;
      }
      if (!same_endpoint(from, server)) continue;
      if (auto mapped = binding_response_address(std::span(buffer.data(), n), *id)) {
        update_reflexive_endpoint(*port.reflexive, *mapped, kind);
        co_return true;
      }
    }
    wait = doubled(wait);
  }
  co_return false;
}

namespace {

// The first block whose four ports bind, as a port block with empty slots and registry.
base::Result<SelectedPortBlock> bind_first_free_block(const asio::any_io_executor& ex) {
  std::string last_error;
  for (int k = 0; k < kPortBlockCandidates; ++k) {
    const auto offset = static_cast<std::uint16_t>(k * 1000);
    auto bound = bind_block(ex, offset, last_error);
    if (!bound) continue;
    auto block = std::make_shared<GameStreamPortBlock>();
    block->offset = offset;
    block->tcp_port = static_cast<std::uint16_t>(kBaseTcpPort + offset);
    block->video_port = static_cast<std::uint16_t>(kBaseVideoPort + offset);
    block->control_port = static_cast<std::uint16_t>(kBaseControlPort + offset);
    block->audio_port = static_cast<std::uint16_t>(kBaseAudioPort + offset);
    VLOG_INFO(kGameStreamLogTarget,
              "Selected GameStream port block offset {}: TCP {}, UDP video/control/audio {}/{}/{}", offset,
              block->tcp_port, block->video_port, block->control_port, block->audio_port);
    block->video = new_media_port(std::move(bound->video));
    block->audio = new_media_port(std::move(bound->audio));
    block->control = new_media_port(std::move(bound->control));
    block->peer_registry = std::make_shared<MediaPeerTable>();
    return SelectedPortBlock{std::move(block), std::move(bound->listener)};
  }
  return base::Err(fmt::format("{} across {} candidates",
                               fmt::format("No free aligned GameStream port block is available: {}", last_error),
                               kPortBlockCandidates));
}

// The three exchanges together on the calling task's strand; each has its own socket.
runtime::Task<void> discover_block(SocketAddress server, std::shared_ptr<GameStreamPortBlock> block) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, v, e2, a, e3, c] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, stun_discover_port(server, block->video, "video"), asio::deferred),
          asio::co_spawn(ex, stun_discover_port(server, block->audio, "audio"), asio::deferred),
          asio::co_spawn(ex, stun_discover_port(server, block->control, "control"), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const auto& e : {e1, e2, e3})
    if (e) std::rethrow_exception(e);
  if (!(v && a && c))
    VLOG_WARN(kGameStreamLogTarget,
              "GameStream STUN discovery was incomplete (video={}, audio={}, control={}); only complete srflx "
              "triplets are advertised",
              v, a, c);
}

}  // namespace

runtime::Task<base::Result<SelectedPortBlock>> select_port_block() {
  auto selected = bind_first_free_block(co_await asio::this_coro::executor);
  if (!selected) co_return selected.err();
  auto server = co_await resolve_stun_server(gamestream_stun_servers());
  selected->block->stun_server = server;
  if (!server) {
    VLOG_WARN(kGameStreamLogTarget, "GameStream STUN server resolution failed; retaining UPnP/LAN UDP candidates");
  } else {
    co_await discover_block(*server, selected->block);
  }
  co_return std::move(*selected);
}

runtime::Task<std::optional<std::string>> local_ipv4() {
  auto a = platform::net::outbound_ipv4();
  if (!a) co_return std::nullopt;
  co_return a->to_string();
}

}  // namespace gamestream_host
