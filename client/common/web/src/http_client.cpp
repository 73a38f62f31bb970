#include "web/http_client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <memory>

#include "web/connect.h"
#include "web/tls.h"
#include "web/url.h"

namespace web {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  }
  return std::nullopt;
}

std::string status_text(unsigned status) {
  // The registered reason phrases only; Beast also knows some unofficial ones (598, 599).
  static constexpr unsigned kRegistered[] = {
      100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303, 304, 305, 307,
      308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 418, 421,
      422, 423, 424, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
  std::string r = "<unknown status code>";
  for (unsigned code : kRegistered) {
    if (code == status) {
      auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
      r.assign(reason.data(), reason.size());
    }
  }
  return std::to_string(status) + " " + r;
}

namespace {

std::string stage_error(std::string_view stage, const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "timed out";
  return std::string(stage) + ": " + ec.message();
}

template <class Stream>
asio::awaitable<base::Result<Response>> exchange(Stream& stream, const Url& url, Request& req,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 const HeadCheck& on_head, const BodySink& on_body) {
  auto& tcp = beast::get_lowest_layer(stream);
  error_code ec;
  bhttp::request<bhttp::string_body> msg{bhttp::string_to_verb(req.method), url.target, 11};
  msg.set(bhttp::field::host, url.host_header());
  for (const auto& h : req.headers) msg.set(h.name, h.value);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    msg.body() = std::move(req.body);
    msg.prepare_payload();
  }
  tcp.expires_at(deadline);
  co_await bhttp::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Err(stage_error("send", ec));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  tcp.expires_at(deadline);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Err(stage_error("receive", ec));

  Response resp;
  const auto& head = parser.get();
  resp.status = head.result_int();
  resp.reason = std::string(head.reason());
  for (const auto& f : head) resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (parser.content_length()) resp.content_length = *parser.content_length();
  if (on_head) {
    if (auto st = on_head(resp); !st) co_return base::Err(st.error());
  }
  if (!on_body && resp.content_length && *resp.content_length > req.max_body)
    co_return base::Err("receive: body larger than " + std::to_string(req.max_body) + " bytes");

  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    tcp.expires_at(deadline);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return base::Err(stage_error("receive", ec));
    std::string_view received(chunk.data(), chunk.size() - parser.get().body().size);
    if (received.empty()) continue;
    if (on_body) {
      if (auto st = on_body(received); !st) co_return base::Err(st.error());
    } else {
      if (resp.body.size() + received.size() > req.max_body)
        co_return base::Err("receive: body larger than " + std::to_string(req.max_body) + " bytes");
      resp.body.append(received);
    }
  }
  co_return resp;
}

}  // namespace

namespace {

bool is_credential(const Header& h) {
  if (h.credential) return true;
  for (std::string_view name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return true;
  }
  return false;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An absolute URL, or a path on the same origin.
base::Result<std::string> redirect_target(const Url& from, const std::string& location) {
  if (location.starts_with("/") && !location.starts_with("//")) {
    return from.scheme + "://" + from.host_header() + location;
  }
  if (location.starts_with("https://") || location.starts_with("http://")) return location;
  return base::Err("redirect: unsupported Location");
}

// One request on a fresh connection. When following, a redirect's head and body are kept from
// the caller's check and sink.
asio::awaitable<base::Result<Response>> fetch_once(const Url& url, Request& req,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const HeadCheck& on_head, const BodySink& on_body, bool follow) {
  auto ex = co_await asio::this_coro::executor;
  HeadCheck head = on_head;
  BodySink body = on_body;
  if (follow) {
    // A redirect's own body is read and dropped; everything else goes to the caller.
    auto redirected = std::make_shared<bool>(false);
    head = [redirected, on_head](const Response& r) -> base::Status {
      if (is_redirect(r.status) && r.header("Location")) {
        *redirected = true;
        return base::ok();
      }
      return on_head ? on_head(r) : base::ok();
    };
    if (on_body) {
      body = [redirected, on_body](std::string_view received) -> base::Status {
        return *redirected ? base::ok() : on_body(received);
      };
    }
  }

  auto connect_deadline = deadline;
  if (req.connect_timeout)
    connect_deadline = std::min(deadline, std::chrono::steady_clock::now() + *req.connect_timeout);
  beast::tcp_stream tcp(ex);
  if (auto st = co_await connect_tcp(tcp, url.host, url.port, connect_deadline); !st) co_return base::Err(st.error());

  if (!url.tls()) {
    auto r = co_await exchange(tcp, url, req, deadline, head, body);
    error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    co_return r;
  }
  auto ctx = make_client_tls_context();
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *ctx);
  if (auto st = configure_tls_stream(tls, url.host); !st) co_return base::Err(st.error());
  // With the caller's hook, every certificate of the chain passes OpenSSL's check; the system's
  // verdict is gathered on the way and handed to the hook with the leaf.
  auto trusted = std::make_shared<bool>(true);
  if (req.tls_verify) {
    tls.set_verify_callback([trusted, check = asio::ssl::host_name_verification(url.host)](
                                bool preverified, asio::ssl::verify_context& vc) mutable {
      if (!check(preverified, vc)) *trusted = false;
      return true;
    });
  }
  error_code ec;
  beast::get_lowest_layer(tls).expires_at(deadline);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::Err(stage_error("tls", ec));
  if (req.tls_verify) {
    X509* leaf = SSL_get1_peer_certificate(tls.native_handle());
    std::string der;
    if (leaf) {
      unsigned char* out = nullptr;
      int len = i2d_X509(leaf, &out);
      if (len > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
      OPENSSL_free(out);
      X509_free(leaf);
    }
    if (der.empty() || !req.tls_verify(*trusted, der)) co_return base::Err("tls: certificate refused");
  }
  co_return co_await exchange(tls, url, req, deadline, head, body);
}

}  // namespace

asio::awaitable<base::Result<Response>> fetch_streaming(Request req, HeadCheck on_head, BodySink on_body) {
  auto deadline = std::chrono::steady_clock::now() + req.timeout;
  const bool follow = req.max_redirects > 0 && req.method == "GET";
  std::string target = req.url;
  std::optional<Url> first, previous;
  for (int hop = 0;; ++hop) {
    auto url = Url::parse(target);
    if (!url) co_return base::Err((hop ? "redirect: invalid URL: " : "invalid URL: ") + url.error());
    if (url->scheme != "http" && url->scheme != "https") co_return base::Err("unsupported URL scheme " + url->scheme);
    if (hop) {
      if (previous->tls() && !url->tls())
        co_return base::Err("redirect: refusing a downgrade from https to http: " + url->without_query());
      if (auto st = require_secure_transport(*url); !st) co_return base::Err("redirect: " + st.error());
      // The credentials were meant for the first origin; once the chain leaves it they stay behind,
      // also when a later hop comes back.
      if (!same_origin(*first, *url)) std::erase_if(req.headers, is_credential);
    } else {
      first = *url;
    }
    previous = *url;
    auto r = co_await fetch_once(*url, req, deadline, on_head, on_body, follow);
    if (!r || !follow || !is_redirect(r->status)) co_return r;
    auto location = r->header("Location");
    if (!location) co_return r;
    if (hop >= req.max_redirects)
      co_return base::Err("redirect: more than " + std::to_string(req.max_redirects) + " redirects");
    auto next = redirect_target(*url, *location);
    if (!next) co_return base::Err(next.error());
    target = std::move(*next);
  }
}

asio::awaitable<base::Result<Response>> fetch(Request req) {
  co_return co_await fetch_streaming(std::move(req), nullptr, nullptr);
}

}  // namespace web
