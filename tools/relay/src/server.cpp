#include "server.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "logging/log.h"
#include "platform/net/sock_diag.h"
#include "relay_state.h"

namespace relay {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {
constexpr const char* kTarget = "velmora_relay";
constexpr std::size_t kMaxBody = 16 << 20;  // a diagnostics upload carries up to 3 MiB of log text
constexpr std::size_t kMaxFrame = 16 << 20;
constexpr std::size_t kOutQueue = 512;

// A queued frame, or nothing for "close after what is queued".
using OutChannel = asio::experimental::channel<void(boost::system::error_code, std::optional<std::string>)>;

std::string query_param(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (percent_decode(part.substr(0, eq)) == key)
      return eq == std::string::npos ? std::string() : percent_decode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

template <class Stream>
awaitable<void> run_websocket(Stream stream, http::request<http::string_body> req, RelayState& state,
                              Principal principal) {
  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  ws->read_message_max(kMaxFrame);
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  co_await ws->async_accept(req, use_awaitable);

  auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<OutChannel>(executor, kOutQueue);
  std::string id = state.open_connection(
      principal,
      ConnectionSink{[out](std::string text) {
                       // A peer that does not read its frames is dropped rather than buffered without bound.
                       if (!out->try_send(boost::system::error_code{}, std::optional<std::string>(std::move(text))))
                         out->close();
                     },
                     [out] {
                       if (!out->try_send(boost::system::error_code{}, std::optional<std::string>())) out->close();
                     },
                     [ws] {
                       boost::system::error_code ignored;
                       beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
                       beast::get_lowest_layer(*ws).socket().close(ignored);
                     }});

  // The writer runs beside this reader; each ends the other: the reader by closing the queue,
  // the writer by closing the socket.
  asio::co_spawn(
      executor,
      [ws, out]() -> awaitable<void> {
        try {
          for (;;) {
            std::optional<std::string> frame = co_await out->async_receive(use_awaitable);
            if (!frame) {
              co_await ws->async_close(websocket::close_code::normal, use_awaitable);
              co_return;
            }
            ws->text(true);
            co_await ws->async_write(asio::buffer(*frame), use_awaitable);
          }
        } catch (const std::exception&) {
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws).socket().close(ignored);
      },
      asio::detached);

  try {
    beast::flat_buffer buf;
    for (;;) {
      co_await ws->async_read(buf, use_awaitable);
      if (ws->got_text()) state.on_text(id, beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
  } catch (const std::exception& e) {
    VLOG_DEBUG(kTarget, "signaling connection {} ended: {}", id, e.what());
  }
  out->close();
  state.close_connection(id);
}

template <class Stream>
awaitable<void> serve_http(Stream stream, RelayState& state) {
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    co_await http::async_read(stream, buf, parser, use_awaitable);
    http::request<http::string_body> req = parser.release();
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));

    if (auto failed =
            state.intercept(std::string(req.method_string()), path, !req[http::field::authorization].empty())) {
      VLOG_INFO(kTarget, "{} {} -> {} (test hook)", std::string(req.method_string()), path, failed->status);
      http::response<http::string_body> res{static_cast<http::status>(failed->status), req.version()};
      res.set(http::field::content_type, failed->content_type);
      if (!failed->location.empty()) res.set(http::field::location, failed->location);
      res.body() = std::move(failed->body);
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, use_awaitable);
      co_return;
    }

    if (websocket::is_upgrade(req)) {
      beast::get_lowest_layer(stream).expires_never();
      std::optional<Principal> principal;
      if (path == "/ws") principal = state.principal_for_access_token(query_param(target, "token"));
      if (path == "/ws" && principal) {
        VLOG_INFO(kTarget, "WebSocket upgrade on {}", path);  // never the query: it holds the token
        co_await run_websocket(std::move(stream), std::move(req), state, std::move(*principal));
        co_return;
      }
      VLOG_WARN(kTarget, "refused WebSocket upgrade on {} ({})", path, path == "/ws" ? "bad token" : "unknown path");
      http::response<http::string_body> res{path == "/ws" ? http::status::unauthorized : http::status::not_found,
                                            req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = path == "/ws" ? R"({"error":"Unauthorized"})" : R"({"error":"not found"})";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, use_awaitable);
      co_return;
    }

    std::string auth(req[http::field::authorization]);
    HttpReply reply = state.handle_http(std::string(req.method_string()), target, auth, req.body());
    VLOG_INFO(kTarget, "{} {} -> {}", std::string(req.method_string()), path, reply.status);
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.content_type);
    res.body() = std::move(reply.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_await http::async_write(stream, res, use_awaitable);
    if (!res.keep_alive()) co_return;
  }
}

awaitable<void> serve_connection(tcp::socket socket, RelayState& state, asio::ssl::context* tls) {
  try {
    beast::tcp_stream tcp_stream(std::move(socket));
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
      co_await serve_http(std::move(stream), state);
    } else {
      co_await serve_http(std::move(tcp_stream), state);
    }
  } catch (const std::exception& e) {
    VLOG_DEBUG(kTarget, "connection ended: {}", e.what());
  }
}

