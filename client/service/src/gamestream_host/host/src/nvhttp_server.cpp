#include "gamestream_host/nvhttp_server.h"

#include <algorithm>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "gamestream_host/port_block.h"
#include "gamestream_host/revocation.h"
#include "gamestream_host/session_quality.h"
#include "gamestream_host/session_teardown.h"
#include "gamestream_host/stun.h"
#include "logging/log.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "web/source_network.h"

namespace gamestream_host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

SocketAddress as_socket_address(const asio::ip::tcp::endpoint& e) { return SocketAddress(e.address(), e.port()); }

// The client's sessions out of the table (whatever their state) and the next active client.
struct Cancelled {
  std::vector<std::uint32_t> ids;
  std::optional<std::string> next_active;
};

runtime::Task<void> tear_down_cancelled(Cancelled cancelled, std::string client_id, NvhttpContext context) {
  co_await end_removed_sessions(std::move(cancelled.ids), context.media, context.port_block);
  if (context.active_client) {
    auto active = co_await context.active_client->lock();
    if (*active && **active == client_id) *active = cancelled.next_active;
  }
  if (context.media) notify_capture_demand(*context.media);
}

}  // namespace

ConnectionLimit::Acquired ConnectionLimit::try_acquire(const asio::ip::address& source) {
  // Counted per network: one machine takes any number of addresses of its own; and per address
  // inside it, so one machine cannot take its neighbours' share either.
  std::string key = web::source_network(source);
  std::string address = source.to_string();
  std::lock_guard l(mu_);
  if (free_ <= 0) return {};
  auto& network_count = by_source_[key];
  auto& address_count = by_address_[address];
  if (network_count >= per_source_ || address_count >= per_address_) {
    if (network_count == 0) by_source_.erase(key);
    if (address_count == 0) by_address_.erase(address);
    return {.permit = std::nullopt, .source_full = true};
  }
  --free_;
  ++network_count;
  ++address_count;
  return {.permit = Permit(shared_from_this(), std::move(key), std::move(address))};
}

int ConnectionLimit::available() const {
  std::lock_guard l(mu_);
  return free_;
}

void ConnectionLimit::release(const std::string& source, const std::string& address) {
  std::lock_guard l(mu_);
  ++free_;
  auto lower = [](std::map<std::string, int>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
  };
  lower(by_source_, source);
  lower(by_address_, address);
}

runtime::Task<void> run_nvhttp_tls_server(asio::ip::tcp::acceptor listener, std::uint16_t port,
                                          std::shared_ptr<asio::ssl::context> tls,
                                          std::shared_ptr<std::atomic<bool>> accepting,
                                          std::shared_ptr<ConnectionLimit> limit, NvhttpContext context) {
  VLOG_INFO(kGameStreamLogTarget, "Pinned TLS NVHTTP server listening on port {}", port);
  auto ex = co_await asio::this_coro::executor;
  auto backoff = kAcceptBackoffFirst;
  std::optional<runtime::TimePoint> last_error_line;
  while (accepting->load()) {
    boost::system::error_code ec;
    asio::ip::tcp::endpoint from;
    asio::ip::tcp::socket socket(ex);
    co_await listener.async_accept(socket, from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors the accept fails at once again: wait instead of spinning, and say so
      // at most once a second.
      const auto now = runtime::Clock::now();
      if (!last_error_line || now - *last_error_line >= 1s) {
        last_error_line = now;
        VLOG_ERROR(kGameStreamLogTarget, "NVHTTP accept error: {}", ec.message());
      }
      co_await runtime::sleep(backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kAcceptBackoffCap);
      continue;
    }
    backoff = kAcceptBackoffFirst;
    const SocketAddress peer = as_socket_address(from);
    auto acquired = limit->try_acquire(from.address());
    if (!acquired.permit) {
      VLOG_WARN(kGameStreamLogTarget, "Dropping NVHTTP connection from {}: {}", endpoint_text(peer),
                acquired.source_full ? "source connection limit reached" : "connection limit reached");
      socket.close(ec);
      continue;
    }
    (void)runtime::spawn(ex, handle_tls_connection(std::move(socket), peer, std::move(*acquired.permit), tls, context));
  }
}

