// The control-port client against a small server of the test speaking the port's framing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "messages/ipc.h"
#include "service_client/service_client.h"

namespace sc = velmora_native::service_client;
using namespace std::chrono_literals;

namespace {

// A listener on an ephemeral loopback port; the client is pointed at it.
class Server {
 public:
  Server() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(lfd_, 4);
    ::setenv("VELMORA_CONTROL_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
  }
  ~Server() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }
  void accept() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::accept(lfd_, nullptr, nullptr);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // One request frame as sent: the 4 length bytes and the text.
  std::string read_frame() {
    std::uint8_t len[4];
    if (!read_n(len, 4)) return "<closed>";
    std::uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | std::uint32_t(len[3]) << 24;
    std::string s(n, '\0');
    if (!read_n(reinterpret_cast<std::uint8_t*>(s.data()), n)) return "<short>";
    return s;
  }
  void send_raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  static std::string frame(const std::string& text) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(text.size() >> (8 * i));
    return out + text;
  }
  void reply(const ipc::Response& r) { send_raw(frame(ipc::encode_response(r))); }

 private:
  bool read_n(std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  int lfd_ = -1;
  int fd_ = -1;
};

std::string le32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (8 * i));
  return s;
}

}  // namespace

class ControlClient : public ::testing::Test {
 protected:
  void SetUp() override { sc::disconnect(); }
  void TearDown() override { sc::disconnect(); }
  void connect() {
    std::thread t([&] { server.accept(); });
    ASSERT_EQ(sc::connect(), 0);
    t.join();
    ASSERT_TRUE(sc::is_connected());
  }
  // Connects and starts a capture the server answers with a 4x4 picture.
  void start_capturing() {
    ASSERT_NO_FATAL_FAILURE(connect());
    std::int32_t w = 0, h = 0;
    std::thread t([&] {
      server.read_frame();
      server.reply(ipc::resp::CaptureStarted{4, 4});
    });
    ASSERT_EQ(sc::start_capture(30, &w, &h), 0);
    t.join();
  }
  Server server;
};

