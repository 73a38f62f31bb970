#pragma once
// Absolute URLs as the host's clients use them, and the transport rules that go with them.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace web {

struct Url {
  std::string scheme;      // lower case: "http", "https", "ws", "wss"
  std::string host;        // without brackets for IPv6 literals
  std::uint16_t port = 0;  // explicit port, or the scheme's default
  bool explicit_port = false;
  std::string target;  // path and query; "/" when the URL has no path

  // Parses "scheme://host[:port][/path][?query]". User info and fragments are refused.
  static base::Result<Url> parse(std::string_view text);

  bool tls() const { return scheme == "https" || scheme == "wss"; }
  // "host" or "host:port" as the Host header and the certificate check want it.
  std::string host_header() const;
  // The URL again, without its query.
  std::string without_query() const;
};

// Same scheme, host (without case) and port: where credentials for one may go to the other.
bool same_origin(const Url& a, const Url& b);

// True for "localhost", 127.0.0.0/8 and ::1 (an address, never a name lookup).
bool is_loopback_host(std::string_view host);

// Credentials travel only over TLS: https/wss anywhere, http/ws only to a loopback address.
base::Status require_secure_transport(const Url& url);

// The URL text with any "?query" (and "#fragment") removed, for log lines and error texts.
std::string strip_query(std::string_view url);

// Percent-encodes every byte but RFC 3986's unreserved characters, with upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace web
