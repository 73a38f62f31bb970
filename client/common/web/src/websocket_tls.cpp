#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "web/tls.h"
#include "websocket_stream_of.h"

namespace web::detail {

boost::asio::awaitable<base::Result<std::unique_ptr<WsStream>>> open_tls(boost::beast::tcp_stream tcp, std::string name,
                                                                        std::string host, std::string target,
                                                                        WebSocket::Limits limits,
                                                                        std::chrono::steady_clock::time_point deadline) {
  using TlsWs = ws::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  std::shared_ptr<boost::asio::ssl::context> ctx = make_client_tls_context();
  auto s = std::make_unique<TlsWs>(std::move(tcp), *ctx);
  if (auto st = configure_tls_stream(s->next_layer(), name); !st) co_return base::Err(st.error());
  apply_options(*s, limits);
  boost::beast::get_lowest_layer(*s).expires_at(deadline);
  boost::system::error_code ec;
  co_await s->next_layer().async_handshake(boost::asio::ssl::stream_base::client,
                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::Err(describe("tls", ec));
  co_await s->async_handshake(host, target, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::Err(describe("handshake", ec));
  boost::beast::get_lowest_layer(*s).expires_never();
  co_return std::unique_ptr<WsStream>(
      std::make_unique<WsStreamOf<TlsWs, std::shared_ptr<boost::asio::ssl::context>>>(std::move(s), std::move(ctx)));
}

}  // namespace web::detail