TEST_F(ControlClient, NotConnectedAndProbe) {
  std::int32_t w = 7, h = 7;
  EXPECT_EQ(sc::start_capture(30, &w, &h), -1);
  EXPECT_EQ(sc::stop_capture(), -1);
  EXPECT_EQ(w, 7);
  EXPECT_EQ(sc::start_capture(30, nullptr, &h), -1);
  EXPECT_TRUE(sc::is_running());  // our listener answers the probe
  std::int32_t a = 1, b = 1, c = 1, n = 9;
  EXPECT_EQ(sc::get_frame(&a, &b, &c, &n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(ControlClient, StartFramesStopWithExactFrames) {
  connect();
  EXPECT_EQ(sc::connect(), 0);  // already connected: no second connection
  std::int32_t w = 0, h = 0;
  std::thread t([&] {
    EXPECT_EQ(server.read_frame(), "{\"StartCapture\":{\"fps\":4294967295}}");
    server.reply(ipc::resp::CaptureStarted{1920, 1080});
  });
  ASSERT_EQ(sc::start_capture(-1, &w, &h), 0);
  t.join();
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_TRUE(sc::is_capturing());

  // Unsolicited frames, read one per call; a call with nothing pending returns the last again.
  for (int i = 0; i < 3; ++i) {
    std::string bytes(16, static_cast<char>('a' + i));
    server.send_raw(Server::frame(ipc::encode_response(ipc::resp::Frame{2, 2, 8, 5, 16})) + bytes);
    std::int32_t fw = 0, fh = 0, fs = 0, n = 0;
    std::uint8_t* p = sc::get_frame(&fw, &fh, &fs, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), n), bytes);
    EXPECT_EQ(fs, 8);
    std::free(p);
  }
  std::int32_t fw, fh, fs, n = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::uint8_t* again = sc::get_frame(&fw, &fh, &fs, &n);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again[0], 'c');
  std::free(again);

  std::thread t2([&] {
    EXPECT_EQ(server.read_frame(), "\"StopCapture\"");
    server.reply(ipc::resp::Error{"Raw frame capture is not supported"});
    EXPECT_EQ(server.read_frame(), "\"StopCapture\"");
    server.reply(ipc::resp::CaptureStopped{});
  });
  EXPECT_EQ(sc::stop_capture(), -1);
  EXPECT_TRUE(sc::is_capturing());
  EXPECT_EQ(sc::stop_capture(), 0);
  t2.join();
  EXPECT_FALSE(sc::is_capturing());
  // Connected but not capturing: nothing, even with a stored frame.
  EXPECT_EQ(sc::get_frame(&fw, &fh, &fs, &n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(ControlClient, UnexpectedAndUndecodableRepliesKeepFraming) {
  connect();
  std::int32_t w = 0, h = 0;
  std::thread t([&] {
    server.read_frame();
    server.reply(ipc::resp::WebRtcStarted{});  // a variant this client does not know
    server.read_frame();
    server.reply(ipc::resp::Pong{});
    server.read_frame();
    server.reply(ipc::resp::CaptureStarted{640, 480});
  });
  EXPECT_EQ(sc::start_capture(30, &w, &h), -1);  // "Failed to parse response: ..."
  EXPECT_EQ(sc::start_capture(30, &w, &h), -1);  // "Unexpected response"
  EXPECT_EQ(sc::start_capture(30, &w, &h), 0);
  t.join();
  EXPECT_EQ(w, 640);
}

TEST_F(ControlClient, SplitFrameResetsInsteadOfMisframing) {
  ASSERT_NO_FATAL_FAILURE(start_capturing());
  // Half of a length prefix, then silence: the client must not read the rest as a new message.
  server.send_raw(std::string("\x10\x00", 2));
  std::int32_t fw, fh, fs, n = 5;
  EXPECT_EQ(sc::get_frame(&fw, &fh, &fs, &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(sc::is_connected());

  // A frame whose raw bytes stop short resets as well.
  ASSERT_NO_FATAL_FAILURE(start_capturing());
  server.send_raw(Server::frame(ipc::encode_response(ipc::resp::Frame{4, 4, 16, 0, 64})) + std::string(10, 'x'));
  EXPECT_EQ(sc::get_frame(&fw, &fh, &fs, &n), nullptr);
  EXPECT_FALSE(sc::is_connected());
}

TEST_F(ControlClient, TimedOutReplyDoesNotAnswerTheNextRequest) {
  EXPECT_EQ(sc::kReplyLimit, 5000ms);
  sc::set_reply_limit(200ms);
  connect();
  std::int32_t w = 0, h = 0;
  std::promise<void> gave_up;
  std::thread late([&, given_up = gave_up.get_future()] {
    server.read_frame();  // no answer within the limit: only once the client has given up
    given_up.wait();
    server.reply(ipc::resp::CaptureStarted{1, 1});
  });
  EXPECT_EQ(sc::start_capture(30, &w, &h), -1);
  gave_up.set_value();
  late.join();
  sc::set_reply_limit(sc::kReplyLimit);
  EXPECT_FALSE(sc::is_connected());
  connect();
  std::thread t([&] {
    EXPECT_EQ(server.read_frame(), "\"StopCapture\"");
    server.reply(ipc::resp::CaptureStopped{});
  });
  EXPECT_EQ(sc::stop_capture(), 0);  // the answer to this request, not the late one
  t.join();
}

TEST_F(ControlClient, OversizedLengthsAreRefusedBeforeAllocating) {
  connect();
  std::int32_t w = 0, h = 0;
  std::thread t([&] {
    server.read_frame();
    server.send_raw(le32(sc::kMaxReply + 1));
  });
  EXPECT_EQ(sc::start_capture(30, &w, &h), -1);
  t.join();
  EXPECT_FALSE(sc::is_connected());

  ASSERT_NO_FATAL_FAILURE(start_capturing());
  server.send_raw(Server::frame(ipc::encode_response(ipc::resp::Frame{4, 4, 16, 0, sc::kMaxFrame + 1})));
  std::int32_t fw, fh, fs, n = 0;
  EXPECT_EQ(sc::get_frame(&fw, &fh, &fs, &n), nullptr);
  EXPECT_FALSE(sc::is_connected());
}

TEST_F(ControlClient, EmptyFrameIsStored) {
  ASSERT_NO_FATAL_FAILURE(start_capturing());
  server.reply(ipc::resp::Frame{0, 0, 0, 0, 0});
  std::int32_t fw = 1, fh = 1, fs = 1, n = 1;
  std::uint8_t* p = sc::get_frame(&fw, &fh, &fs, &n);
  EXPECT_NE(p, nullptr);  // a zero-byte allocation
  EXPECT_EQ(n, 0);
  std::free(p);
}

// A port another local user listens on (taken before the host could bind it) is refused: no
// connection is kept, the probe says the host is not running, and the squatter reads nothing.
TEST(ControlClientListener, ListenerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as uid 65534";
  sc::disconnect();
  int up[2];
  ASSERT_EQ(::pipe(up), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0) ::_exit(4);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    if (::write(up[1], &a.sin_port, sizeof a.sin_port) != sizeof a.sin_port) ::_exit(5);
    // Every connection the client made must close without a byte.
    for (int i = 0; i < 2; ++i) {
      int c = ::accept(l, nullptr, nullptr);
      char b;
      if (c < 0 || ::recv(c, &b, 1, 0) != 0) ::_exit(6);
      ::close(c);
    }
    ::_exit(0);
  }
  ::close(up[1]);
  in_port_t port = 0;
  ASSERT_EQ(::read(up[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(up[0]);
  ::setenv("VELMORA_CONTROL_PORT", std::to_string(ntohs(port)).c_str(), 1);
  EXPECT_EQ(sc::connect(), -1);
  EXPECT_FALSE(sc::is_connected());
  EXPECT_FALSE(sc::is_running());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::unsetenv("VELMORA_CONTROL_PORT");
}
