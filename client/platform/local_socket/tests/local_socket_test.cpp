// Local sockets: cancellation, broken peers, credentials, message boundaries, one client at a time.

#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support/child_process.h"
#include "test_support/temp_dir.h"
#include "built_paths.h"

namespace ls = platform::local_socket;
using namespace std::chrono_literals;

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class LocalSocketTest : public ::testing::Test {
 protected:
  test_support::TempDir dir{"velmora-sock"};
  std::filesystem::path path(const char* name) { return dir.path / name; }
};

}  // namespace

// Each blocking call ends when its canceller fires from another thread, and only then.
TEST_F(LocalSocketTest, CancelEndsPendingAcceptReadAndSleep) {
  auto stream = ls::Server::listen(path("s"), {.kind = ls::Kind::stream});
  ASSERT_TRUE(stream) << stream.error();
  auto seq = ls::Server::listen(path("q"), {.kind = ls::Kind::seqpacket});
  ASSERT_TRUE(seq) << seq.error();
  auto sc = ls::connect(path("s"), ls::Kind::stream);
  auto qc = ls::connect(path("q"), ls::Kind::seqpacket);
  ASSERT_TRUE(sc && qc);
  // The servers' ends stay open and silent.
  auto sp = stream->accept();
  auto qp = seq->accept();
  ASSERT_TRUE(sp && qp);

  struct Case {
    const char* what;
    std::function<std::string(const ls::Canceller&)> blocked;  // the error text it ended with
  };
  std::vector<std::uint8_t> buf(56);
  std::vector<Case> cases = {
      {"accept",
       [&](const ls::Canceller& c) {
         auto r = stream->accept({&c});
         return r ? std::string("accepted") : r.error();
       }},
      {"stream read_exact",
       [&](const ls::Canceller& c) {
         auto st = sc->read_exact(buf, {&c});
         return st ? std::string("read") : st.error();
       }},
      {"seqpacket read",
       [&](const ls::Canceller& c) {
         auto r = qc->read_some(buf, {&c});
         return r ? std::string("read") : r.error();
       }},
      {"sleep",
       [&](const ls::Canceller& c) { return c.sleep_for(10s) ? std::string("slept") : std::string("Cancelled"); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto c = ls::Canceller::create();
    ASSERT_TRUE(c);
    auto fut = std::async(std::launch::async, [&] { return tc.blocked(**c); });
    EXPECT_EQ(fut.wait_for(150ms), std::future_status::timeout) << "did not block";
    (*c)->cancel();
    // Only the cancel ends these (a sleep that ran out would say "slept"); the wait guards a hang.
    ASSERT_EQ(fut.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(fut.get(), ls::kCancelledText);
    // It stays cancelled: the next call ends at once.
    EXPECT_EQ(tc.blocked(**c), ls::kCancelledText);
  }
}

TEST_F(LocalSocketTest, ReadTimesOut) {
  auto s = ls::Server::listen(path("s"));
  auto c = ls::connect(path("s"), ls::Kind::stream);
  ASSERT_TRUE(s && c);
  std::uint8_t b[4];
  auto r = c->read_some(b, {.timeout = 30ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.kind(), base::ErrorKind::timed_out);
}

// Default SIGPIPE handling is in force here: a raised signal would end the test program.
TEST_F(LocalSocketTest, WritingToAClosedPeerGivesAnErrorNotSigpipe) {
  for (auto kind : {ls::Kind::stream, ls::Kind::seqpacket}) {
    auto s = ls::Server::listen(path(kind == ls::Kind::stream ? "s" : "q"), {.kind = kind});
    ASSERT_TRUE(s);
    auto c = ls::connect(s->path(), kind);
    ASSERT_TRUE(c);
    {
      auto peer = s->accept();
      ASSERT_TRUE(peer);
    }  // closed
    auto st = c->write_all(bytes(std::string(16, 'x')));
    if (st) st = c->write_all(bytes(std::string(16, 'x')));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("Broken pipe"), std::string::npos) << st.error();
  }
}

// Both ends see the other process as the kernel knows it: a child client from the server side,
// this process from the client side.
TEST_F(LocalSocketTest, PeerCredentialsNameTheProcessAtTheOtherEnd) {
  auto s = ls::Server::listen(path("s"));
  ASSERT_TRUE(s);
  test_support::ChildProcess peer({VELMORA_SOCKET_PEER, path("s").string()});
  ASSERT_TRUE(peer.started());
  auto conn = s->accept({.timeout = 5s});
  ASSERT_TRUE(conn) << conn.error();
  auto said = peer.expect("pid ");
  ASSERT_TRUE(said);
  auto cred = conn->peer_credentials();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->pid, peer.pid());
  EXPECT_EQ(std::to_string(cred->pid), *said);
  EXPECT_EQ(cred->uid, ::getuid());
  EXPECT_EQ(cred->gid, ::getgid());

  auto c = ls::connect(path("s"), ls::Kind::stream);
  ASSERT_TRUE(c);
  auto server_side = c->peer_credentials();
  ASSERT_TRUE(server_side);
  EXPECT_EQ(server_side->pid, ::getpid());
}

TEST_F(LocalSocketTest, SeqpacketKeepsMessageBoundariesAndRefusesTruncation) {
  auto s = ls::Server::listen(path("q"), {.kind = ls::Kind::seqpacket});
  ASSERT_TRUE(s);
  auto c = ls::connect(path("q"), ls::Kind::seqpacket);
  ASSERT_TRUE(c);
  auto peer = s->accept();
  ASSERT_TRUE(peer);
  for (auto m : {std::string(16, 'a'), std::string("bcdef"), std::string(16, 'g'), std::string(20, 'h')})
    ASSERT_TRUE(c->write_all(bytes(m)));
  std::vector<std::uint8_t> buf(16);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    auto n = peer->read_some(buf);
    ASSERT_TRUE(n) << n.error();
    sizes.push_back(*n);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 5, 16}));
  auto big = peer->read_some(buf);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Message truncated");
  c->close();
  auto end = peer->read_some(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

// A record written in segments is read whole; a peer that leaves half-way is reported with the
// count it got.
TEST_F(LocalSocketTest, ReadExactJoinsSplitWritesAndCountsAShortOne) {
  auto s = ls::Server::listen(path("s"));
  auto c = ls::connect(path("s"), ls::Kind::stream);
  ASSERT_TRUE(s && c);
  auto peer = s->accept();
  ASSERT_TRUE(peer);
  std::thread writer([&] {
    (void)peer->write_all(bytes(std::string(20, 'a')));
    std::this_thread::sleep_for(30ms);
    (void)peer->write_all(bytes(std::string(36, 'b')));
    (void)peer->write_all(bytes(std::string(20, 'c')));
    peer->close();
  });
  std::vector<std::uint8_t> buf(56);
  ASSERT_TRUE(c->read_exact(buf));
  EXPECT_EQ(buf[19], 'a');
  EXPECT_EQ(buf[20], 'b');
  std::size_t got = 0;
  auto st = c->read_exact(buf, {}, &got);
  writer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(got, 20u);
  EXPECT_EQ(st.error(), "Connection closed after 20 of 56 bytes");
}

TEST_F(LocalSocketTest, SingleClientServerRefusesASecondClientUntilTheFirstIsDone) {
  auto s = ls::Server::listen(path("one"), {.kind = ls::Kind::stream, .single_client = true});
  ASSERT_TRUE(s);
  auto first = ls::connect(path("one"), ls::Kind::stream);
  ASSERT_TRUE(first);
  auto served = s->accept({.timeout = 1s});
  ASSERT_TRUE(served);
  auto second = ls::connect(path("one"), ls::Kind::stream);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.kind(), base::ErrorKind::not_found) << second.error();

  served->close();
  auto waiting = std::async(std::launch::async, [&] { return s->accept({.timeout = 2s}); });
  std::optional<ls::Connection> again;
  for (int i = 0; i < 200 && !again; ++i) {
    auto r = ls::connect(path("one"), ls::Kind::stream);
    if (r)
      again.emplace(std::move(*r));
    else
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(again);
  EXPECT_TRUE(waiting.get());

  // Without the option any number of clients connect.
  auto many = ls::Server::listen(path("many"));
  ASSERT_TRUE(many);
  auto a = ls::connect(path("many"), ls::Kind::stream);
  auto b = ls::connect(path("many"), ls::Kind::stream);
  EXPECT_TRUE(a && b);
}

TEST_F(LocalSocketTest, ListenReplacesAStaleSocketRefusesOtherFilesAndRemovesOnlyItsOwn) {
  {
    // Left behind as a crashed server leaves it: bound, nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path("s").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    auto refused = ls::connect(path("s"), ls::Kind::stream);
    EXPECT_EQ(refused.kind(), base::ErrorKind::not_found) << refused.error();
  }
  auto first = ls::Server::listen(path("s"));
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::lstat(path("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later server takes the path over; the first one's close leaves the new socket alone.
  auto second = ls::Server::listen(path("s"));
  ASSERT_TRUE(second);
  first->close();
  EXPECT_TRUE(ls::connect(path("s"), ls::Kind::stream));
  second->close();
  EXPECT_FALSE(std::filesystem::exists(path("s")));
  auto none = ls::connect(path("s"), ls::Kind::stream);
  EXPECT_EQ(none.kind(), base::ErrorKind::not_found);

  std::ofstream(path("file")) << "keep";
  auto refused = ls::Server::listen(path("file"));
  EXPECT_FALSE(refused);
  std::ifstream in(path("file"));
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}
