#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "base/error.h"

namespace platform::local_socket {
namespace {

int socket_type(Kind kind) { return kind == Kind::stream ? SOCK_STREAM : SOCK_SEQPACKET; }

base::Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof addr.sun_path)
    return base::Err(fmt::format("Socket path too long or empty: {}", s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Waits until `fd` has `events` ready: ok, or the cancelled / timed-out / system error.
base::Status wait_ready(int fd, short events, const Wait& wait) {
  using std::chrono::steady_clock;
  const auto deadline = wait.timeout ? std::optional(steady_clock::now() + *wait.timeout) : std::nullopt;
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wait.cancel ? wait.cancel->fd() : -1, POLLIN, 0}};
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady_clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
    }
    int r = ::poll(fds, wait.cancel ? 2 : 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::last_os_error("poll");
    }
    if (wait.cancel && fds[1].revents) return base::Err(base::ErrorKind::cancelled, kCancelledText);
    if (fds[0].revents) return base::ok();
    if (r == 0) return base::Err(base::ErrorKind::timed_out, kTimedOutText);
  }
}

}  // namespace

// --- Canceller ---

base::Result<std::shared_ptr<Canceller>> Canceller::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::last_os_error("eventfd");
  return std::shared_ptr<Canceller>(new Canceller(fd));
}

Canceller::~Canceller() {
  if (fd_ >= 0) ::close(fd_);
}

void Canceller::cancel() {
  // The counter is never read back, so it stays readable (and every poll on it wakes) for good.
  std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

bool Canceller::cancelled() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool Canceller::sleep_for(std::chrono::milliseconds d) const {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return !cancelled();
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1 << 30)));
    if (r > 0) return false;
    if (r < 0 && errno != EINTR) return !cancelled();
  }
}

// --- Connection ---

Connection::~Connection() { close(); }

Connection::Connection(Connection&& o) noexcept : fd_(o.fd_), kind_(o.kind_) { o.fd_ = -1; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    kind_ = o.kind_;
    o.fd_ = -1;
  }
  return *this;
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

base::Result<std::size_t> Connection::read_some(std::span<std::uint8_t> buf, Wait wait) {
  if (fd_ < 0) return base::Err(base::os_error_text(EBADF));
  // With something to wait for, poll first and never block in the read itself.
  const bool polled = wait.cancel || wait.timeout;
  for (;;) {
    if (polled) VR_TRY_STATUS(wait_ready(fd_, POLLIN, wait));
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &msg, polled ? MSG_DONTWAIT : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (polled && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return base::last_os_error("recvmsg");
    }
    if (msg.msg_flags & MSG_TRUNC) return base::Err("Message truncated");
    return static_cast<std::size_t>(n);
  }
}

base::Status Connection::read_exact(std::span<std::uint8_t> buf, Wait wait, std::size_t* got) {
  std::size_t done = 0;
  if (got) *got = 0;
  while (done < buf.size()) {
    VR_TRY(std::size_t n, read_some(buf.subspan(done), wait));
    if (n == 0) return base::Err(fmt::format("Connection closed after {} of {} bytes", done, buf.size()));
    done += n;
    if (got) *got = done;
  }
  return base::ok();
}

base::Status Connection::write_all(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return base::Err(base::os_error_text(EBADF));
  std::size_t done = 0;
  do {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::last_os_error("send");
    }
    // A seqpacket send takes the whole message or fails.
    if (kind_ == Kind::seqpacket) return base::ok();
    done += static_cast<std::size_t>(n);
  } while (done < data.size());
  return base::ok();
}

base::Result<PeerCredentials> Connection::peer_credentials() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return base::last_os_error("SO_PEERCRED");
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// --- Server ---

Server::~Server() { close(); }

Server::Server(Server&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), options_(o.options_), dev_(o.dev_), ino_(o.ino_) {
  o.fd_ = -1;
  o.path_.clear();
}

Server& Server::operator=(Server&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    options_ = o.options_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.fd_ = -1;
    o.path_.clear();
  }
  return *this;
}

base::Result<Server> Server::listen(const std::filesystem::path& path, ServerOptions options) {
  Server s;
  s.path_ = path;
  s.options_ = options;
  VR_TRY_STATUS(s.bind_listen());
  return s;
}

base::Status Server::bind_listen() {
  VR_TRY(sockaddr_un addr, address_of(path_));
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Err(fmt::format("Not a socket, left alone: {}", path_.string()));
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return base::last_os_error("unlink " + path_.string());
  }
  int fd = ::socket(AF_UNIX, socket_type(options_.kind) | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::last_os_error("socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    auto e = base::last_os_error("bind " + path_.string());
    ::close(fd);
    return e;
  }
  // The socket is made with the process's umask; narrow it before anyone may connect.
  if (::chmod(path_.c_str(), options_.mode) != 0 || ::lstat(path_.c_str(), &st) != 0 ||
      ::listen(fd, options_.backlog) != 0) {
    auto e = base::last_os_error("listen " + path_.string());
    ::unlink(path_.c_str());
    ::close(fd);
    return e;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return base::ok();
}

void Server::close() {
  if (fd_ < 0) return;
  // Only our own socket is removed, not one a later server put at the path.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

base::Result<Connection> Server::accept(Wait wait) {
  if (fd_ < 0) {
    if (path_.empty()) return base::Err(base::os_error_text(EBADF));
    VR_TRY_STATUS(bind_listen());
  }
  for (;;) {
    VR_TRY_STATUS(wait_ready(fd_, POLLIN, wait));
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return base::last_os_error("accept");
    }
    // Blocking from here on: the waits that need it poll first.
    int flags = ::fcntl(c, F_GETFL);
    if (flags >= 0) ::fcntl(c, F_SETFL, flags & ~O_NONBLOCK);
    if (options_.single_client) close();
    return Connection(c, options_.kind);
  }
}

base::Result<Connection> connect(const std::filesystem::path& path, Kind kind) {
  VR_TRY(sockaddr_un addr, address_of(path));
  int fd = ::socket(AF_UNIX, socket_type(kind) | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::last_os_error("socket");
  int r;
  do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::close(fd);
    auto e = base::os_error("connect " + path.string(), err);
    // A socket file nobody listens on is as good as none.
    if (err == ECONNREFUSED) e.kind = base::ErrorKind::not_found;
    return e;
  }
  return Connection(fd, kind);
}

}  // namespace platform::local_socket