sockaddr_in to_sockaddr(const tcp::endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port());
  sa.sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
  return sa;
}

// A peer on this machine is served only when its socket belongs to one of the users the relay
// serves; one from another machine (not in this machine's socket table) is served as before.
// An error says why a peer is refused.
base::Status peer_admitted(const tcp::socket& s, const std::vector<uid_t>& peer_uids) {
  boost::system::error_code e1, e2;
  const tcp::endpoint remote = s.remote_endpoint(e1), local = s.local_endpoint(e2);
  if (e1 || e2) return base::Err("no endpoints");
  const bool loopback = remote.address().is_loopback();
  if (!remote.address().is_v4() || !local.address().is_v4()) {
    if (loopback) return base::Err("a loopback IPv6 peer, whose owner is not looked up");
    return base::ok();
  }
  auto entry = platform::net::tcp_socket_entry(to_sockaddr(remote), to_sockaddr(local));
  if (!entry) {
    if (loopback) return base::Err(std::string(entry.error()));
    return base::ok();
  }
  if (entry->inode == 0) return base::Err("socket no longer held by any process");
  if (std::find(peer_uids.begin(), peer_uids.end(), entry->uid) == peer_uids.end())
    return base::Err("socket owned by uid " + std::to_string(entry->uid));
  return base::ok();
}

awaitable<void> accept_loop(tcp::acceptor& acceptor, RelayState& state, asio::ssl::context* tls,
                            const std::vector<uid_t>& peer_uids) {
  for (;;) {
    tcp::socket s = co_await acceptor.async_accept(use_awaitable);
    if (auto admitted = peer_admitted(s, peer_uids); !admitted) {
      boost::system::error_code ignored;
      auto remote = s.remote_endpoint(ignored);
      VLOG_WARN(kTarget, "refused a connection from {}:{}: {}", remote.address().to_string(), remote.port(),
                admitted.error());
      s.close(ignored);
      continue;
    }
    // Relayed messages are small and come in runs; Nagle would hold all but the first for an ACK.
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(s), state, tls), asio::detached);
  }
}

// Root is needed only to bind: the relay goes on as `name`, its groups and ids all that user's,
// with no way back.
base::Status drop_to(const std::string& name) {
  errno = 0;
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw) return base::Err(errno ? std::strerror(errno) : "no such user");
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  if (::setgroups(0, nullptr) != 0 && ::geteuid() == 0)
    return base::Err(std::string("setgroups: ") + std::strerror(errno));
  if (::setresgid(gid, gid, gid) != 0) return base::Err(std::string("setresgid: ") + std::strerror(errno));
  if (::setresuid(uid, uid, uid) != 0) return base::Err(std::string("setresuid: ") + std::strerror(errno));
  if (uid != 0 && ::setuid(0) == 0) return base::Err("root could be taken back");
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  return base::ok();
}
}  // namespace

int run_server(const ServerOptions& opts) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(opts.listen, ec);
  if (ec) {
    std::cerr << "velmora-relay: bad listen address " << opts.listen << "\n";
    return 2;
  }
  bool use_tls = !opts.cert_file.empty();
  if (opts.state.test_hooks && !addr.is_loopback()) {
    std::cerr << "velmora-relay: --test-hooks is served only on loopback\n";
    return 2;
  }
  if (!use_tls && !addr.is_loopback()) {
    std::cerr << "velmora-relay: plain HTTP/WS is served only on loopback; give --cert and --key\n";
    return 2;
  }
  std::optional<asio::ssl::context> tls;
  if (use_tls) {
    tls.emplace(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls->use_certificate_chain_file(opts.cert_file, ec);
    if (!ec)
      tls->use_private_key_file(opts.key_file.empty() ? opts.cert_file : opts.key_file, asio::ssl::context::pem, ec);
    if (ec) {
      std::cerr << "velmora-relay: cannot load certificate or key: " << ec.message() << "\n";
      return 2;
    }
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(addr, opts.port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "velmora-relay: cannot listen on " << opts.listen << ":" << opts.port << ": " << ec.message() << "\n";
    return 1;
  }
  auto bound = acceptor.local_endpoint();
  std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  Options state_options = opts.state;
  state_options.origin = (use_tls ? "https://" : "http://") + host + ":" + std::to_string(bound.port());
  RelayState state(state_options);
  // The users served: the one who started the relay and those named; never the one it runs as
  // once it drops root, unless named.
  std::vector<uid_t> peer_uids = opts.peer_uids;
  peer_uids.push_back(::getuid());
  if (!opts.run_as.empty()) {
    if (auto dropped = drop_to(opts.run_as); !dropped) {
      std::cerr << "velmora-relay: cannot run as " << opts.run_as << ": " << dropped.error() << "\n";
      return 1;
    }
  }
  asio::co_spawn(io, accept_loop(acceptor, state, tls ? &*tls : nullptr, peer_uids), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });

  std::cout << "velmora-relay listening on " << state_options.origin << std::endl;
  io.run();
  return 0;
}

}  // namespace relay
