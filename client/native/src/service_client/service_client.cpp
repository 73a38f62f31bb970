#include "service_client/service_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/unique_fd.h"
#include "lib/log.h"
#include "platform/net/sock_diag.h"

namespace velmora_native::service_client {
namespace {

constexpr std::uint16_t kPort = 27183;

std::uint16_t port() {
  if (const char* p = std::getenv("VELMORA_CONTROL_PORT")) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end && *end == '\0' && v > 0 && v < 65536) return static_cast<std::uint16_t>(v);
  }
  return kPort;
}

std::string sys_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A TCP connection to the port within `limit_ms`; the fd or the error text.
base::Result<base::UniqueFd> open_connection(int limit_ms) {
  base::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!owned) return base::Err(sys_text(errno));
  const int fd = owned.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc < 0 && errno != EINPROGRESS) return base::Err(sys_text(errno));
  if (rc < 0) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, limit_ms);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (n <= 0) return base::Err(n == 0 ? sys_text(ETIMEDOUT) : sys_text(errno));
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr) return base::Err(sys_text(soerr));
  }
  // Only the host's own listener (root's) may hear what we send: another local user can take
  // the port while the host is down.
  if (auto owner = platform::net::expect_root_listener(addr); !owner.ok()) {
    return base::Err("control port 127.0.0.1:" + std::to_string(port()) + " refused: " + owner.error());
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

void set_timeout(int fd, int opt, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

std::atomic<std::int64_t> g_reply_limit_ms{kReplyLimit.count()};

// How a read of exactly n bytes ended.
enum class ReadEnd { done, nothing, partial };

struct Client {
  std::mutex mu;
  base::UniqueFd conn;
  bool connected = false;
  bool capturing = false;
  struct Last {
    std::uint32_t width, height, stride;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Last> last;

  void reset() {
    conn.reset();
    connected = false;
    capturing = false;
    last.reset();
    log::info(log::kService, "Disconnected from capture service");
  }

  // Reads exactly n bytes; `error` holds the reason when not done.
  ReadEnd read_exact(std::uint8_t* p, std::size_t n, std::string& error) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(conn.get(), p + got, n - got, 0);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0)
        error = "failed to fill whole buffer";
      else if (errno == EAGAIN || errno == EWOULDBLOCK)
        error = "Resource temporarily unavailable (timed out)";
      else
        error = sys_text(errno);
      return got == 0 ? ReadEnd::nothing : ReadEnd::partial;
    }
    return ReadEnd::done;
  }

  base::Status send_all(const void* data, std::size_t n, const char* prefix) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      ssize_t w = ::send(conn.get(), p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return base::Err(std::string(prefix) + (w == 0 ? "failed to write whole buffer" : sys_text(errno)));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return base::ok();
  }

  base::Status send_request(const std::string& text) {
    if (!conn) return base::Err("Not connected");
    std::uint8_t len[4];
    auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
    VR_TRY_STATUS(send_all(len, 4, "Failed to write length: "));
    return send_all(text.data(), text.size(), "Failed to write command: ");
  }

  // One message. `begun` tells whether any byte of it was read: a message cut after its start
  // leaves the stream out of step, and the caller then resets the connection.
  base::Result<Response> read_message(bool& begun) {
    begun = false;
    std::uint8_t len[4];
    std::string err;
    auto end = read_exact(len, 4, err);
    if (end != ReadEnd::done) {
      begun = end == ReadEnd::partial;
      return base::Err("Failed to read length: " + err);
    }
    begun = true;
    std::uint32_t n =
        std::uint32_t(len[0]) | std::uint32_t(len[1]) << 8 | std::uint32_t(len[2]) << 16 | std::uint32_t(len[3]) << 24;
    if (n > kMaxReply)
      return base::Err("Failed to read response: reply of " + std::to_string(n) + " bytes exceeds the limit of " +
                       std::to_string(kMaxReply));
    std::string body(n, '\0');
    if (n && read_exact(reinterpret_cast<std::uint8_t*>(body.data()), n, err) != ReadEnd::done)
      return base::Err("Failed to read response: " + err);
    auto r = decode_response(body);
    if (!r.ok()) return base::Err(base::ErrorKind::invalid_data, "Failed to parse response: " + r.error());
    return r;
  }

  // The reply to a request just sent. Any failure to read it resets the connection: the owed
  // reply would otherwise be taken as the answer to the next request. A reply read whole that
  // does not parse leaves the stream in step.
  base::Result<Response> read_reply() {
    if (!conn) return base::Err("Not connected");
    set_timeout(conn.get(), SO_RCVTIMEO, static_cast<int>(g_reply_limit_ms.load()));
    bool begun = false;
    auto r = read_message(begun);
    if (!r.ok() && r.kind() != base::ErrorKind::invalid_data) {
      reset();
      return r;
    }
    set_timeout(conn.get(), SO_RCVTIMEO, 100);
    return r;
  }
};

Client& client() {
  static Client* c = new Client;  // lives as long as the process
  return *c;
}

