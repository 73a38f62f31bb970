#include "signaling/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/blocking.h"

namespace signaling {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessage = 64u << 20;
constexpr std::size_t kWriteBuffer = 128u << 10;

// One WebSocket shared by its two halves. Every operation on the stream runs on the
// connection's strand, whichever task asks for it.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  using Ws = websocket::stream<Stream>;
  Connection(asio::strand<runtime::Executor> strand, Ws ws) : strand_(std::move(strand)), ws_(std::move(ws)) {}

  // The operations run as coroutines of their own on the strand; they are plain functions, not
  // capturing lambdas, which GCC 12 destroys twice inside a co_await expression.
  runtime::Task<WsItem> read() {
    co_return co_await asio::co_spawn(strand_, do_read(this->shared_from_this()), asio::use_awaitable);
  }

  runtime::Task<base::Status> write(std::string text) {
    co_return co_await asio::co_spawn(strand_, do_write(this->shared_from_this(), std::move(text)),
                                      asio::use_awaitable);
  }

 private:
  static runtime::Task<WsItem> do_read(std::shared_ptr<Connection> self) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await self->ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return WsItem{self->ws_.got_text() ? WsItem::Kind::Text : WsItem::Kind::Binary,
                              beast::buffers_to_string(buf.data())};
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == websocket::error::closed) co_return WsItem{WsItem::Kind::Close, {}};
    if (ec == asio::error::eof) co_return WsItem{WsItem::Kind::End, {}};
    co_return WsItem{WsItem::Kind::Error, ec.message()};
  }

  static runtime::Task<base::Status> do_write(std::shared_ptr<Connection> self, std::string text) {
    self->ws_.text(true);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return base::Err(ec.message());
    co_return base::ok();
  }

  asio::strand<runtime::Executor> strand_;
  Ws ws_;
};

template <class Stream>
class ReadHalf final : public WsReadHalf {
 public:
  explicit ReadHalf(std::shared_ptr<Connection<Stream>> c) : c_(std::move(c)) {}
  runtime::Task<WsItem> next() override { return c_->read(); }

 private:
  std::shared_ptr<Connection<Stream>> c_;
};

template <class Stream>
class WriteHalf final : public WsWriteHalf {
 public:
  explicit WriteHalf(std::shared_ptr<Connection<Stream>> c) : c_(std::move(c)) {}
  runtime::Task<base::Status> send_text(std::string text) override { return c_->write(std::move(text)); }

 private:
  std::shared_ptr<Connection<Stream>> c_;
};

struct ParsedUrl {
  std::string scheme, host, port, target;
};

// Temporary: the shared HTTP helper's URL parser replaces this.
base::Result<ParsedUrl> parse_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return base::Err("relative URL without a base");
  ParsedUrl u;
  u.scheme = url.substr(0, sep);
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u.target.empty() && u.target[0] != '/') u.target = "/" + u.target;
  if (authority.empty()) return base::Err("empty host");
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return base::Err("invalid IPv6 address");
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  return u;
}

}  // namespace

runtime::Task<base::Result<WsHalves>> open_websocket(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed.ok()) co_return base::Err(parsed.error());
  ParsedUrl u = std::move(*parsed);
  if (u.scheme != "ws") co_return base::Err("URL scheme not supported: " + u.scheme);
  if (u.port.empty()) u.port = "80";

  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // Name resolution blocks; it runs on the blocking pool. (The job is named first: GCC 12 frees a
  // capturing lambda twice when it is built inside the co_await expression.)
  auto resolve = [host = u.host, port = u.port]() {
    asio::io_context io;
    tcp::resolver r(io);
    boost::system::error_code ec;
    auto results = r.resolve(host, port, ec);
    return std::make_pair(ec, std::vector<tcp::endpoint>(results.begin(), results.end()));
  };
  auto resolved = co_await runtime::spawn_blocking(std::move(resolve));
  if (resolved.first) co_return base::Err("name resolution failed: " + resolved.first.message());

  websocket::stream<beast::tcp_stream> ws(strand);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(resolved.second,
                                                                     asio::as_tuple(asio::use_awaitable));
  if (cec) co_return base::Err("TCP connect failed: " + cec.message());
  ws.read_message_max(kMaxMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);  // only the handshake's own headers go out
  }));
  std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.port.empty() && u.port != "80") host_header += ":" + u.port;
  auto [hec] = co_await ws.async_handshake(host_header, u.target, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return base::Err("WebSocket handshake failed: " + hec.message());

  auto conn = std::make_shared<Connection<beast::tcp_stream>>(strand, std::move(ws));
  WsHalves halves;
  halves.read = std::make_unique<ReadHalf<beast::tcp_stream>>(conn);
  halves.write = std::make_unique<WriteHalf<beast::tcp_stream>>(conn);
  co_return halves;
}

}  // namespace signaling
