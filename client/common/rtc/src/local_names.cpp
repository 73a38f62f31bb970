#include "local_names.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "core.h"
#include "logging/log.h"

namespace rtc::detail {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
constexpr std::uint16_t kTypeA = 1, kTypeAAAA = 28;
// A viewer could send any number of names: past this many waiting, a new one is not asked.
constexpr std::size_t kMaxPending = 256;

std::string canonical(std::string_view name) {
  std::string out = base::ascii_lower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Reads the (possibly compressed) name at pos into out; pos moves past it. False when malformed.
bool read_name(std::span<const std::uint8_t> p, std::size_t& pos, std::string& out) {
  out.clear();
  std::size_t at = pos;
  bool jumped = false;
  for (int hops = 0; hops < 64; ++hops) {
    if (at >= p.size()) return false;
    const std::uint8_t len = p[at];
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= p.size()) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = static_cast<std::size_t>(((len & 0x3F) << 8) | p[at + 1]);
      continue;
    }
    if ((len & 0xC0) != 0 || at + 1 + len > p.size()) return false;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(p.data() + at + 1), len);
    if (out.size() > 255) return false;
    at += 1 + len;
  }
  return false;
}

std::uint16_t u16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// An address a candidate can name: not unspecified, multicast or broadcast.
bool usable(const IpAddress& a) {
  if (a.v6) {
    static const std::array<std::uint8_t, 16> zero{};
    return a.bytes != zero && a.bytes[0] != 0xFF;
  }
  const auto b0 = a.bytes[0];
  return !(a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0) && b0 < 224;
}

struct Query {
  std::string name;  // canonical
  std::chrono::steady_clock::time_point deadline;
  std::function<void(std::optional<IpAddress>)> done;
};

