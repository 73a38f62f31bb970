#include "web/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web/connect.h"
#include "web/url.h"
#include "websocket_stream.h"

namespace web {
namespace asio = boost::asio;
namespace beast = boost::beast;

using Strand = asio::strand<asio::any_io_executor>;

struct WebSocket::Impl {
  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  Strand strand;
  std::unique_ptr<detail::WsStream> stream;
  beast::flat_buffer read_buffer;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> WebSocket::connect(std::string text, Limits limits,
                                                                           std::chrono::milliseconds timeout) {
  auto url = Url::parse(text);
  if (!url) co_return base::Err(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") co_return base::Err("URL scheme not supported: " + url->scheme);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Kept out of the initializer: GCC 12 mishandles co_await inside braced initialisation.
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex);

  beast::tcp_stream tcp(impl->strand);
  if (auto st = co_await connect_tcp(tcp, url->host, url->port, deadline); !st) co_return base::Err(st.error());
  if (url->scheme == "ws") {
    auto opened = co_await detail::open_plain(std::move(tcp), url->host_header(), url->target, limits, deadline);
    if (!opened) co_return base::Err(opened.error());
    impl->stream = std::move(*opened);
  } else {
    auto opened = co_await detail::open_tls(std::move(tcp), url->host, url->host_header(), url->target, limits, deadline);
    if (!opened) co_return base::Err(opened.error());
    impl->stream = std::move(*opened);
  }
  co_return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<WebSocket::Item> WebSocket::read() {
  Impl* impl = impl_.get();
  co_return co_await asio::co_spawn(
      impl->strand, [impl]() -> asio::awaitable<Item> { co_return co_await impl->stream->read(impl->read_buffer); },
      asio::use_awaitable);
}

asio::awaitable<base::Status> WebSocket::write_text(std::string_view text) {
  Impl* impl = impl_.get();
  co_return co_await asio::co_spawn(impl->strand, impl->stream->write(text, true), asio::use_awaitable);
}

asio::awaitable<base::Status> WebSocket::write_binary(std::string_view data) {
  Impl* impl = impl_.get();
  co_return co_await asio::co_spawn(impl->strand, impl->stream->write(data, false), asio::use_awaitable);
}

asio::awaitable<base::Status> WebSocket::close() {
  Impl* impl = impl_.get();
  co_return co_await asio::co_spawn(impl->strand, impl->stream->close(), asio::use_awaitable);
}

}  // namespace web
