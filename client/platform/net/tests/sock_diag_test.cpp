// The owner of a loopback connection's far end, read from the kernel's socket table.

#include "platform/net/sock_diag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
