#include "web/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/ascii.h"
#include "base/hex.h"

namespace web {
namespace {

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

}  // namespace

base::Result<Url> Url::parse(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return base::Err("relative URL without a base");
  Url url;
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return base::Err("invalid URL scheme");
    url.scheme.push_back(base::ascii_lower_char(c));
  }
  auto rest = text.substr(sep + 3);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  auto authority = rest.substr(0, end);
  url.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!url.target.empty() && url.target[0] == '?') url.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return base::Err("URL user info is not supported");
  std::string_view port_text;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Err("invalid IPv6 address");
    url.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Err("invalid port number");
      port_text = after.substr(1);
      url.explicit_port = true;
    }
  } else {
    auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      url.explicit_port = true;
    }
  }
  if (url.host.empty()) return base::Err("empty host");
  for (char c : url.host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '%' || c == '<' || c == '>')
      return base::Err("invalid domain character");
  }
  if (url.explicit_port) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || value > 65535)
      return base::Err("invalid port number");
    url.port = static_cast<std::uint16_t>(value);
  } else {
    url.port = default_port(url.scheme);
  }
  return url;
}

std::string Url::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (explicit_port && port != default_port(scheme)) h += ":" + std::to_string(port);
  return h;
}

std::string Url::without_query() const {
  auto path = target.substr(0, target.find('?'));
  return scheme + "://" + host_header() + path;
}

bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.port == b.port && base::iequals(a.host, b.host);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

base::Status require_secure_transport(const Url& url) {
  if (url.scheme == "https" || url.scheme == "wss") return {};
  if ((url.scheme == "http" || url.scheme == "ws") && is_loopback_host(url.host)) return {};
  return base::Err("refusing insecure transport to " + url.without_query() +
                   ": only https/wss, or http/ws to a loopback address, are allowed");
}

std::string strip_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

std::string percent_encode(std::string_view text) { return base::percent_encode(text); }

}  // namespace web
