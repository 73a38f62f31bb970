#pragma once
// A WebSocket client (RFC 6455) over plain TCP or TLS. One read and one write may be in flight at
// once, from different tasks: every operation runs on the socket's own strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace web {

class WebSocket {
 public:
  struct Limits {
    std::size_t max_message = 64u << 20;  // largest received message
    std::size_t write_buffer = 128u << 10;
  };

  enum class Kind { Text, Binary, Close, Error, End };
  struct Item {
    Kind kind;
    std::string data;  // the message, the close reason, or the error text
  };

  // Connects to a ws:// or wss:// URL and runs the opening handshake. Sends only the handshake's
  // required headers. Errors name the failing stage.
  static boost::asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> connect(
      std::string url, Limits limits, std::chrono::milliseconds timeout = std::chrono::hours(24 * 365));

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next data message, a close, an error, or the end of the stream. Pings are answered inside.
  boost::asio::awaitable<Item> read();
  boost::asio::awaitable<base::Status> write_text(std::string_view text);
  boost::asio::awaitable<base::Status> write_binary(std::string_view data);
  // Sends a close frame (normal closure) and waits for the peer's answer.
  boost::asio::awaitable<base::Status> close();

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
