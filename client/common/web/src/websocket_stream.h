#pragma once
// The two kinds of stream behind `web::WebSocket`, plain and TLS, each built in a source of its
// own: Beast's WebSocket machinery made for both in one source was the longest compile there is.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "web/websocket.h"

namespace web::detail {

class WsStream {
 public:
  virtual ~WsStream() = default;
  // The next message into `buffer` (cleared first), a close, an error or the end.
  virtual boost::asio::awaitable<WebSocket::Item> read(boost::beast::flat_buffer& buffer) = 0;
  virtual boost::asio::awaitable<base::Status> write(std::string_view data, bool text) = 0;
  // A close frame (normal closure), then the peer's answer.
  virtual boost::asio::awaitable<base::Status> close() = 0;
};

// The opening handshake (after TLS's, for `open_tls`) over a connected socket, by `deadline`.
// Errors name the failing stage. `host` is the Host header's value; `name` the server's name
// the certificate must carry.
boost::asio::awaitable<base::Result<std::unique_ptr<WsStream>>> open_plain(boost::beast::tcp_stream tcp, std::string host,
                                                                          std::string target, WebSocket::Limits limits,
                                                                          std::chrono::steady_clock::time_point deadline);
boost::asio::awaitable<base::Result<std::unique_ptr<WsStream>>> open_tls(boost::beast::tcp_stream tcp, std::string name,
                                                                        std::string host, std::string target,
                                                                        WebSocket::Limits limits,
                                                                        std::chrono::steady_clock::time_point deadline);

}  // namespace web::detail
