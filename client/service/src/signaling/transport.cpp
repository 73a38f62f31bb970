#include "signaling/transport.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "signaling/url.h"
#include "web/url.h"
#include "web/websocket.h"

namespace signaling {
namespace {
namespace asio = boost::asio;

// Limits of a signaling connection: 64 MiB messages, a 128 KiB write buffer.
constexpr web::WebSocket::Limits kLimits{64u << 20, 128u << 10};
constexpr std::chrono::seconds kOpenTimeout{30};

// An aborted task must leave with an exception, not with an item that looks like a failure of
// the transport (that would raise transport_closed and write the stop lines).
runtime::Task<void> rethrow_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

class ReadHalf final : public WsReadHalf {
 public:
  explicit ReadHalf(std::shared_ptr<web::WebSocket> ws) : ws_(std::move(ws)) {}
  runtime::Task<WsItem> next() override {
    web::WebSocket::Item item = co_await ws_->read();
    co_await rethrow_if_aborted();
    switch (item.kind) {
      case web::WebSocket::Kind::Text: co_return WsItem{WsItem::Kind::Text, std::move(item.data)};
      case web::WebSocket::Kind::Binary: co_return WsItem{WsItem::Kind::Binary, {}};
      case web::WebSocket::Kind::Close: co_return WsItem{WsItem::Kind::Close, {}};
      case web::WebSocket::Kind::End: co_return WsItem{WsItem::Kind::End, {}};
      case web::WebSocket::Kind::Error: break;
    }
    co_return WsItem{WsItem::Kind::Error, std::move(item.data)};
  }

 private:
  std::shared_ptr<web::WebSocket> ws_;
};

class WriteHalf final : public WsWriteHalf {
 public:
  explicit WriteHalf(std::shared_ptr<web::WebSocket> ws) : ws_(std::move(ws)) {}
  runtime::Task<base::Status> send_text(std::string text) override {
    auto st = co_await ws_->write_text(text);
    co_await rethrow_if_aborted();
    co_return st;
  }

 private:
  std::shared_ptr<web::WebSocket> ws_;
};

}  // namespace

runtime::Task<base::Result<WsHalves>> open_websocket(const std::string& text) {
  auto url = web::Url::parse(text);
  if (!url.ok()) co_return base::Err(strip_url_queries(url.error()));
  // Tokens travel only over TLS, or to this machine.
  if (auto st = web::require_secure_transport(*url); !st.ok()) co_return base::Err(strip_url_queries(st.error()));
  auto ws = co_await web::WebSocket::connect(text, kLimits, kOpenTimeout);
  if (!ws.ok()) co_return base::Err(strip_url_queries(ws.error()));
  WsHalves halves;
  halves.read = std::make_unique<ReadHalf>(*ws);
  halves.write = std::make_unique<WriteHalf>(*ws);
  co_return halves;
}

}  // namespace signaling
