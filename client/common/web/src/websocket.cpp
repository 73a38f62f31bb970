#include "web/websocket.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <variant>

#include "web/connect.h"
#include "web/tls.h"
#include "web/url.h"

namespace web {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::system::error_code;

using Strand = asio::strand<asio::any_io_executor>;
using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

struct WebSocket::Impl {
  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  Strand strand;
  std::shared_ptr<asio::ssl::context> tls_ctx;  // outlives the TLS stream
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> stream;
  beast::flat_buffer read_buffer;

  template <class F>
  auto visit(F&& f) {
    return std::visit([&](auto& s) { return f(*s); }, stream);
  }
};

namespace {

template <class Ws>
void apply_options(Ws& s, const WebSocket::Limits& limits) {
  s.read_message_max(limits.max_message);
  s.write_buffer_bytes(limits.write_buffer);
  s.auto_fragment(false);
  s.set_option(ws::stream_base::decorator([](ws::request_type& req) { req.erase(beast::http::field::user_agent); }));
  // The connection has no idle limits of its own; keepalive is the caller's business.
  ws::stream_base::timeout t = ws::stream_base::timeout::suggested(beast::role_type::client);
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  s.set_option(t);
}

// Runs `op` on the connection's strand and waits for it there; a cancellation of the caller is
// handed on to it. Not asio's own hand-over (co_spawn into the caller's slot): for another
// executor it posts a pointer into the handler it keeps in that slot, and the slot is cleared,
// freeing it, as soon as `op` completes; a cancellation that races the completion then writes
// into freed memory. Here the posted job shares the signal it emits.
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> op) {
  auto signal = std::make_shared<asio::cancellation_signal>();  // emitted on the strand only
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (asio::cancellation_slot slot = state.slot(); slot.is_connected()) {
    slot.assign([signal, strand](asio::cancellation_type_t type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(strand, std::move(op),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

std::string describe(std::string_view stage, const error_code& ec) {
  if (ec == beast::error::timeout) return std::string(stage) + ": timed out";
  return std::string(stage) + ": " + ec.message();
}

}  // namespace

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
  error_code ec;
  std::string host = url->host_header();

  if (url->scheme == "ws") {
    auto s = std::make_unique<PlainWs>(std::move(tcp));
    apply_options(*s, limits);
    beast::get_lowest_layer(*s).expires_at(deadline);
    co_await s->async_handshake(host, url->target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Err(describe("handshake", ec));
    beast::get_lowest_layer(*s).expires_never();
    impl->stream = std::move(s);
  } else {
    impl->tls_ctx = make_client_tls_context();
    auto s = std::make_unique<TlsWs>(std::move(tcp), *impl->tls_ctx);
    if (auto st = configure_tls_stream(s->next_layer(), url->host); !st) co_return base::Err(st.error());
    apply_options(*s, limits);
    beast::get_lowest_layer(*s).expires_at(deadline);
    co_await s->next_layer().async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Err(describe("tls", ec));
    co_await s->async_handshake(host, url->target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return base::Err(describe("handshake", ec));
    beast::get_lowest_layer(*s).expires_never();
    impl->stream = std::move(s);
  }
  co_return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

asio::awaitable<WebSocket::Item> WebSocket::read() {
  Impl* impl = impl_.get();
  co_return co_await on_strand(impl->strand, [](Impl* impl) -> asio::awaitable<Item> {
    error_code ec;
    impl->read_buffer.clear();
    auto n = co_await impl->visit(
        [&](auto& s) { return s.async_read(impl->read_buffer, asio::redirect_error(asio::use_awaitable, ec)); });
    (void)n;
    if (ec == ws::error::closed) {
      auto reason = impl->visit([](auto& s) { return s.reason(); });
      co_return Item{Kind::Close, std::string(reason.reason.c_str())};
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) co_return Item{Kind::End, {}};
    if (ec) co_return Item{Kind::Error, ec.message()};
    bool text = impl->visit([](auto& s) { return s.got_text(); });
    co_return Item{text ? Kind::Text : Kind::Binary, beast::buffers_to_string(impl->read_buffer.data())};
  }(impl));
}

namespace {

asio::awaitable<base::Status> write_on(WebSocket::Impl* impl, std::string_view data, bool text) {
  error_code ec;
  co_await impl->visit([&](auto& s) {
    s.text(text);
    return s.async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  });
  if (ec) co_return base::Err(ec.message());
  co_return base::ok();
}

}  // namespace

asio::awaitable<base::Status> WebSocket::write_text(std::string_view text) {
  Impl* impl = impl_.get();
  co_return co_await on_strand(impl->strand, write_on(impl, text, true));
}

asio::awaitable<base::Status> WebSocket::write_binary(std::string_view data) {
  Impl* impl = impl_.get();
  co_return co_await on_strand(impl->strand, write_on(impl, data, false));
}

asio::awaitable<base::Status> WebSocket::close() {
  Impl* impl = impl_.get();
  co_return co_await on_strand(impl->strand, [](Impl* impl) -> asio::awaitable<base::Status> {
    error_code ec;
    co_await impl->visit(
        [&](auto& s) { return s.async_close(ws::close_code::normal, asio::redirect_error(asio::use_awaitable, ec)); });
    if (ec) co_return base::Err(ec.message());
    co_return base::ok();
  }(impl));
}

}  // namespace web