runtime::Task<void> handle_tls_connection(asio::ip::tcp::socket stream, SocketAddress peer,
                                          ConnectionLimit::Permit permit, std::shared_ptr<asio::ssl::context> tls,
                                          NvhttpContext context) {
  TlsStream tls_stream(std::move(stream), *tls);
  bool probe = false;
  auto handshake = [&]() -> runtime::Task<boost::system::error_code> {
    boost::system::error_code ec;
    // A client that connects and closes without a byte is checking that the port answers (the
    // viewer's reachability probe does so before every launch): no handshake failed.
    char first = 0;
    std::size_t seen = co_await tls_stream.next_layer().async_receive(
        asio::buffer(&first, 1), asio::ip::tcp::socket::message_peek, asio::redirect_error(asio::use_awaitable, ec));
    if (seen == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset)) {
      probe = true;
      co_return boost::system::error_code{};
    }
    co_await tls_stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  auto exchange = [&]() -> runtime::Task<base::Status> {
    // The handshake has a short deadline of its own: a client that connects means to speak at once.
    auto shaking = runtime::timeout(kNvhttpHandshakeDeadline, handshake());
    auto shaken = co_await std::move(shaking);
    if (!shaken) co_return base::Err("tls handshake timed out");
    if (probe) {
      VLOG_DEBUG(kGameStreamLogTarget, "NVHTTP reachability probe from {}", endpoint_text(peer));
      co_return base::ok();
    }
    const boost::system::error_code ec = *shaken;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return base::Err("tls handshake eof");
    if (ec) co_return base::Err(ec.message());
    auto handled = co_await handle_nvhttp_request(tls_stream, peer, context);
    co_return handled;
  };
  auto outcome = co_await runtime::timeout(kNvhttpDeadline, exchange());
  if (!outcome) {
    VLOG_WARN(kGameStreamLogTarget, "NVHTTP request from {} timed out", endpoint_text(peer));
  } else if (!*outcome) {
    VLOG_WARN(kGameStreamLogTarget, "NVHTTP connection error from {}: {}", endpoint_text(peer), outcome->error());
  }
  // No close-notify: the TCP stream just closes.
  boost::system::error_code ignored;
  tls_stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tls_stream.next_layer().close(ignored);
}

runtime::Task<base::Status> handle_nvhttp_request(TlsStream& stream, SocketAddress peer, const NvhttpContext& context) {
  HeadReader reader;
  auto head = co_await reader.read_head(stream);
  if (!head) co_return head.err();
  // The path only: the query may carry tokens.
  VLOG_DEBUG(kGameStreamLogTarget, "NVHTTP {} {} from {}", head->method, head->path, endpoint_text(peer));
  std::string reply;
  if (!context.ready->load()) {
    reply = xml_response(503, not_ready_body());
  } else {
    reply = co_await route_nvhttp_request(std::move(head->path), std::move(head->query), peer, context);
  }
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Err(base::ErrorKind::os, ec.message());
  co_return base::ok();
}

runtime::Task<std::string> route_nvhttp_request(std::string path, Query query, SocketAddress peer,
                                                const NvhttpContext& context) {
  if (path == "/serverinfo") {
    const std::uint16_t port = context.port_block ? context.port_block->tcp_port : kBaseTcpPort;
    auto reply = co_await context.launch->serverinfo_response(std::move(query), port);
    co_return reply;
  }
  if (path == "/applist") {
    const bool allowed = co_await context.launch->verify_launch_capability(std::move(query));
    co_return allowed ? xml_response(200, applist_body()) : xml_response(401, applist_refused_body());
  }
  if (path == "/launch") {
    auto reply = co_await context.launch->handle_launch(peer, std::move(query));
    co_return reply;
  }
  if (path == "/resume" || path == "/cancel") {
    const bool resume = path == "/resume";
    const bool authorised = co_await is_client_authorized(peer.address(), query, *context.media->sessions);
    if (!authorised) co_return xml_response(401, resume ? resume_body(false) : cancel_body(false));
    if (!resume) co_await cancel_client_sessions(query["uniqueid"], context);
    co_return xml_response(200, resume ? resume_body(true) : cancel_body(true));
  }
  if (path == "/pair") co_return legacy_pair_response();
  co_return not_found_response();
}

runtime::Task<void> cancel_client_sessions(std::string client_id, const NvhttpContext& context) {
  Cancelled cancelled;
  {
    auto table = co_await context.media->sessions->lock();
    for (auto it = table->begin(); it != table->end();) {
      if (it->second.client_id == client_id) {
        cancelled.ids.push_back(it->first);
        it = table->erase(it);
      } else {
        ++it;
      }
    }
    VLOG_INFO(kGameStreamLogTarget, "GameStream session cancelled for {}", client_id);
    for (const auto& [id, session] : *table) {
      if (session.active()) {
        cancelled.next_active = session.client_id;
        break;
      }
    }
  }
  // The table has changed: the rest runs in its own task, so the request's deadline cannot stop
  // it half-way.
  auto ex = co_await asio::this_coro::executor;
  auto teardown = runtime::spawn(ex, tear_down_cancelled(std::move(cancelled), std::move(client_id), context));
  auto joined = co_await teardown.join();
  (void)joined;
}

}  // namespace gamestream_host