// One thread waits for the answers of every query, each until its own deadline.
class Resolver {
 public:
  Resolver() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), worker_([this] { run(); }) {}
  ~Resolver() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    poke();
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
    if (wake_ >= 0) ::close(wake_);
  }

  void ask(Query q) {
    {
      std::lock_guard lk(m_);
      if (!stopping_ && incoming_.size() + waiting_ < kMaxPending) {
        incoming_.push_back(std::move(q));
        q.done = nullptr;
      }
    }
    if (q.done) {
      q.done(std::nullopt);
      return;
    }
    poke();
  }

 private:
  void poke() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
  }

  void open_sockets() {
    if (sent_ >= 0) return;
    sent_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sent_ >= 0) {
      const unsigned char ttl = 255, loop = 1;
      setsockopt(sent_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
      setsockopt(sent_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    }
    // A responder may answer to the group rather than to the asking port: listen there too, beside
    // any other responder of this machine.
    group_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (group_ < 0) return;
    const int on = 1;
    setsockopt(group_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(group_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    ip_mreq join{};
    inet_pton(AF_INET, kMdnsGroup, &join.imr_multiaddr);
    if (::bind(group_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        setsockopt(group_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
      ::close(group_);
      group_ = -1;
    }
  }

  bool send(const std::string& name) {
    open_sockets();
    if (sent_ < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
    bool any = false;
    for (auto type : {kTypeA, kTypeAAAA}) {
      auto q = mdns_query(name, type);
      if (::sendto(sent_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(q.size()))
        any = true;
    }
    return any;
  }

  void read_answers(int fd, std::vector<Query>& pending, std::vector<std::pair<Query, IpAddress>>& found) {
    std::uint8_t buf[9000];
    for (int i = 0; i < 64 && !pending.empty(); ++i) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      std::span<const std::uint8_t> packet(buf, static_cast<std::size_t>(n));
      for (std::size_t k = 0; k < pending.size();) {
        if (auto a = mdns_answer_for(packet, pending[k].name)) {
          found.emplace_back(std::move(pending[k]), *a);
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
          ++k;
        }
      }
    }
  }

  void run() {
    std::vector<Query> pending;
    for (;;) {
      int timeout = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& q : pending) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(q.deadline - now).count();
        left = std::max<long long>(left, 0);
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      pollfd fds[3] = {{wake_, POLLIN, 0}, {sent_, POLLIN, 0}, {group_, POLLIN, 0}};
      ::poll(fds, 3, timeout);
      std::deque<Query> fresh;
      bool stop = false;
      {
        std::lock_guard lk(m_);
        fresh.swap(incoming_);
        stop = stopping_;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        (void)::read(wake_, &v, sizeof v);
      }
      std::vector<std::pair<Query, IpAddress>> found;
      std::vector<Query> failed;
      if (fds[1].revents & POLLIN) read_answers(sent_, pending, found);
      if (fds[2].revents & POLLIN) read_answers(group_, pending, found);
      for (auto& q : fresh) {
        if (!stop && send(q.name)) {
          pending.push_back(std::move(q));
        } else {
          failed.push_back(std::move(q));
        }
      }
      const auto after = std::chrono::steady_clock::now();
      for (std::size_t k = 0; k < pending.size();) {
        if (stop || pending[k].deadline <= after) {
          failed.push_back(std::move(pending[k]));
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
          ++k;
        }
      }
      {
        std::lock_guard lk(m_);
        waiting_ = pending.size();
      }
      for (auto& [q, a] : found) q.done(a);
      for (auto& q : failed) q.done(std::nullopt);
      if (stop) break;
    }
    if (sent_ >= 0) ::close(sent_);
    if (group_ >= 0) ::close(group_);
  }

  std::mutex m_;
  std::deque<Query> incoming_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  int wake_ = -1;
  int sent_ = -1;   // the worker's; asks and takes unicast answers
  int group_ = -1;  // the worker's; answers sent to the group
  std::thread worker_;
};

Resolver& resolver() {
  static Resolver r;
  return r;
}

}  // namespace

bool is_local_name(std::string_view host) {
  std::string h = canonical(host);
  if (h.size() > 253 || h.size() < 7 || h.substr(h.size() - 6) != ".local") return false;
  std::size_t label = 0;
  for (char c : h.substr(0, h.size() - 6)) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

void resolve_local_name(std::string name, std::chrono::milliseconds deadline,
                        std::function<void(std::optional<IpAddress>)> done) {
  resolver().ask(Query{canonical(name), std::chrono::steady_clock::now() + deadline, std::move(done)});
}

std::vector<std::uint8_t> mdns_query(std::string_view name, std::uint16_t type) {
  std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};  // id 0, one question
  std::string n = canonical(name);
  std::size_t i = 0;
  while (i < n.size()) {
    std::size_t j = n.find('.', i);
    if (j == std::string::npos) j = n.size();
    q.push_back(static_cast<std::uint8_t>(j - i));
    q.insert(q.end(), n.begin() + static_cast<std::ptrdiff_t>(i), n.begin() + static_cast<std::ptrdiff_t>(j));
    i = j + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<std::uint8_t>(type >> 8));
  q.push_back(static_cast<std::uint8_t>(type));
  q.push_back(0x80);  // class IN with the unicast-response bit
  q.push_back(0x01);
  return q;
}

std::optional<IpAddress> mdns_answer_for(std::span<const std::uint8_t> p, std::string_view name) {
  if (p.size() < 12 || !(p[2] & 0x80)) return std::nullopt;  // not a response
  const std::string want = canonical(name);
  const std::size_t questions = u16(p, 4);
  const std::size_t records = std::size_t{u16(p, 6)} + u16(p, 8) + u16(p, 10);
  std::size_t pos = 12;
  std::string owner;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!read_name(p, pos, owner) || pos + 4 > p.size()) return std::nullopt;
    pos += 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    if (!read_name(p, pos, owner) || pos + 10 > p.size()) return std::nullopt;
    const std::uint16_t type = u16(p, pos);
    const std::size_t len = u16(p, pos + 8);
    pos += 10;
    if (pos + len > p.size()) return std::nullopt;
    if (canonical(owner) == want && ((type == kTypeA && len == 4) || (type == kTypeAAAA && len == 16))) {
      IpAddress a;
      a.v6 = type == kTypeAAAA;
      std::memcpy(a.bytes.data(), p.data() + pos, len);
      if (usable(a)) return a;
    }
    pos += len;
  }
  return std::nullopt;
}

}  // namespace rtc::detail
