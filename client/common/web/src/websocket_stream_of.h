#pragma once
// What both kinds of WebSocket stream do, for the source that builds each.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "websocket_stream.h"

namespace web::detail {

namespace ws = boost::beast::websocket;

template <class Ws>
void apply_options(Ws& s, const WebSocket::Limits& limits) {
  s.read_message_max(limits.max_message);
  s.write_buffer_bytes(limits.write_buffer);
  s.auto_fragment(false);
  s.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
  // The connection has no idle limits of its own; keepalive is the caller's business.
  ws::stream_base::timeout t = ws::stream_base::timeout::suggested(boost::beast::role_type::client);
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  s.set_option(t);
}

inline std::string describe(std::string_view stage, const boost::system::error_code& ec) {
  if (ec == boost::beast::error::timeout) return std::string(stage) + ": timed out";
  return std::string(stage) + ": " + ec.message();
}

// `Ws` after its handshakes; `Keep` is what must outlive it (the TLS context).
template <class Ws, class Keep = std::nullptr_t>
class WsStreamOf final : public WsStream {
 public:
  WsStreamOf(std::unique_ptr<Ws> s, Keep keep = {}) : keep_(std::move(keep)), s_(std::move(s)) {}
  boost::asio::awaitable<WebSocket::Item> read(boost::beast::flat_buffer& buffer) override;
  boost::asio::awaitable<base::Status> write(std::string_view data, bool text) override;
  boost::asio::awaitable<base::Status> close() override;

 private:
  Keep keep_;  // destroyed after the stream
  std::unique_ptr<Ws> s_;
};

template <class Ws, class Keep>
boost::asio::awaitable<WebSocket::Item> WsStreamOf<Ws, Keep>::read(boost::beast::flat_buffer& buffer) {
  using Kind = WebSocket::Kind;
  boost::system::error_code ec;
  buffer.clear();
  co_await s_->async_read(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == ws::error::closed) co_return WebSocket::Item{Kind::Close, std::string(s_->reason().reason.c_str())};
  if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream) co_return WebSocket::Item{Kind::End, {}};
  if (ec) co_return WebSocket::Item{Kind::Error, ec.message()};
  co_return WebSocket::Item{s_->got_text() ? Kind::Text : Kind::Binary, boost::beast::buffers_to_string(buffer.data())};
}

template <class Ws, class Keep>
boost::asio::awaitable<base::Status> WsStreamOf<Ws, Keep>::write(std::string_view data, bool text) {
  boost::system::error_code ec;
  s_->text(text);
  co_await s_->async_write(boost::asio::buffer(data.data(), data.size()),
                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::Err(ec.message());
  co_return base::ok();
}

template <class Ws, class Keep>
boost::asio::awaitable<base::Status> WsStreamOf<Ws, Keep>::close() {
  boost::system::error_code ec;
  co_await s_->async_close(ws::close_code::normal, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::Err(ec.message());
  co_return base::ok();
}

}  // namespace web::detail
