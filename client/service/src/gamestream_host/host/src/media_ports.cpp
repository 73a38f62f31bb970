#include "gamestream_host/media_ports.h"

#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "runtime/time.h"

namespace gamestream_host {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr runtime::Duration kFirstBackoff = 1ms;
constexpr runtime::Duration kMaxBackoff = 100ms;
constexpr runtime::Duration kErrorLogEvery = 1s;

// Readiness only: a datagram is never taken by a branch that loses to the timer.
runtime::Task<boost::system::error_code> readable(udp::socket& socket) {
  auto [ec] = co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Receive errors wait 1 ms, doubling to 100 ms while they go on, and log at most once a second;
// a datagram received resets the wait.
class ErrorPacer {
 public:
  runtime::Task<void> failed(std::string_view kind, const boost::system::error_code& ec) {
    const auto now = runtime::Clock::now();
    if (!last_log_ || now - *last_log_ >= kErrorLogEvery) {
      VLOG_DEBUG(kGameStreamLogTarget, "GameStream {} UDP receive failed: {}", kind, ec.message());
      last_log_ = now;
    }
    co_await runtime::sleep(backoff_);
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  }
  void succeeded() { backoff_ = kFirstBackoff; }

 private:
  runtime::Duration backoff_ = kFirstBackoff;
  std::optional<runtime::TimePoint> last_log_;
};

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

runtime::Task<std::optional<TransactionId>> stun_refresh(SocketAddress server, std::shared_ptr<udp::socket> socket,
                                                         std::string_view kind_view) {
  const std::string kind(kind_view);
  auto id = new_stun_transaction_id();
  if (!id) {
    VLOG_DEBUG(kGameStreamLogTarget, "GameStream {} STUN refresh transaction failed: {}", kind, id.error());
    co_return std::nullopt;
  }
  const BindingRequest request = binding_request(*id);
  auto [ec, n] = co_await socket->async_send_to(asio::buffer(request), server, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    VLOG_DEBUG(kGameStreamLogTarget, "GameStream {} STUN keepalive send failed: {}", kind, ec.message());
    co_return std::nullopt;
  }
  co_return *id;
}

runtime::Task<PortReceive> receive_datagram(udp::socket& socket, std::span<std::uint8_t> buffer,
                                            std::optional<runtime::TimePoint> deadline) {
  PortReceive out;
  boost::system::error_code ec;
  if (deadline) {
    auto wait_datagram = readable(socket);
    auto wait_deadline = runtime::sleep_until(*deadline);
    auto woke = co_await runtime::select(std::move(wait_datagram), std::move(wait_deadline));
    if (woke.index() == 1) {
      out.deadline_passed = true;
      co_return out;
    }
    ec = std::get<0>(woke);
  } else {
    ec = co_await readable(socket);
  }
  if (!ec) {
    socket.non_blocking(true, ec);
    if (!ec) out.size = socket.receive_from(asio::buffer(buffer.data(), buffer.size()), out.from, 0, ec);
    // A readiness left from a datagram already taken: wait again.
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      out.again = true;
      co_return out;
    }
  }
  out.error = ec;
  co_return out;
}

std::optional<StoredPunch> apply_punch(MediaPeerTable& table, bool video, std::span<const std::uint8_t> d,
                                       const SocketAddress& source) {
  const bool tagged = d.size() == 5 && d[0] == 0;
  const bool untagged = d.size() == 1 && d[0] == 0;
  if (!tagged && !untagged) return std::nullopt;
  const IpAddress ip = source.address();
  return table.with_entries([&](MediaPeerTable::Entries& entries) -> std::optional<StoredPunch> {
    if (tagged) {
      const std::uint32_t id = le32(&d[1]);
      auto it = entries.find(id);
      if (it == entries.end()) return std::nullopt;
      PeerEntry& e = it->second;
      if (!e.active || !e.client_ip || !same_ip(*e.client_ip, ip)) return std::nullopt;
      if (!e.cell(video)->store_if_changed(source)) return std::nullopt;
      return StoredPunch{id, source};
    }
    std::vector<PeerCell*> matched;
    for (auto& [id, e] : entries)
      if (e.active && e.client_ip && same_ip(*e.client_ip, ip)) matched.push_back(e.cell(video).get());
    if (matched.empty()) return std::nullopt;
    std::vector<std::optional<SocketAddress>> held;
    held.reserve(matched.size());
    for (PeerCell* c : matched) {
      held.push_back(c->get());
      if (held.back() == source) return std::nullopt;
    }
    for (std::size_t i = 0; i < matched.size(); ++i) {
      if (!held[i]) {
        matched[i]->set(source);
        return StoredPunch{std::nullopt, source};
      }
    }
    if (matched.size() == 1) {
      matched[0]->set(source);
      return StoredPunch{std::nullopt, source};
    }
    return std::nullopt;
  });
}

runtime::Task<void> run_media_port_listener(std::shared_ptr<GameStreamPortBlock> block, bool video,
                                            std::shared_ptr<std::atomic<bool>> running,
                                            std::shared_ptr<std::atomic<bool>> media_run) {
  const MediaPort& port = video ? block->video : block->audio;
  const std::string_view kind = video ? "video" : "audio";
  udp::socket& socket = *port.socket;
  const std::optional<SocketAddress> server = block->stun_server;
  runtime::Interval keepalive(kStunKeepAlive);
  co_await keepalive.tick();  // the first tick is at once; discovery has just asked the server

  std::optional<TransactionId> pending;
  std::array<std::uint8_t, 2048> buffer;
  ErrorPacer pacer;
  for (;;) {
    if (!running->load()) co_return;
    std::optional<runtime::TimePoint> deadline;
    if (server) deadline = keepalive.deadline();
    auto next = receive_datagram(socket, buffer, deadline);
    auto got = co_await std::move(next);
    if (got.deadline_passed) {
      if (keepalive.poll(runtime::Clock::now())) pending = co_await stun_refresh(*server, port.socket, kind);
      continue;
    }
    if (got.again) continue;
    if (got.error) {
      co_await pacer.failed(kind, got.error);
      continue;
    }
    pacer.succeeded();
    const SocketAddress& from = got.from;
    const std::span<const std::uint8_t> datagram(buffer.data(), got.size);

    if (server && same_endpoint(from, *server)) {
      if (pending) {
        if (auto mapped = binding_response_address(datagram, *pending))
          update_reflexive_endpoint(*port.reflexive, *mapped, kind);
      }
      pending.reset();
      continue;
    }
    if (!block->peer_registry) continue;
    auto stored = apply_punch(*block->peer_registry, video, datagram, from);
    if (!stored) continue;
    if (stored->session_id) {
      VLOG_INFO(kGameStreamLogTarget, "GameStream {} P2P endpoint observed at {} for session {}", kind,
                endpoint_text(stored->endpoint), *stored->session_id);
    } else {
      VLOG_INFO(kGameStreamLogTarget, "GameStream {} P2P endpoint observed at {} (untagged punch)", kind,
                endpoint_text(stored->endpoint));
    }
    if (video) media_run->store(true);
  }
}

}  // namespace gamestream_host
