#include "websocket_stream_of.h"

namespace web::detail {

boost::asio::awaitable<base::Result<std::unique_ptr<WsStream>>> open_plain(boost::beast::tcp_stream tcp, std::string host,
                                                                          std::string target, WebSocket::Limits limits,
                                                                          std::chrono::steady_clock::time_point deadline) {
  using PlainWs = ws::stream<boost::beast::tcp_stream>;
  auto s = std::make_unique<PlainWs>(std::move(tcp));
  apply_options(*s, limits);
  boost::beast::get_lowest_layer(*s).expires_at(deadline);
  boost::system::error_code ec;
  co_await s->async_handshake(host, target, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::Err(describe("handshake", ec));
  boost::beast::get_lowest_layer(*s).expires_never();
  co_return std::unique_ptr<WsStream>(std::make_unique<WsStreamOf<PlainWs>>(std::move(s)));
}

}  // namespace web::detail
