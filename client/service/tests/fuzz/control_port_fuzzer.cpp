// Bytes a local client sends to the control port: length-framed JSON commands, served by the
// real connection loop over loopback TCP against a hosting that does nothing and recording input.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../host_control/idle_hosting.h"
#include "host_control/control_server.h"
#include "platform/input/recording.h"
#include "platform/input/system_input.h"
#include "runtime/runtime.h"

namespace hc = host_control;

namespace {

struct QuietHosting final : host_control_testing::IdleHosting {
  std::atomic<bool> running{false};
  bool webrtc_running() override { return running; }
  runtime::Task<std::optional<std::string>> launch_webrtc(hc::WebRtcKind, std::string, std::optional<std::string>,
                                                          std::string) override {
    running = true;
    co_return std::nullopt;
  }
  runtime::Task<void> stop_webrtc(std::string) override {
    running = false;
    co_return;
  }
};

runtime::Runtime& rt() {
  static auto* r = new runtime::Runtime(runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  return *r;
}

int listener(std::uint16_t& port) {
  static int fd = -1;
  static std::uint16_t bound = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    bound = ntohs(a.sin_port);
  }
  port = bound;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::uint16_t port = 0;
  int lfd = listener(port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int served = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (served < 0) std::abort();

  // The client writes everything and then reads every reply until the host closes.
  std::thread writer([client, data, size] {
    std::size_t off = 0;
    while (off < size) {
      auto n = ::send(client, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    char buf[65536];
    while (::recv(client, buf, sizeof buf, 0) > 0) {
    }
  });

  hc::ControlServerState state;
  state.hosting = std::make_shared<QuietHosting>();
  auto input = std::make_shared<platform::input::RecordingSystemInput>();
  state.open_input = [input] { return std::shared_ptr<platform::input::SystemInput>(input); };
  boost::asio::ip::tcp::socket socket(rt().context());
  socket.assign(boost::asio::ip::tcp::v4(), served);
  auto t = hc::serve_connection(state, std::move(socket), "127.0.0.1:1");
  (void)rt().block_on(std::move(t));  // the socket closes with the task
  writer.join();
  ::close(client);
  return 0;
}