std::string start_text(std::int32_t fps) {
  return "{\"StartCapture\":{\"fps\":" + std::to_string(static_cast<std::uint32_t>(fps)) + "}}";
}

}  // namespace

void set_reply_limit(std::chrono::milliseconds limit) { g_reply_limit_ms.store(limit.count()); }

std::int32_t connect() {
  auto& c = client();
  std::lock_guard g(c.mu);
  if (c.connected) return 0;
  auto fd = open_connection(2000);
  if (!fd.ok()) {
    log::error(log::kFfi, "Failed to connect to service: {}", fd.error());
    return -1;
  }
  set_timeout(fd->get(), SO_RCVTIMEO, 100);
  set_timeout(fd->get(), SO_SNDTIMEO, 5000);
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.conn = std::move(fd).value();
  c.connected = true;
  log::info(log::kService, "Connected to capture service");
  return 0;
}

void disconnect() {
  auto& c = client();
  std::lock_guard g(c.mu);
  c.reset();
}

bool is_connected() {
  auto& c = client();
  std::lock_guard g(c.mu);
  return c.connected;
}

bool is_capturing() {
  auto& c = client();
  std::lock_guard g(c.mu);
  return c.capturing;
}

bool is_running() { return open_connection(500).ok(); }

std::int32_t start_capture(std::int32_t fps, std::int32_t* width, std::int32_t* height) {
  if (!width || !height) return -1;
  auto& c = client();
  std::unique_lock g(c.mu);
  auto fail = [&](const std::string& text) {
    g.unlock();
    log::error(log::kFfi, "Failed to start service capture: {}", text);
    return -1;
  };
  if (!c.connected) return fail("Not connected");
  if (auto s = c.send_request(start_text(fps)); !s.ok()) return fail(s.error());
  auto r = c.read_reply();
  if (!r.ok()) return fail(r.error());
  if (auto* s = std::get_if<resp::CaptureStarted>(&*r)) {
    c.capturing = true;
    log::info(log::kService, "Service capture started: {}x{}", s->width, s->height);
    g.unlock();
    *width = static_cast<std::int32_t>(s->width);
    *height = static_cast<std::int32_t>(s->height);
    return 0;
  }
  if (auto* e = std::get_if<resp::Error>(&*r)) return fail(e->message);
  return fail("Unexpected response");
}

std::int32_t stop_capture() {
  auto& c = client();
  std::unique_lock g(c.mu);
  auto fail = [&](const std::string& text) {
    g.unlock();
    log::error(log::kFfi, "Failed to stop service capture: {}", text);
    return -1;
  };
  if (!c.connected) return fail("Not connected");
  if (auto s = c.send_request("\"StopCapture\""); !s.ok()) return fail(s.error());
  auto r = c.read_reply();
  if (!r.ok()) return fail(r.error());
  if (std::holds_alternative<resp::CaptureStopped>(*r)) {
    c.capturing = false;
    log::info(log::kService, "Service capture stopped");
    return 0;
  }
  if (auto* e = std::get_if<resp::Error>(&*r)) return fail(e->message);
  return fail("Unexpected response");
}

std::uint8_t* get_frame(std::int32_t* width, std::int32_t* height, std::int32_t* stride, std::int32_t* data_len) {
  if (!width || !height || !stride || !data_len) return nullptr;
  auto& c = client();
  std::lock_guard g(c.mu);
  if (!c.connected || !c.capturing) {
    *data_len = 0;
    return nullptr;
  }
  bool begun = false;
  auto r = c.read_message(begun);
  if (!r.ok() && begun) {
    c.reset();  // a message cut in the middle: what follows cannot be framed
  } else if (r.ok()) {
    if (auto* f = std::get_if<resp::Frame>(&*r)) {
      if (f->data_len > kMaxFrame) {
        c.reset();  // the announced bytes will not be read, so the stream is out of step
      } else {
        std::vector<std::uint8_t> bytes(f->data_len);
        set_timeout(c.conn.get(), SO_RCVTIMEO, 500);
        std::string err;
        auto end = f->data_len ? c.read_exact(bytes.data(), bytes.size(), err) : ReadEnd::done;
        if (end == ReadEnd::done) {
          set_timeout(c.conn.get(), SO_RCVTIMEO, 100);
          c.last = Client::Last{f->width, f->height, f->stride, std::move(bytes)};
        } else {
          c.reset();
        }
      }
    }
  }
  if (!c.last) {
    *data_len = 0;
    return nullptr;
  }
  *width = static_cast<std::int32_t>(c.last->width);
  *height = static_cast<std::int32_t>(c.last->height);
  *stride = static_cast<std::int32_t>(c.last->stride);
  *data_len = static_cast<std::int32_t>(c.last->bytes.size());
  auto* out = static_cast<std::uint8_t*>(std::malloc(c.last->bytes.empty() ? 1 : c.last->bytes.size()));
  if (out && !c.last->bytes.empty()) std::memcpy(out, c.last->bytes.data(), c.last->bytes.size());
  return out;
}

}  // namespace velmora_native::service_client
