#pragma once
// A small HTTP/1.1 client over Beast: one request per connection, a whole-request deadline,
// a bounded body, and an optional streaming body for downloads.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace web {

struct Header {
  std::string name;
  std::string value;
  // A credential of the caller's own: like Authorization, Cookie and Proxy-Authorization it is
  // sent only to the origin of the first request, never after a redirect to another one.
  bool credential = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Connecting, sending and receiving the whole response.
  std::chrono::milliseconds timeout{30'000};
  // Bodies kept in memory larger than this fail the request.
  std::size_t max_body = 16u << 20;
  // Name resolution and TCP connection, within the whole-request time; none: only that bound.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // 301, 302, 303, 307 and 308 answers to a GET are followed this many times, each to a URL
  // that passes the secure-transport rule and never from https to http. Once the chain leaves
  // the first request's origin, credential headers are no longer sent. The whole chain shares
  // one deadline.
  int max_redirects = 0;
  // Replaces the system's verdict on the server certificate: called once the handshake holds
  // the leaf, with whether the system's own validation (chain and host name) accepted it and
  // the leaf's DER bytes; false ends the handshake. Unset: the system's verdict stands.
  std::function<bool(bool system_trusted, std::string_view leaf_der)> tls_verify;
};

struct Response {
  unsigned status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::string body;  // empty when the body went to a sink
  std::optional<std::uint64_t> content_length;

  // The first header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
};

// Called once the status line and headers are in; an error stops before any body is read.
using HeadCheck = std::function<base::Status(const Response&)>;
// Called with each chunk of the body; an error stops the transfer.
using BodySink = std::function<base::Status(std::string_view)>;

// Errors read "<stage>: <reason>" (for example "connect: Connection refused", "timed out").
// The head check and body sink see only the final answer of a redirect chain.
boost::asio::awaitable<base::Result<Response>> fetch(Request request);
boost::asio::awaitable<base::Result<Response>> fetch_streaming(Request request, HeadCheck on_head, BodySink on_body);

// "200 OK", "401 Unauthorized", "599 <unknown status code>".
std::string status_text(unsigned status);

}  // namespace web
