// The owner of a loopback connection's far end, read from the kernel's socket table.

#include "platform/net/interfaces.h"
#include "platform/net/sock_diag.h"

#include <arpa/inet.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in local_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

sockaddr_in peer_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

Fd listen_loopback() {
  Fd l(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(l.fd, 4), 0);
  return l;
}

// Connects from a child that first becomes `uid`; the child waits for the parent to close.
pid_t connect_as(uid_t uid, sockaddr_in to) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != ::geteuid() && ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
    char b;
    (void)::read(c, &b, 1);
    ::_exit(0);
  }
  return pid;
}

}  // namespace

// The accepted side names the far end by (peer, local); the answer is the uid that made the
// connecting socket, also when that is another user than ours.
TEST(SockDiag, OwnerOfConnectingSocket) {
  auto listener = listen_loopback();
  auto addr = local_of(listener.fd);
  std::vector<uid_t> uids = {::geteuid()};
  if (::geteuid() == 0) uids.push_back(65534);
  for (uid_t uid : uids) {
    pid_t child = connect_as(uid, addr);
    ASSERT_GT(child, 0);
    Fd conn(::accept(listener.fd, nullptr, nullptr));
    ASSERT_GE(conn.fd, 0);
    auto owner = platform::net::tcp_socket_owner(peer_of(conn.fd), local_of(conn.fd));
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, uid);
    // The tuple the other way round is our own accepted socket.
    auto ours = platform::net::tcp_socket_owner(local_of(conn.fd), peer_of(conn.fd));
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(*ours, ::geteuid());
    ::close(std::exchange(conn.fd, -1));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// A tuple nobody holds is an error, never uid 0.
TEST(SockDiag, UnknownTupleIsAnError) {
  auto listener = listen_loopback();
  auto addr = local_of(listener.fd);
  sockaddr_in nobody = addr;
  nobody.sin_port = htons(1);
  auto owner = platform::net::tcp_socket_owner(nobody, addr);
  EXPECT_FALSE(owner);
}

// A connecting socket its owner has closed stays in the table (FIN_WAIT, later TIME_WAIT) with
// inode 0 and uid 0; that must never read as root's. One shut for writing is still held but no
// longer live.
TEST(SockDiag, ClosedOrHalfClosedSocketIsNotLive) {
  auto listener = listen_loopback();
  auto addr = local_of(listener.fd);
  uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  pid_t child = ::fork();
  if (child == 0) {
    if (uid != ::geteuid() && ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    (void)::write(c, "x", 1);
    ::close(c);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Fd conn(::accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(conn.fd, 0);
  auto entry = platform::net::tcp_socket_entry(peer_of(conn.fd), local_of(conn.fd));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->inode, 0u);
  EXPECT_FALSE(platform::net::is_live(*entry));
  EXPECT_FALSE(platform::net::tcp_socket_owner(peer_of(conn.fd), local_of(conn.fd)));

  // Held, then shut for writing: the owner is known, but it is no longer live.
  Fd c(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Fd conn2(::accept(listener.fd, nullptr, nullptr));
  auto live = platform::net::tcp_socket_entry(peer_of(conn2.fd), local_of(conn2.fd));
  ASSERT_TRUE(live) << live.error();
  EXPECT_NE(live->inode, 0u);
  EXPECT_EQ(live->state, TCP_ESTABLISHED);
  EXPECT_TRUE(platform::net::is_live(*live));
  ::shutdown(c.fd, SHUT_WR);
  char b;
  EXPECT_EQ(::read(conn2.fd, &b, 1), 0);  // our side has seen the FIN
  auto half = platform::net::tcp_socket_entry(peer_of(conn2.fd), local_of(conn2.fd));
  ASSERT_TRUE(half) << half.error();
  EXPECT_FALSE(platform::net::is_live(*half));
  auto owner = platform::net::tcp_socket_owner(peer_of(conn2.fd), local_of(conn2.fd));
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
}

// The listener's owner: ours passes as root's only when we are root; one another user bound
// is named by its uid; an address nobody listens on is an error.
TEST(SockDiag, ListenerOwner) {
  auto listener = listen_loopback();
  auto addr = local_of(listener.fd);
  auto owner = platform::net::tcp_listener_owner(addr);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
  EXPECT_EQ(platform::net::expect_root_listener(addr).ok(), ::geteuid() == 0);

  sockaddr_in none = addr;
  ::close(std::exchange(listener.fd, -1));
  EXPECT_FALSE(platform::net::tcp_listener_owner(none));
  EXPECT_FALSE(platform::net::expect_root_listener(none).ok());

  if (::geteuid() != 0) return;
  // Another user's listener on 0.0.0.0 takes loopback connections too.
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    Fd l(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(l.fd, 1) != 0) ::_exit(4);
    sockaddr_in bound = local_of(l.fd);
    if (::write(up[1], &bound.sin_port, sizeof bound.sin_port) != sizeof bound.sin_port) ::_exit(5);
    char b;
    (void)::read(down[0], &b, 1);  // held until the parent lets go
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  in_port_t port = 0;
  ASSERT_EQ(::read(up[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  sockaddr_in theirs = addr;
  theirs.sin_port = port;
  auto other = platform::net::tcp_listener_owner(theirs);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, 65534u);
  auto refused = platform::net::expect_root_listener(theirs);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "listener owned by uid 65534, not root");
  ::close(down[1]);
  ::close(up[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A network namespace of the test's own: with only loopback up there is nothing to offer; a
// veth address is offered, its link-local twin is not.
TEST(Interfaces, OnlyLoopbackOffersNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
    auto report = [&](const char* what) {
      std::string line = what;
      for (const auto& a : platform::net::offerable_addresses()) line += " " + a;
      line += "\n";
      (void)::write(out[1], line.data(), line.size());
    };
    if (::system("ip link set lo up") != 0) ::_exit(4);
    report("lo:");
    if (::system("ip link add t0 type veth peer name t1 && ip addr add 10.88.0.1/24 dev t0 && "
                 "ip link set t0 up && ip link set t1 up") != 0)
      ::_exit(5);
    report("veth:");
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no network namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << got;
  EXPECT_EQ(got, "lo:\nveth: 10.88.0.1\n");
}
