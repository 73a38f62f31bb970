#include "server_names.h"

#include "core.h"

#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

namespace rtc::detail {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFoundFor = 5min;    // a found address is looked up again after this
constexpr auto kFailedFor = 30s;    // a failed look-up is tried again after this
constexpr auto kStopCheck = 200ms;  // how often a pending look-up checks for the end

// One look-up of the system's resolver; glibc may still write to it after we gave up, so it
// lives on the heap and is left to glibc when it cannot be cancelled.
struct Request {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
};

std::optional<IpAddress> first_address(const addrinfo* list) {
  std::optional<IpAddress> v6;
  for (const addrinfo* i = list; i; i = i->ai_next) {
    IpAddress a;
    if (i->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr, 4);
      return a;
    }
    if (i->ai_family == AF_INET6 && !v6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ai_addr)->sin6_addr, 16);
      v6 = a;
    }
  }
  return v6;
}

class ServerNames {
 public:
  ~ServerNames() {
    std::lock_guard lk(m_);
    stopping_ = true;  // the look-ups still queued give up at once
  }

  ServerAddress address(const std::string& host) {
    std::lock_guard lk(m_);
    auto& e = entries_[host];
    const auto now = Clock::now();
    const bool due = !e.in_flight && (!e.checked || now - *e.checked >= (e.address ? kFoundFor : kFailedFor));
    if (due && !stopping_) {
      e.in_flight = true;
      queue_.post([this, host] { look_up(host); });
    }
    return {e.checked.has_value(), e.address};
  }

 private:
  struct Entry {
    std::optional<IpAddress> address;
    std::optional<Clock::time_point> checked;
    bool in_flight = false;
  };

  bool stopping() {
    std::lock_guard lk(m_);
    return stopping_;
  }

  void look_up(const std::string& host) {
    auto found = stopping() ? std::nullopt : resolve(host);
    std::lock_guard lk(m_);
    auto& e = entries_[host];
    if (found) e.address = found;  // a failed refresh keeps the address found before
    e.checked = Clock::now();
    e.in_flight = false;
  }

  std::optional<IpAddress> resolve(const std::string& host) {
    auto* r = new Request;
    r->name = host;
    r->hints.ai_family = AF_UNSPEC;
    r->hints.ai_socktype = SOCK_DGRAM;
    r->cb.ar_name = r->name.c_str();
    r->cb.ar_request = &r->hints;
    gaicb* list[1] = {&r->cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
      delete r;
      return std::nullopt;
    }
    while (gai_error(&r->cb) == EAI_INPROGRESS) {
      const timespec step{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kStopCheck).count()};
      gai_suspend(list, 1, &step);
      if (gai_error(&r->cb) == EAI_INPROGRESS && stopping()) {
        if (gai_cancel(&r->cb) != EAI_CANCELED) return std::nullopt;  // glibc's now: left to it at exit
        break;
      }
    }
    std::optional<IpAddress> out;
    if (gai_error(&r->cb) == 0) {
      out = first_address(r->cb.ar_result);
      freeaddrinfo(r->cb.ar_result);
    }
    delete r;
    return out;
  }

  std::mutex m_;
  std::map<std::string, Entry> entries_;  // our own configuration's names only
  bool stopping_ = false;
  WorkerQueue queue_;  // last: ended first, its jobs seeing the rest
};

ServerNames& names() {
  static ServerNames n;
  return n;
}

}  // namespace

ServerAddress server_address(const std::string& host) { return names().address(host); }

std::optional<std::string> server_by_address(const std::string& rest) {
  const auto query_at = rest.find('?');
  const std::string where = rest.substr(0, query_at);
  const std::string query = query_at == std::string::npos ? "" : rest.substr(query_at);
  std::string host = where, port;
  if (!where.empty() && where[0] == '[') {
    const auto close = where.find(']');
    if (close == std::string::npos) return rest;
    host = where.substr(1, close - 1);
    port = where.substr(close + 1);
  } else if (const auto colon = where.rfind(':'); colon != std::string::npos && where.find(':') == colon) {
    host = where.substr(0, colon);
    port = where.substr(colon);
  }
  if (IpAddress::parse(host)) return rest;
  // Until our look-up has ended the name is not handed on either: the agent's own look-up of it
  // would hold its threads and descriptors past the connection's end.
  const auto known = server_address(host);
  if (!known.address) return std::nullopt;
  const auto& a = *known.address;
  return (a.v6 ? "[" + a.to_string() + "]" : a.to_string()) + port + query;
}

}  // namespace rtc::detail
