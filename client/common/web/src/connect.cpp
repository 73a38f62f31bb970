#include "web/connect.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace web {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<base::Status> connect_tcp(boost::beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                                          std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  error_code ec, timer_ec;
  asio::ip::tcp::resolver::results_type results;
  auto which =
      co_await (resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec)) ||
                timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
  if (which.index() == 1) co_return base::Err("resolve: timed out");
  if (ec) co_return base::Err("resolve: " + ec.message());
  results = std::get<0>(which);
  stream.expires_at(deadline);
  co_await stream.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == boost::beast::error::timeout) co_return base::Err("connect: timed out");
  if (ec) co_return base::Err("connect: " + ec.message());
  // Messages here are small and come in runs (an answer and its candidates): Nagle's wait for
  // the peer's delayed ACK held each run's second message back by 40 ms.
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  co_return base::ok();
}

}  // namespace web
